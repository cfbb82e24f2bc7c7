// Minimal video side of a call for the media engine's tests and figures: accepts H.264 at
// payload 102 so that a call can carry video, and decodes nothing.
#pragma once

#include "media/OrvikMedia.h"
#include "media/rtp/PayloadDesc.h"

extern "C" {
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>
}

namespace media_test {

class H264Only : public VideoNegotiation {
public:
    void sdp(sdp_message* sdp, int index, int, int, int) override {
        sdp_message_m_payload_add(sdp, index, osip_strdup("102"));
        sdp_message_a_attribute_add(sdp, index, osip_strdup("rtpmap"), osip_strdup("102 H264/90000"));
    }
    bool match(const PayloadDesc* pd) override { return pd->codec_id() == PayloadDesc::kCodecH264; }
    void set_bitrate(int) override {}
    void request_key_frame() override {}
    void clear_decoder_payloads() override {}
    int add_decoder_payload(PayloadDesc*) override { return -1; }
    int select_decoder_payload(int) override { return 0; }
};

}  // namespace media_test
