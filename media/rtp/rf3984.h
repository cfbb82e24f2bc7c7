// H.264 over RTP (RFC 3984, non-interleaved): single NAL unit packets and FU-A fragments.
#pragma once

#include <atomic>

#include "media/rtp/FuPayload.h"

class rf3984 : public FuPayload {
public:
    rf3984();
    bool pack(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len, int marker) override;
    // Single NAL unit mode: every NAL unit of an Annex-B buffer in a packet of its own, the
    // marker on the last. A unit above kPayloadMax goes whole all the same, as the far end
    // takes no fragments; one that no datagram carries ends the packing (false).
    bool pack_units(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len);
    // A new call: its oversized units are reported anew, once each kind.
    void new_call();
    // Whether an RTP payload opens a key frame: its SPS, or the first packet of an IDR picture
    // (whole, fragmented or aggregated). A receiver that joins there decodes from it on.
    static bool starts_key_frame(const uint8_t* payload, int len);

protected:
    bool take_param(const uint8_t* p, int n) override;
    bool begins_unit(const uint8_t* p, int n) const override;
    bool begins_access_unit(const uint8_t* p, int n) const override;
    void unpack(const RtpHeader& v) override;

private:
    // Reported once per call, not per picture; set by the packing thread, cleared by the
    // call's.
    std::atomic<bool> m_told_oversize{false};
    std::atomic<bool> m_told_too_large{false};
};
