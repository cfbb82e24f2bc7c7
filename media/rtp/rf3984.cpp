/*
 * Packs and unpacks H.264 over RTP on the shared fragmenting base. On the sending side, pack
 * queues one NAL unit, and pack_units queues every unit of an Annex-B buffer, each whole. On the
 * receiving side, the classifiers feed the base's frame assembly, and unpack turns each packet of
 * a complete frame into start-code units in m_frame. It sets SPS and PPS aside and tries deliver
 * after each unit. new_call re-arms the once-per-call size warnings of pack_units.
 */
#include "media/rtp/rf3984.h"

#include <cstdio>
#include <cstring>

#include "base/ring_buffer.h"
#include "media/rtp/MediaWriter.h"

namespace {
// FU-A: the indicator keeps the unit's NRI bits.
constexpr Media::FuFormat kFuAFormat{false, 1, 0x60, AnnexB::kH264FuA};
}  // namespace

rf3984::rf3984() : FuPayload(kFuAFormat, "h264_parser", "rf3984") {}

bool rf3984::pack(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len, int marker) {
    // Input without a start code returns true, so it is not counted as a queue loss; only a full
    // queue makes push return false.
    if (!has_start_code(data, len)) return true;
    return push(out, nullptr, 0, data + 4, len - 4, marker, timestamp_ms);
}

bool rf3984::pack_units(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len) {
    AnnexB::Unit unit, next;
    int at = 0;
    // A buffer with no unit queues nothing and succeeds.
    if (!AnnexB::next_unit(data, len, &at, &unit)) return true;
    // The loop looks one unit ahead, so the unit found last, when next_unit fails, carries the
    // marker.
    for (bool more = true; more; unit = next) {
        more = AnnexB::next_unit(data, len, &at, &next);
        if (unit.n > kDatagramPayloadMax) {
            // exchange(true) returns the old flag, so each warning prints once until new_call
            // clears it, even with two threads touching it.
            if (!m_told_too_large.exchange(true))
                fprintf(stderr, "rf3984 NAL unit of %d bytes exceeds a datagram, not sent with the rest of its picture\n",
                        unit.n);
            // Units already queued stay queued; the rest of the buffer is not sent.
            return false;
        }
        if (unit.n > kPayloadMax && !m_told_oversize.exchange(true))
            fprintf(stderr, "rf3984 NAL unit of %d bytes sent whole above the %d-byte packet: single NAL unit mode\n",
                    unit.n, kPayloadMax);
        if (!push(out, nullptr, 0, unit.p, unit.n, more ? 0 : 1, timestamp_ms)) return false;
    }
    return true;
}

void rf3984::new_call() {
    m_told_oversize = false;
    m_told_too_large = false;
}

// ---- receiving side ----

namespace {
constexpr int kSps = AnnexB::kH264Sps, kPps = AnnexB::kH264Pps, kIdr = AnnexB::kH264Idr, kAud = AnnexB::kH264Aud,
              kStapA = AnnexB::kH264StapA, kFuA = AnnexB::kH264FuA;
// Units of type 10 and above (end of sequence and beyond) go to the sink alone.
constexpr int kAloneBuffer = 8192;
}  // namespace

bool rf3984::starts_key_frame(const uint8_t* p, int n) {
    // SPS or IDR count directly. In STAP-A, byte 3 is the first unit's header, behind the 1-byte
    // header and 2-byte size. An FU-A counts only with the start flag and IDR type in its FU
    // header.
    if (!p || n < 1) return false;
    int t = AnnexB::h264_type(p[0]);
    if (t == kSps || t == kIdr) return true;
    if (t == kStapA && n >= 4) return AnnexB::h264_type(p[3]) == kSps || AnnexB::h264_type(p[3]) == kIdr;
    if (t == kFuA && n >= 2) return (p[1] & 0x80) && AnnexB::h264_type(p[1]) == kIdr;
    return false;
}

bool rf3984::take_param(const uint8_t* p, int n) {
    int t = AnnexB::h264_type(p[0]);
    if (t != kSps && t != kPps) return false;
    store_param(p, n, t == kSps, t == kPps);
    return true;
}

bool rf3984::begins_unit(const uint8_t* p, int n) const {
    int t = AnnexB::h264_type(p[0]);
    // An FU-A begins a unit only with its start flag; other types count from 1 through STAP-A, so
    // type 0 does not.
    if (t == kFuA) return n >= 2 && (p[1] & 0x80);
    return t >= 1 && t <= kStapA;
}

