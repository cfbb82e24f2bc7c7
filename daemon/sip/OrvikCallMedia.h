// The call's media as the SIP agent drives it: OrvikMedia's SDP work and sessions, and the
// talk audio pipeline, which its session thread feeds.
#pragma once

#include "daemon/sip/CallMedia.h"
#include "media/OrvikMedia.h"

class OrvikCallMedia : public CallMedia {
public:
    explicit OrvikCallMedia(OrvikMedia& media) : m_media(media) {}

    int start() override;
    int reset(int alternate_ports) override;
    char* sdp() override;
    void parse_sdp(sdp_message* remote) override;
    void sdp_183(const char* body) override;
    int proto_turn() override;
    void prepare() override;
    void prepare_audio() override;
    void start_talk(int no_local_audio) override;
    void stop_talk() override;
    void set_remote_changed() override;
    void clear_video_destinations() override;
    void send_dtmf(const char* digits) override;
    time_t last_rx() const override { return m_media.m_last_rx; }

private:
    OrvikMedia& m_media;
};
