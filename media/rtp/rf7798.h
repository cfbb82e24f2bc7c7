// H.265 over RTP (RFC 7798, non-interleaved): single NAL unit packets and FU fragments.
#pragma once

#include "media/rtp/Media.h"

class rf7798 : public Media {
public:
    bool pack_frame(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len) override;
    bool pack(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len, int marker) override;
    // Fragments a NAL unit given without its start code.
    bool pack_fu(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* nal, int nal_len);
    // Whether an RTP payload opens a random-access point: its VPS, or the first packet of an
    // IRAP picture (whole, fragmented or aggregated). A receiver that joins there decodes on.
    static bool starts_key_frame(const uint8_t* payload, int len);

    int process(mblk_t* packet) override { return receive(packet); }

protected:
    const char* parser_name() const override { return "h265_parser"; }
    const char* class_name() const override { return "rf7798"; }
    bool take_param(const uint8_t* p, int n) override;
    bool begins_unit(const uint8_t* p, int n) const override;
    bool begins_access_unit(const uint8_t* p, int n) const override;
    void unpack(const RtpHeader& v) override;
};
