// The call's media as the SIP agent drives it: OrvikMedia's SDP work and sessions, and the
// talk audio pipeline, which its session thread feeds.
#pragma once

#include "daemon/sip/CallMedia.h"
#include "media/OrvikMedia.h"

class OrvikSipTalk;
class VideoEncoder;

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

// The video side of the call's media: the camera encoder manager negotiates the SDP video
// lines and feeds the session thread's packets; the SIP agent says whether a call exists.
// The remote-video decoder and the media feed keep the defaults until they join.
class OrvikCallVideo : public VideoNegotiation, public OrvikMediaLinks {
public:
    OrvikCallVideo(VideoEncoder& encoder, OrvikSipTalk& sip) : m_encoder(encoder), m_sip(sip) {}

    void sdp(sdp_message* sdp, int index, int nack, int rtcp_port, int trr_int) override;
    bool match(const PayloadDesc* pd) override;
    void set_bitrate(int bps) override;
    void request_key_frame() override;
    void clear_decoder_payloads() override {}
    int add_decoder_payload(PayloadDesc*) override { return -1; }
    int select_decoder_payload(int) override { return -1; }

    mblk_t* pop_camera_packet() override;
    void adjust_bitrate(int delta_bps) override;
    void start_video_rtp() override;
    void stop_video_rtp() override;
    bool call_active() override;

private:
    VideoEncoder& m_encoder;
    OrvikSipTalk& m_sip;
};
