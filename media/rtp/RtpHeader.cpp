/*
 * Parses an RTP packet's fixed header and finds its payload. The byte-array reader checks the
 * version, CSRC list, extension and padding lengths before it fills anything. The mblk_t overload
 * passes the packet's read-to-write span in host order.
 */
#include "media/rtp/RtpHeader.h"

#include <cstring>

#include <ortp/str_utils.h>

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

bool RtpHeader::read(const uint8_t* p, long size, Order order, RtpHeader* out) {
    if (!p || !out || size < kFixedBytes || (p[0] >> 6) != 2) return false;
    // Each CSRC adds 4 bytes. The extension adds its 4-byte head plus its big-endian word count: 2
    // CSRCs and a 3-word extension give 12+8+4+12 = 36.
    long head = kFixedBytes + 4 * long(p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (size < head + 4) return false;
        head += 4 + 4 * long(be16(p + head + 2));
    }
    if (head > size) return false;
    long end = size;
    if (p[0] & 0x20) {
        // The count is the last byte and counts itself.
        int pad = size > head ? p[size - 1] : 0;
        if (pad < 1 || pad > size - head) return false;
        end -= pad;
    }
    out->marker = (p[1] & 0x80) ? 1 : 0;
    out->payload_type = p[1] & 0x7F;
    if (order == kWire) {
        out->seq = be16(p + 2);
        out->timestamp = be32(p + 4);
        out->ssrc = be32(p + 8);
    } else {
        memcpy(&out->seq, p + 2, 2);
        memcpy(&out->timestamp, p + 4, 4);
        memcpy(&out->ssrc, p + 8, 4);
    }
    out->payload = p + head;
    out->len = int(end - head);
    return true;
}

bool RtpHeader::read(const mblk_t* packet, RtpHeader* out) {
    if (!packet) return false;
    return read(packet->b_rptr, long(packet->b_wptr - packet->b_rptr), kHost, out);
}
