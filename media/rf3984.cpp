/*
 * Packs one start-code-prefixed NAL unit into RTP packets on a packet queue: whole when under
 * kPayloadMax bytes, otherwise as fragments that each carry a rebuilt header.
 */
#include "media/rf3984.h"

bool rf3984::pack_frame(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len) {
    // Input without the four-byte start code is dropped yet reported as sent; false means only
    // that a packet could not be queued.
    if (!has_start_code(data, len)) return true;
    int n = len - 4;
    if (n < kPayloadMax) return push(out, nullptr, 0, data + 4, n, 1, timestamp_ms);
    return pack_fu(out, timestamp_ms, data + 4, n);
}

bool rf3984::pack(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len, int marker) {
    if (!has_start_code(data, len)) return true;
    return push(out, nullptr, 0, data + 4, len - 4, marker, timestamp_ms);
}

bool rf3984::pack_fu(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* nal, int nal_len) {
    if (nal_len < 2) return true;
    uint8_t h = nal[0];
    uint8_t type = h & 0x1F;
    // The first byte keeps the unit's 0x60 bits and sets the type field to 28; the unit's own
    // header byte is not sent, its type travels in the second byte.
    uint8_t head[2] = {uint8_t((h & 0x60) | 28), 0};
    bool first = true;
    for (int offset = 1; offset < nal_len;) {
        int chunk = nal_len - offset < kPayloadMax - 2 ? nal_len - offset : kPayloadMax - 2;
        bool last = offset + chunk >= nal_len;
        head[1] = uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        // A unit with a fragment missing cannot be decoded: the rest is not worth sending.
        if (!push(out, head, 2, nal + offset, chunk, last ? 1 : 0, timestamp_ms)) return false;
        first = false;
        offset += chunk;
    }
    return true;
}
