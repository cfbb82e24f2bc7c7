// Media feed: encoded H.264 frames of a stream that another process of the device plays,
// received as datagrams on 127.0.0.1:18000 (a 20-byte header, then a piece of the frame),
// joined into frames and packed into RTP packets that the call sends in place of the
// camera's.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>

#include "base/Mutex.h"
#include "base/ring_buffer.h"

#include "media/rtp/RtpPacket.h"

class rf3984;

// Header of a feed datagram, words in host order (both ends run on the device).
struct feed_header {
    uint32_t unused0;
    uint32_t unused1;
    uint32_t length;  // payload bytes behind the header
    uint32_t index;   // this piece's number within its frame, from 0
    uint32_t count;   // pieces of the frame
};

class MediaFeed {
public:
    static constexpr int kHeaderBytes = 20;
    static constexpr int kPacketQueueBytes = 8192;
    static constexpr int kFrameBytes = 131072;

    MediaFeed();
    ~MediaFeed();
    MediaFeed(const MediaFeed&) = delete;
    MediaFeed& operator=(const MediaFeed&) = delete;

    // The clock that stamps the camera's H.264 packets (ms); 0 when none is set.
    void set_clock(std::function<uint32_t()> clock) { m_clock = std::move(clock); }
    // Whether the call takes single NAL unit packets only (H.264 packetization mode 0), read
    // for every frame; no source means fragments are allowed.
    void set_single_nal(std::function<bool()> single_nal) { m_single_nal = std::move(single_nal); }
    // Sends the stop request to the media service; replaceable for tests.
    void set_stop_request(std::function<void()> request) { m_stop_request = std::move(request); }

    int start();
    void stop();
    void write(const uint8_t* datagram, int len);
    RtpPacketPtr pop_packet();
    void flush();

    // The header and payload of a datagram; false for one shorter than its header or whose
    // length runs past its end.
    static bool parse(const uint8_t* datagram, int len, feed_header* head, const uint8_t** payload);

private:
    void pack_frame(const uint8_t* data, int n);

    rf3984* m_packer = nullptr;
    ring_buffer m_packets;
    Mutex m_mutex;
    ring_buffer m_frame;
    std::function<uint32_t()> m_clock;
    std::function<bool()> m_single_nal;
    std::function<void()> m_stop_request;
};
