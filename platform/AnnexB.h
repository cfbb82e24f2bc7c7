// The Annex-B byte stream of H.264 and H.265: start codes, the units between them and the
// NAL unit types the call path acts on. The camera's encoder writes it, the media engine
// splits, packs and records it.
#pragma once

#include <cstdint>

class AnnexB {
public:
    // The 4-byte start code every unit of ours is written behind.
    static const uint8_t kStartCode[4];

    // H.264 NAL unit types.
    static constexpr int kH264Idr = 5;
    static constexpr int kH264Sei = 6;
    static constexpr int kH264Sps = 7;
    static constexpr int kH264Pps = 8;
    static constexpr int kH264Aud = 9;
    static constexpr int kH264StapA = 24;
    static constexpr int kH264FuA = 28;

    // H.265 NAL unit types.
    static constexpr int kH265IdrWRadl = 19;
    static constexpr int kH265IdrNLp = 20;
    static constexpr int kH265Vps = 32;
    static constexpr int kH265Sps = 33;
    static constexpr int kH265Pps = 34;
    static constexpr int kH265Aud = 35;
    static constexpr int kH265SeiPrefix = 39;
    static constexpr int kH265SeiSuffix = 40;
    static constexpr int kH265Ap = 48;
    static constexpr int kH265Fu = 49;

    // The type in a unit's first header byte.
    static int h264_type(uint8_t head) { return head & 0x1F; }
    static int h265_type(uint8_t head) { return (head >> 1) & 0x3F; }
    static int nal_type(bool h265, uint8_t head) { return h265 ? h265_type(head) : h264_type(head); }

    // Both H.265 IDR types: with leading pictures and without, which encoders send when no
    // picture precedes the IDR in output order.
    static bool h265_idr(int type) { return type == kH265IdrWRadl || type == kH265IdrNLp; }
    // H.265 random-access pictures: broken-link, IDR and clean-random-access ones.
    static bool h265_irap(int type) { return type >= 16 && type <= 21; }
    // An IDR picture of either codec.
    static bool idr(bool h265, int type) { return h265 ? h265_idr(type) : type == kH264Idr; }
    // A picture a decoder can start from: an IDR picture of H.264, a random-access one of H.265.
    static bool key_picture(bool h265, int type) { return h265 ? h265_irap(type) : type == kH264Idr; }

    // Length of the start code at d[i] (4 or 3) inside n bytes, or 0.
    static int start_code_at(const uint8_t* d, int n, int i);
    // Whether d[i] of n bytes opens a 4-byte start code.
    static bool long_start_code_at(const uint8_t* d, int n, int i) { return start_code_at(d, n, i) == 4; }

    // One unit of a byte stream: its start code at `code` (code_len bytes, 3 or 4) and its
    // bytes at p, trailing zeros left out (they belong to the next start code).
    struct Unit {
        const uint8_t* code = nullptr;
        int code_len = 0;
        const uint8_t* p = nullptr;
        int n = 0;
        // From the start code to the unit's end.
        int whole() const { return int(p - code) + n; }
    };
    // The next non-empty unit at or after *pos; *pos moves past it. False when none is left;
    // bytes before the first start code are skipped.
    static bool next_unit(const uint8_t* d, int n, int* pos, Unit* u);
};
