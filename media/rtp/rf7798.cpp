/*
 * Packs and unpacks H.265 over RTP on the fragmenting base. pack queues one NAL unit per packet.
 * On the receiving side, the type in the 2-byte payload header classifies each payload. unpack
 * rebuilds fragmented units, takes VPS, SPS and PPS aside through take_param and appends other
 * units to m_frame. It delivers and clears m_frame when a packet ends the frame.
 */
#include "media/rtp/rf7798.h"

#include <cstdio>

#include "base/ring_buffer.h"
#include "media/rtp/MediaWriter.h"

namespace {
// FU: the payload header keeps the unit's F bit, layer id and temporal id.
constexpr Media::FuFormat kFuFormat{true, 2, 0x81, uint8_t(AnnexB::kH265Fu << 1)};
}  // namespace

rf7798::rf7798() : FuPayload(kFuFormat, "h265_parser", "rf7798") {}

bool rf7798::pack(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len, int marker) {
    if (!has_start_code(data, len)) return true;
    if (len > 4) printf("zvq rf7798::pack data[0] = 0x%02x\n", data[4]);
    return push(out, nullptr, 0, data + 4, len - 4, marker, timestamp_ms);
}

// ---- receiving side ----

namespace {
constexpr int kVps = AnnexB::kH265Vps, kSps = AnnexB::kH265Sps, kPps = AnnexB::kH265Pps, kAud = AnnexB::kH265Aud,
              kAp = AnnexB::kH265Ap, kFu = AnnexB::kH265Fu;

int nal_type(const uint8_t* p) { return AnnexB::h265_type(p[0]); }
bool is_idr(int t) { return AnnexB::h265_idr(t); }
bool is_irap(int t) { return AnnexB::h265_irap(t); }
}  // namespace

bool rf7798::starts_key_frame(const uint8_t* p, int n) {
    // The 2-byte payload header is required. An aggregate's first unit header sits at offset 4,
    // behind its 2-byte size. A fragment's third byte holds the start flag and the 6-bit type.
    if (!p || n < 2) return false;
    int t = nal_type(p);
    if (t == kVps || is_irap(t)) return true;
    if (t == kAp && n >= 5) return nal_type(p + 4) == kVps || is_irap(nal_type(p + 4));
    if (t == kFu && n >= 3) return (p[2] & 0x80) && is_irap(p[2] & 0x3F);
    return false;
}

bool rf7798::take_param(const uint8_t* p, int n) {
    int t = nal_type(p);
    if (t != kVps && t != kSps && t != kPps) return false;
    store_param(p, n, t == kVps, t == kPps);
    return true;
}

bool rf7798::begins_unit(const uint8_t* p, int n) const {
    if (n < 2) return false;
    // A fragment begins a unit only with its start flag; any other payload of 2 bytes or more
    // counts as a beginning.
    if (nal_type(p) == kFu) return n >= 3 && (p[2] & 0x80);
    return true;
}

bool rf7798::begins_access_unit(const uint8_t* p, int n) const {
    int t = nal_type(p);
    if (t == kAud) return true;
    if (t != kAp || n < 5) return false;
    int u = nal_type(p + 4);
    return u == kVps || u == kSps || u == kPps || u == kAud;
}

void rf7798::unpack(const RtpHeader& v) {
    const uint8_t* p = v.payload;
    int n = v.len;
    int t = nal_type(p);
    if (n < 2) {
        // Not even a payload header.
        m_spoiled = true;
        return;
    }
    // Aggregation packets add nothing to the frame and try no delivery.
    if (t == kAp) return;
    if (t == kFu) {
        if (n < 3) {
            m_spoiled = true;
            return;
        }
        uint8_t h = p[2];
        if (h & 0x80) {
            // The start fragment rebuilds the 2-byte header: the type shifted into bits 1-6, bits
            // 0 and 7 of the payload header's first byte kept, and its second byte copied. For
            // example, 0x62 0x01 with FU header 0x93 give 0x26 0x01.
            uint8_t head[2] = {uint8_t(((h & 0x3F) << 1) | (p[0] & 0x81)), p[1]};
            m_fu_header = head[0];
            append_unit(head, 2, nullptr, 0);
            m_in_fu = true;
        } else if (!m_in_fu) {
            m_spoiled = true;
        }
        append_unit(nullptr, 0, p + 3, n - 3);
        if (h & 0x40) m_in_fu = false;
        // Whether the unit is an IDR follows the header saved at the start fragment, which resets
        // to 0 after a delivery.
        bool idr = is_idr(AnnexB::h265_type(m_fu_header));
        if (idr) m_idr = 1;
        if (deliver(v, idr)) {
            m_frame->clear();
            m_fu_header = 0;
        }
        return;
    }
    // Any other unit is either a parameter set, taken aside, or joins the frame.
    if (take_param(p, n)) return;
    append_unit(p, n, nullptr, 0);
    if (is_idr(t)) m_idr = 1;
    if (deliver(v, is_idr(t))) m_frame->clear();
}
