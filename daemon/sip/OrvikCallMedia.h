// The call's media as the SIP agent drives it: OrvikMedia's SDP work and sessions, and the
// talk audio pipeline, which its session thread feeds.
#pragma once

#include "daemon/sip/CallMedia.h"
#include "media/OrvikMedia.h"

class MediaFeed;
class OrvikSipTalk;
class VideoDecoder;
class VideoEncoder;

// The daemon's own objects and model flags, for a call media engine of this unit.
OrvikMediaUnit daemon_media_unit();

class OrvikCallMedia : public CallMedia {
public:
    explicit OrvikCallMedia(OrvikMedia& media) : m_media(media) {}

    int start() override;
    int reset(int alternate_ports) override;
    std::string sdp() override;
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
// lines and feeds the session thread's packets, the remote video sink takes the far end's
// payloads and packets, the media feed stands in for the camera on request; the SIP agent
// says whether a call exists.
class OrvikCallVideo : public VideoNegotiation, public OrvikMediaLinks {
public:
    OrvikCallVideo(VideoEncoder& encoder, OrvikSipTalk& sip, VideoDecoder& decoder, MediaFeed& feed)
        : m_encoder(encoder), m_sip(sip), m_decoder(decoder), m_feed(feed) {}

    void sdp(sdp_message* sdp, int index, int nack, int rtcp_port, int trr_int) override;
    bool match(const PayloadDesc* pd) override;
    void set_bitrate(int bps) override;
    void request_key_frame() override;
    void clear_decoder_payloads() override;
    int add_decoder_payload(PayloadDesc* pd) override;
    int select_decoder_payload(int type) override;

    RtpPacketPtr pop_camera_packet() override;
    RtpPacketPtr pop_feed_packet() override;
    bool camera_key_start(const mblk_t* packet) override;
    void request_camera_key_frame() override;
    void push_video(RtpPacketPtr packet) override;
    void start_video_decoder() override;
    void stop_video_decoder() override;
    void start_feed() override;
    void stop_feed() override;
    void adjust_bitrate(int delta_bps) override;
    void start_video_rtp() override;
    void stop_video_rtp() override;
    bool call_active() override;

private:
    VideoEncoder& m_encoder;
    OrvikSipTalk& m_sip;
    VideoDecoder& m_decoder;
    MediaFeed& m_feed;
};
