// H.265 over RTP (RFC 7798, non-interleaved): single NAL unit packets and FU fragments.
#pragma once

#include "media/rtp/FuPayload.h"

class rf7798 : public FuPayload {
public:
    rf7798();
    bool pack(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len, int marker) override;
    // Whether an RTP payload opens a random-access point: its VPS, or the first packet of an
    // IRAP picture (whole, fragmented or aggregated). A receiver that joins there decodes on.
    static bool starts_key_frame(const uint8_t* payload, int len);

protected:
    bool take_param(const uint8_t* p, int n) override;
    bool begins_unit(const uint8_t* p, int n) const override;
    bool begins_access_unit(const uint8_t* p, int n) const override;
    void unpack(const RtpHeader& v) override;
};
