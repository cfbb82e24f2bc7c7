// The body shared by the depacketizer targets: the input is a run of packets, each a 2-byte
// big-endian length and the packet's bytes, fed to a parser of the given codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/ring_buffer.h"
#include "media/rtp/MediaWriter.h"
#include "media/rtp/RtpPacket.h"

#include <ortp/str_utils.h>

namespace fuzz_rtp {

// Reads every byte it is given, so that a bad length shows up under the sanitizers.
struct Sink : MediaWriter {
    int write(const uint8_t* data, int len, int) override {
        volatile uint8_t x = 0;
        for (int i = 0; i < len; ++i) x = x ^ data[i];
        return x;
    }
};

template <class Parser>
int feed_packets(const uint8_t* data, size_t size) {
    Sink sink;
    Parser parser;
    parser.m_writer = &sink;
    for (size_t i = 0; i + 2 <= size;) {
        size_t n = size_t(data[i] << 8 | data[i + 1]);
        i += 2;
        if (n > size - i) n = size - i;
        RtpPacketPtr m(allocb(n + 1, 0));
        if (n) memcpy(m->b_wptr, data + i, n);
        m->b_wptr += n;
        parser.process(std::move(m));
        i += n;
    }
    return 0;
}

}  // namespace fuzz_rtp
