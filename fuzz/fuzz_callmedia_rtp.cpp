// Received call audio: the payload found in an RTP packet must lie inside the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/OrvikMedia.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const uint8_t* payload = nullptr;
    int len = -1;
    if (!OrvikMedia::rtp_payload(data, int(size), &payload, &len)) return 0;
    if (len < 0 || payload < data || payload + len > data + size) abort();
    volatile uint8_t sink = 0;
    for (int i = 0; i < len; ++i) sink = uint8_t(sink ^ payload[i]);
    return 0;
}
