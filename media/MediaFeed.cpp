#include "media/MediaFeed.h"

#include <cstring>

#include "base/omsg.h"
#include "base/scoped_lock.h"
#include "media/rf3984.h"

namespace {

const char kStopUrl[] = "/media/rtsp/stop";

// Length of the start code at i (3 or 4), or 0.
int start_code_at(const uint8_t* d, int n, int i) {
    if (i + 4 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) return 4;
    if (i + 3 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return 3;
    return 0;
}

}  // namespace

MediaFeed::MediaFeed() : m_packets(kPacketQueueBytes), m_frame(kFrameBytes) {
    pthread_mutex_init(&m_mutex, nullptr);
    // The reply is of no use, and the caller may be the call media thread itself (a
    // telephone event back to the camera): never wait for it.
    m_stop_request = [] { omsg_post(kStopUrl, nullptr); };
}

MediaFeed::~MediaFeed() {
    delete m_packer;
    Media::drain(&m_packets);
    pthread_mutex_destroy(&m_mutex);
}

int MediaFeed::start() {
    scoped_lock hold(&m_mutex);
    if (m_packer) return 0;
    m_packer = new rf3984;
    m_frame.clear();
    flush();
    return 0;
}

void MediaFeed::stop() {
    {
        scoped_lock hold(&m_mutex);
        delete m_packer;
        m_packer = nullptr;
        m_frame.clear();
        flush();
    }
    // Outside the mutex, which the call media thread takes on every pass.
    if (m_stop_request) m_stop_request();
}

void MediaFeed::flush() { Media::drain(&m_packets); }

mblk_t* MediaFeed::pop_packet() {
    scoped_lock hold(&m_mutex);
    return m_packer ? Media::pop(&m_packets) : nullptr;
}

bool MediaFeed::parse(const uint8_t* datagram, int len, feed_header* head, const uint8_t** payload) {
    if (!datagram || len < kHeaderBytes) return false;
    memcpy(head, datagram, sizeof(*head));
    if (head->length > uint32_t(len - kHeaderBytes)) return false;
    *payload = datagram + kHeaderBytes;
    return true;
}

void MediaFeed::write(const uint8_t* datagram, int len) {
    scoped_lock hold(&m_mutex);
    if (!m_packer) return;
    feed_header head;
    const uint8_t* payload;
    if (!parse(datagram, len, &head, &payload)) return;
    m_frame.write(payload, int(head.length));
    if (uint64_t(head.index) + 1 != head.count) return;
    pack_frame(m_frame.data, m_frame.used);
    m_frame.clear();
}

// Each NAL unit of the frame goes out on its own: parameter sets whole at the frame's time,
// the rest (fragmented as needed) 10 ms later, as the camera's encoder stamps them.
void MediaFeed::pack_frame(const uint8_t* data, int n) {
    uint32_t ts = m_clock ? m_clock() : 0;
    int at = 0;
    while (at < n && !start_code_at(data, n, at)) ++at;
    while (at < n) {
        int code = start_code_at(data, n, at);
        int end = at + code;
        while (end < n && !start_code_at(data, n, end)) ++end;
        const uint8_t* unit = data + at;
        int unit_len = end - at;
        int type = unit_len > code ? data[at + code] & 0x1F : 0;
        if (type == 7)
            m_packer->pack(&m_packets, ts, unit, unit_len, 0);
        else if (type == 8)
            m_packer->pack(&m_packets, ts, unit, unit_len, 1);
        else if (unit_len > code)
            m_packer->pack_frame(&m_packets, ts + 10, unit, unit_len);
        at = end;
    }
}
