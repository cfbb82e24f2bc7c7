/*
 * Extracts the cropped luma picture size from the first H.264 SPS in an Annex-B buffer. find_sps
 * walks the units with AnnexB::next_unit and strips emulation-prevention bytes from the first SPS.
 * BitReader then reads the fields in syntax order, and it still consumes the bits of skipped
 * fields so that later fields stay aligned. Overruns collect in BitReader::bad, which is checked
 * once before the size is computed.
 */
#include "media/video/h264_sps.h"

#include <cstddef>
#include <vector>

#include "platform/AnnexB.h"

namespace {

// Caps both sides at 16384 pixels, which is 1024 macroblocks or map units, before any
// multiplication.
constexpr int kMaxSide = 16384;

// Reads the bits of a unit's payload, emulation-prevention bytes already taken out. Reading
// past the end sets `bad` and yields zeros, so one check at the end covers every read.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& b) : m_b(b) {}
    unsigned bit() {
        if (m_pos >= m_b.size() * 8) {
            bad = true;
            return 0;
        }
        // Bits are read most significant first within each byte.
        unsigned v = (m_b[m_pos / 8] >> (7 - m_pos % 8)) & 1;
        ++m_pos;
        return v;
    }
    unsigned bits(int n) {
        unsigned v = 0;
        while (n-- > 0) v = v << 1 | bit();
        return v;
    }
    // Exp-Golomb code; more than 31 leading zeros is no valid value.
    unsigned ue() {
        int zeros = 0;
        while (!bad && bit() == 0) {
            if (++zeros > 31) {
                bad = true;
                return 0;
            }
        }
        // The value is 2^zeros - 1 plus the zeros-bit suffix. Bits 00111 give zeros 2 and suffix
        // 3, so the value is 6.
        return zeros == 0 ? 0 : (1u << zeros) - 1 + bits(zeros);
    }
    int se() {
        unsigned v = ue();
        // Odd codes map to positive values and even codes to negative ones: 1 gives 1, 2 gives -1,
        // 3 gives 2, 4 gives -2.
        return v & 1 ? int((v + 1) / 2) : -int(v / 2);
    }
    bool bad = false;

private:
    const std::vector<uint8_t>& m_b;
    size_t m_pos = 0;
};

// These profiles carry chroma format, bit depths and scaling matrices before
// log2_max_frame_num_minus4; all other profiles go straight to that field.
bool high_profile(unsigned profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

void skip_scaling_list(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !r.bad; ++j) {
        // A delta is read only while next is nonzero, as the syntax codes it, so exactly the
        // list's coded bits are consumed and the values are discarded.
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// The SPS unit's payload behind its header byte, without emulation-prevention bytes.
bool find_sps(const uint8_t* p, int len, std::vector<uint8_t>* rbsp) {
    AnnexB::Unit unit;
    for (int at = 0; AnnexB::next_unit(p, len, &at, &unit);) {
        if (AnnexB::h264_type(unit.p[0]) != AnnexB::kH264Sps) continue;
        int zeros = 0;
        for (int k = 1; k < unit.n; ++k) {
            // A 03 after two zeros is an emulation-prevention byte, so 00 00 03 01 becomes 00 00
            // 01. The header byte at index 0 is left out.
            if (zeros >= 2 && unit.p[k] == 3) {
                zeros = 0;
                continue;
            }
            zeros = unit.p[k] == 0 ? zeros + 1 : 0;
            rbsp->push_back(unit.p[k]);
        }
        return true;
    }
    return false;
}

}  // namespace

bool h264_sps_size(const uint8_t* annexb, int len, int* width, int* height) {
    std::vector<uint8_t> rbsp;
    if (!annexb || len <= 0 || !find_sps(annexb, len, &rbsp)) return false;
    BitReader r(rbsp);
    unsigned profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    unsigned chroma = 1;
    bool separate_planes = false;
    if (high_profile(profile)) {
        chroma = r.ue();
        if (chroma > 3) return false;
        if (chroma == 3) separate_planes = r.bit();
        r.ue();   // bit depths
        r.ue();
        r.bit();  // transform bypass
        if (r.bit()) {
            // There are eight lists for chroma formats below 4:4:4 and twelve for 4:4:4. The first
            // six are 4x4 with 16 entries, the rest 8x8 with 64.
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.bad; ++i)
                if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    unsigned poc_type = r.ue();
    if (poc_type == 0) {
        r.ue();
    } else if (poc_type == 1) {
        r.bit();
        r.se();
        r.se();
        unsigned cycle = r.ue();
        // A cycle longer than 255 is rejected before the loop reads its offsets.
        if (cycle > 255) return false;
        for (unsigned i = 0; i < cycle && !r.bad; ++i) r.se();
    } else if (poc_type != 2) {
        return false;
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    unsigned mbs_w = r.ue() + 1;
    unsigned map_units_h = r.ue() + 1;
    unsigned frame_mbs_only = r.bit();
    if (!frame_mbs_only) r.bit();  // mb_adaptive_frame_field_flag
    r.bit();                       // direct_8x8_inference_flag
    unsigned crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
    if (r.bit()) {
        crop_l = r.ue();
        crop_r = r.ue();
        crop_t = r.ue();
        crop_b = r.ue();
    }
    // One check here covers every read above; after an overrun the fields read as zero, and the
    // result is discarded.
    if (r.bad || mbs_w > kMaxSide / 16 || map_units_h > kMaxSide / 16) return false;
    unsigned array_type = separate_planes ? 0 : chroma;
    unsigned unit_x = array_type == 1 || array_type == 2 ? 2 : 1;
    // Crop values count in chroma-sized steps. With progressive 4:2:0 both steps are 2; when
    // frame_mbs_only is 0 the vertical step doubles, because map units then span two fields.
    unsigned unit_y = (array_type == 1 ? 2 : 1) * (2 - frame_mbs_only);
    long w = long(mbs_w) * 16 - long(unit_x) * (long(crop_l) + crop_r);
    // For 1920x1080 4:2:0, the stream has 120 by 68 macroblocks and a bottom crop of 4, giving
    // 1920 and 68*16 - 2*4 = 1080.
    long h = long(map_units_h) * 16 * (2 - frame_mbs_only) - long(unit_y) * (long(crop_t) + crop_b);
    if (w <= 0 || h <= 0) return false;
    *width = int(w);
    *height = int(h);
    return true;
}
