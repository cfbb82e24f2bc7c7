// Received H.265 RTP packets through the depacketizer: the input is a run of packets, each a
// 2-byte big-endian length and the packet's bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/rtp_depacketizer_fuzz.h"
#include "media/rtp/rf7798.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_rtp::feed_packets<rf7798>(data, size);
}
