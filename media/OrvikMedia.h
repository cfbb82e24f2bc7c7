// Media of the device's current call: the audio and video RTP sessions and the SDP offer
// and answer that configure them and the codecs.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "media/OrvikSession.h"
#include "media/PayloadDesc.h"

struct sdp_message;

// What SDP negotiation needs from the video side: the encoder manager writes its payload
// lines and accepts one far-end payload; the decoder keeps the far end's payloads.
class VideoNegotiation {
public:
    virtual ~VideoNegotiation() = default;
    virtual void sdp(sdp_message* sdp, int index, int nack, int rtcp_port, int trr_int) = 0;
    // Accepts (and selects) a far-end payload of one of our video codecs.
    virtual bool match(const PayloadDesc* pd) = 0;
    virtual void set_bitrate(int bps) = 0;
    virtual void request_key_frame() = 0;
    virtual void clear_decoder_payloads() = 0;
    // Takes ownership on 0.
    virtual int add_decoder_payload(PayloadDesc* pd) = 0;
    virtual int select_decoder_payload(int type) = 0;
};

class OrvikMedia {
public:
    static constexpr int kMaxSections = 10;
    static constexpr int kMaxExtra = 32;
    static constexpr int kProtoAvp = 0;
    static constexpr int kProtoAvpf = 2;
    static constexpr int kProtoUnknown = 6;

    OrvikMedia();
    ~OrvikMedia();
    OrvikMedia(const OrvikMedia&) = delete;
    OrvikMedia& operator=(const OrvikMedia&) = delete;

    static const char* proto_name(int index);
    static int proto_index(const char* text);

    // Registers the configured video payload numbers as defaults of every session.
    int start();
    // Plugs in the video side; null leaves calls without video payloads.
    void set_video(VideoNegotiation* video) { m_video = video; }
    int reset(int alternate_ports);

    // Local description; the caller frees the text with free(). Null on failure.
    char* sdp();
    void parse_sdp(sdp_message* remote);
    // Parses a remote SDP body; null when it is not SDP. The caller frees the message with
    // sdp_message_free. Line ends are made CR LF first: oSIP's parser reads past the end of
    // some lines that end in a bare LF.
    static sdp_message* parse_body(const char* body);
    // SDP body of a 180/183 (null or empty: nothing to do).
    void sdp_183(const char* body);
    int proto_turn();
    static const char* payload_attribute(sdp_message* sdp, int index, int payload, const char* name);

    void add_video_destination(uint32_t addr, int port);
    void clear_video_destinations();
    void set_remote_changed() { m_remote_changed = 1; }
    void apply_audio_payload();

    OrvikSession m_audio_session;
    OrvikSession m_video_session;
    int m_started = 0;

    char m_a_addr[64] = {};
    int m_a_port = 0;
    char m_v_addr[64] = {};
    int m_v_port = 0;
    int m_remote_changed = 0;

    int m_a_proto = 0;
    int m_v_proto = 0;
    uint16_t m_a_trr_int = 0;
    uint16_t m_v_trr_int = 0;
    bool m_xr_enable = true;
    bool m_audio_fb = true;
    bool m_video_fb = true;
    int m_a_jitter_ms = 100;
    int m_v_jitter_ms = 100;
    int m_sdp_id = 0;
    bool m_video_on = false;

    int m_video_index = 0;
    std::atomic<int> m_send_ms{0};
    time_t m_last_rx = 0;

    uint32_t m_extra_addrs[kMaxExtra] = {};
    int m_extra_ports[kMaxExtra] = {};
    int m_extra_count = 0;

private:
    int negotiate(int current, int offered);
    void read_audio_payloads(sdp_message* sdp, int index, bool refused);
    bool read_video_payload(sdp_message* sdp, int index);
    void read_feedback(sdp_message* sdp, int index, bool audio);
    void apply_bandwidth(sdp_message* sdp);
    void configure_feedback(OrvikSession& s, bool on, int jitter_ms, bool video);
    void write_audio(sdp_message* sdp, int index);
    void print_sessions();

    VideoNegotiation* m_video = nullptr;
    bool m_audio_refused = false;  // secure profile or no common codec: answer with port 0
    int m_a_offered_proto = 0;
    int m_audio_offered[16] = {};
    int m_audio_offered_count = 0;
};
