// One RTP payload as SDP names it: number, rtpmap, fmtp and the codec it selects.
#pragma once

class PayloadDesc {
public:
    // Codec ids handed to the media library helpers (values of the old FFmpeg id table;
    // AudioEncoder and AudioDecoder map them to the current library's ids).
    static constexpr int kCodecNone = 0;
    static constexpr int kCodecPcmu = 0x10006;
    static constexpr int kCodecPcma = 0x10007;
    static constexpr int kCodecH264 = 28;
    static constexpr int kCodecMpeg4 = 13;
    static constexpr int kCodecMjpeg = 8;
    static constexpr int kCodecH265 = 147;  // our own tag, never handed to the library

    PayloadDesc() = default;
    ~PayloadDesc();
    PayloadDesc(const PayloadDesc&) = delete;
    PayloadDesc& operator=(const PayloadDesc&) = delete;

    // No text: static types 0 and 8 take their G.711 rtpmap; other types stay as they are.
    // A text of 128 characters or more is cut to 127.
    void set_rtpmap(const char* text);
    void set_fmtp(const char* text);
    int codec_id() const;
    // Decimal value of a format parameter of fmtp ("name=value" between semicolons, the name
    // compared without case); `absent` when fmtp does not set it or sets no number.
    int format_param(const char* name, int absent) const;

    int type = 0;
    char rtpmap[128] = {};
    char name[128] = {};
    int clock_rate = 0;
    int channels = 0;
    char* fmtp = nullptr;
    int priority = 0;
};