bool rf3984::begins_access_unit(const uint8_t* p, int n) const {
    int t = AnnexB::h264_type(p[0]);
    if (t == kAud) return true;
    // An aggregate opens an access unit when its first unit, behind header and size, is SPS, PPS
    // or a delimiter.
    if (t != kStapA || n < 4) return false;
    int u = AnnexB::h264_type(p[3]);
    return u == kSps || u == kPps || u == kAud;
}

// Every size of an aggregate lies inside the packet.
static bool stap_sizes_fit(const uint8_t* p, int n) {
    // The walk follows the 2-byte sizes from offset 1. For n=9 with sizes 2 and 2, i goes 1, 5, 9
    // and equals n. A stray trailing byte or a size past the end leaves i unequal to n.
    int i = 1;
    while (i + 2 <= n) {
        int size = p[i] << 8 | p[i + 1];
        i += 2 + size;
    }
    return i == n;
}

void rf3984::unpack(const RtpHeader& v) {
    const uint8_t* p = v.payload;
    int n = v.len;
    int t = AnnexB::h264_type(p[0]);
    // Type 0 is no valid unit, so the frame under unpacking is not delivered.
    if (t == 0) {
        m_spoiled = true;
    } else if (t < kStapA) {
        // Parameter sets go to m_params, not into the frame, and try no delivery.
        if (t == kSps || t == kPps) {
            take_param(p, n);
            return;
        }
        append_unit(p, n, nullptr, 0);
        if (t == kIdr) m_idr = 1;
        // The frame is delivered only if this packet ends it, flagged key when the unit is an IDR.
        deliver(v, t == kIdr);
    } else if (t == kStapA) {
        // A size past the packet's end: none of its units can be trusted.
        if (!stap_sizes_fit(p, n)) {
            m_spoiled = true;
            return;
        }
        for (int i = 1; i + 2 <= n;) {
            int size = p[i] << 8 | p[i + 1];
            i += 2;
            const uint8_t* unit = p + i;
            i += size;
            // A zero size is skipped; i has already moved past its size field.
            if (size == 0) continue;
            int u = AnnexB::h264_type(unit[0]);
            if (u == kSps || u == kPps) {
                take_param(unit, size);
                continue;
            }
            // Types below 10 join the frame. Higher types go to the sink alone, copied behind a
            // start code on the stack, and are dropped when they exceed kAloneBuffer.
            if (u < 10) {
                append_unit(unit, size, nullptr, 0);
            } else if (m_writer && size + 4 <= kAloneBuffer) {
                uint8_t alone[kAloneBuffer];
                memcpy(alone, start_code, 4);
                memcpy(alone + 4, unit, size_t(size));
                m_writer->write(alone, size + 4, 0);
            }
            if (u == kIdr) m_idr = 1;
            // Delivery is tried after each aggregated unit; once one is delivered, m_frame is
            // cleared for the units that follow.
            if (deliver(v, u == kIdr)) m_frame->clear();
        }
    } else if (t == kFuA) {
        if (n < 2) {
            m_spoiled = true;
            return;
        }
        uint8_t h = p[1];
        if (h & 0x80) {
            // The start fragment rebuilds the unit header from the indicator's NRI and the FU
            // header's type: indicator 0x7C with FU header 0x85 gives 0x65.
            m_fu_header = uint8_t((p[0] & 0x60) | (h & 0x1F));
            append_unit(&m_fu_header, 1, nullptr, 0);
            m_in_fu = true;
        } else if (!m_in_fu) {
            // A middle or end fragment without its start.
            m_spoiled = true;
        }
        // The fragment's data is appended without the indicator and FU header.
        append_unit(nullptr, 0, p + 2, n - 2);
        // The end flag closes the unit, so a later fragment without the start flag spoils the
        // frame.
        if (h & 0x40) m_in_fu = false;
        // Whether the unit is an IDR comes from the header saved at the start fragment; after a
        // delivery it resets to 0.
        bool idr = AnnexB::h264_type(m_fu_header) == kIdr;
        if (idr) m_idr = 1;
        if (deliver(v, idr)) m_fu_header = 0;
    } else {
        fprintf(stderr, "h264 nalu type not process!!!!!!\n");
    }
}
