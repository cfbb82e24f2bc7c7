#include "media/video/MediaFeed.h"

#include <cstring>

#include "base/omsg.h"
#include "base/scoped_lock.h"
#include "media/rtp/rf3984.h"
#include "platform/AnnexB.h"

namespace {

const char kStopUrl[] = "/media/rtsp/stop";

}  // namespace

MediaFeed::MediaFeed() : m_packets(kPacketQueueBytes), m_frame(kFrameBytes) {
    // The reply is of no use, and the caller may be the call media thread itself (a
    // telephone event back to the camera): never wait for it.
    m_stop_request = [] { omsg_post(kStopUrl, nullptr); };
}

MediaFeed::~MediaFeed() {
    delete m_packer;
    Media::drain(&m_packets);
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

RtpPacketPtr MediaFeed::pop_packet() {
    scoped_lock hold(&m_mutex);
    return RtpPacketPtr(m_packer ? Media::pop(&m_packets) : nullptr);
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
// the rest 10 ms later, as the camera's encoder stamps them; fragmented as needed, or whole
// when the far end takes single NAL unit packets only.
void MediaFeed::pack_frame(const uint8_t* data, int n) {
    uint32_t ts = m_clock ? m_clock() : 0;
    const bool single_nal = m_single_nal && m_single_nal();
    AnnexB::Unit unit;
    for (int at = 0; AnnexB::next_unit(data, n, &at, &unit);) {
        int type = AnnexB::h264_type(unit.p[0]);
        if (type == AnnexB::kH264Sps)
            m_packer->pack(&m_packets, ts, unit.code, unit.whole(), 0);
        else if (type == AnnexB::kH264Pps)
            m_packer->pack(&m_packets, ts, unit.code, unit.whole(), 1);
        else if (single_nal)
            m_packer->pack_units(&m_packets, ts + 10, unit.code, unit.whole());
        else
            m_packer->pack_frame(&m_packets, ts + 10, unit.code, unit.whole());
    }
}
