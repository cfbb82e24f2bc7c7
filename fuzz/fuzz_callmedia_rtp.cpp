// Received RTP, as the call and the multicast receiver read it: the payload found must lie
// inside the packet, in either byte order of the fixed header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "media/rtp/RtpHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    for (RtpHeader::Order order : {RtpHeader::kWire, RtpHeader::kHost}) {
        RtpHeader h;
        if (!RtpHeader::read(data, long(size), order, &h)) continue;
        if (h.len < 0 || h.payload < data + RtpHeader::kFixedBytes || h.payload + h.len > data + size) abort();
        volatile uint8_t sink = 0;
        for (int i = 0; i < h.len; ++i) sink = uint8_t(sink ^ h.payload[i]);
    }
    return 0;
}
