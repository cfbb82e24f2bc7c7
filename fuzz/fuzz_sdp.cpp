// Remote SDP (offer, answer, early answer) through the call media's negotiation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/Globals.h"
#include "daemon/sip/OrvikCallMedia.h"
#include "media/OrvikMedia.h"

extern "C" {
#include <osipparser2/sdp_message.h>
}

namespace {

// Accepts every video payload so that the video branch is exercised too.
class AnyVideo : public VideoNegotiation {
public:
    void sdp(sdp_message*, int, int, int, int) override {}
    // Any payload with a known codec matches, and a codec_id of 0 is treated as unknown.
    bool match(const PayloadDesc* pd) override { return pd->codec_id() != 0; }
    void set_bitrate(int) override {}
    void request_key_frame() override {}
    void clear_decoder_payloads() override {}
    // Each offered payload is deleted at once, so no decoder payload is kept between inputs.
    int add_decoder_payload(PayloadDesc* pd) override {
        delete pd;
        return 0;
    }
    int select_decoder_payload(int) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The payload numbers 102 and 98 are written to the shared configuration before the media
    // object is built.
    static OrvikMedia* media = [] {
        g_sys_config.update([&](SysConfigValues& v) {
            v.payload_h264 = 102;
            v.payload_h265 = 98;
        });
        auto* m = new OrvikMedia(daemon_media_unit());
        // This is static so that it outlives every input, since the media keeps a pointer to it.
        static AnyVideo video;
        m->set_video(&video);
        return m;
    }();
    std::string text(reinterpret_cast<const char*>(data), size);

    // Only a body that parses goes into negotiation; the answer and early-answer steps below run
    // either way.
    if (orvik::sip::SdpPtr sdp = OrvikMedia::parse_body(text.c_str())) {
        media->parse_sdp(sdp.get());
    }
    media->sdp();
    media->sdp_183(text.c_str());
    // This clears the shared encoder's selection, so one input's choice does not carry into the
    // next.
    g_audio_encoder.clear_selection();
    return 0;
}
