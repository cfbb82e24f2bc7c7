/*
 * Packs one start-code-prefixed NAL unit with a two-byte header into RTP packets: whole below
 * kPayloadMax bytes, else as fragments behind a three-byte header.
 */
#include "media/rf7798.h"

#include <cstdio>

bool rf7798::pack_frame(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len) {
    if (!has_start_code(data, len)) return true;
    int n = len - 4;
    if (n < kPayloadMax) return push(out, nullptr, 0, data + 4, n, 1, timestamp_ms);
    return pack_fu(out, timestamp_ms, data + 4, n);
}

bool rf7798::pack(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len, int marker) {
    if (!has_start_code(data, len)) return true;
    if (len > 4) printf("zvq rf7798::pack data[0] = 0x%02x\n", data[4]);
    return push(out, nullptr, 0, data + 4, len - 4, marker, timestamp_ms);
}

bool rf7798::pack_fu(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* nal, int nal_len) {
    if (nal_len < 3) return true;
    uint8_t h0 = nal[0], h1 = nal[1];
    uint8_t type = (h0 >> 1) & 0x3F;
    // The payload header keeps the 0x81 bits of the unit's first byte with 49 shifted into the
    // type field, and its second byte whole; the third byte marks start, end and the unit's type.
    uint8_t head[3] = {uint8_t((h0 & 0x81) | (49 << 1)), h1, 0};
    bool first = true;
    // Fragment data starts after the unit's two header bytes, so a unit of 2 + 2*(kPayloadMax - 3)
    // bytes goes out as exactly two packets, the marker on the second.
    for (int offset = 2; offset < nal_len;) {
        int chunk = nal_len - offset < kPayloadMax - 3 ? nal_len - offset : kPayloadMax - 3;
        bool last = offset + chunk >= nal_len;
        head[2] = uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        // A unit with a fragment missing cannot be decoded: the rest is not worth sending.
        if (!push(out, head, 3, nal + offset, chunk, last ? 1 : 0, timestamp_ms)) return false;
        first = false;
        offset += chunk;
    }
    return true;
}
