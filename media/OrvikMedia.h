// Media of the device's current call: the audio and video RTP sessions, the SDP offer and
// answer that configure them and the codecs, and the media-session thread that moves the
// call's RTP between the sessions, the audio pipeline and the video components.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "base/Mutex.h"
#include "media/OrvikSession.h"
#include "media/rtp/PayloadDesc.h"
#include "sipstack/SipSdp.h"
#include "base/Thread.h"

struct sdp_message;
class AudioDecoder;
class AudioEncoder;
class OrvikAudio;
class SysConfig;
class ThreadNames;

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

// What the media-session thread drives on the video side: the encoder manager's and the
// media feed's packet queues, the remote-video decoder, the feed switch, and the SIP agent's
// call state. Each component joins by overriding its calls; the defaults do nothing (no
// video packets, received video freed). Calls marked "session thread" run on the real-time
// thread and must not wait for the SIP agent's call-state lock.
class OrvikMediaLinks {
public:
    virtual ~OrvikMediaLinks() = default;
    // Next RTP video packet of the camera encoder or the media feed (session thread).
    virtual RtpPacketPtr pop_camera_packet() { return nullptr; }
    virtual RtpPacketPtr pop_feed_packet() { return nullptr; }
    // Whether a camera packet opens a key frame, where a receiver can begin (session thread).
    // The default knows no key frames: any packet can begin.
    virtual bool camera_key_start(const mblk_t* packet) { return true; }
    // Asks the camera for a key frame soon (session thread).
    virtual void request_camera_key_frame() {}
    // A received video packet (session thread).
    virtual void push_video(RtpPacketPtr packet) {}
    // The far end reports loss: change the encoder's bitrate by delta bit/s (session thread).
    virtual void adjust_bitrate(int delta_bps) {}
    virtual void start_video_rtp() {}
    virtual void stop_video_rtp() {}
    virtual void start_video_decoder() {}
    virtual void stop_video_decoder() {}
    virtual void start_feed() {}
    virtual void stop_feed() {}
    // Whether the SIP agent has a call; the video source changes only during one. Also asked
    // on the session thread and by callers that hold the call-state lock: read a flag, never
    // take that lock.
    virtual bool call_active() { return true; }
};

// The unit's parts the engine works with, handed in by whoever makes it. The model flags are
// read where they are used, as the unit (or a test) may set them after the engine is made.
struct OrvikMediaUnit {
    SysConfig& config;
    ThreadNames& thread_names;
    // The talk audio pipeline and the codecs that SDP negotiation chooses for it.
    OrvikAudio& audio;
    AudioEncoder& audio_encoder;
    AudioDecoder& audio_decoder;
    // Model flags: panel is 1 on a door panel, which has the camera; zaq and special_dtmf mark
    // models whose call video and received DTMF are handled their own way.
    const int& panel;
    const int& zaq;
    const int& special_dtmf;
};

class OrvikMedia {
public:
    static constexpr int kMaxSections = 10;
    static constexpr int kMaxExtra = 32;
    static constexpr int kProtoAvp = 0;
    static constexpr int kProtoAvpf = 2;
    static constexpr int kProtoUnknown = 6;
    static constexpr int kMaxFeeds = 4;
    // Received telephone events worth a notice: the RFC 4733 DTMF events.
    static constexpr int kDtmfEvents = 16;

    explicit OrvikMedia(const OrvikMediaUnit& unit);
    ~OrvikMedia();
    OrvikMedia(const OrvikMedia&) = delete;
    OrvikMedia& operator=(const OrvikMedia&) = delete;

    static const char* proto_name(int index);
    static int proto_index(const char* text);

    // Registers the configured video payload numbers as defaults of every session and
    // starts the media-session thread.
    int start();
    // Plugs in the video side; null leaves calls without video payloads.
    void set_video(VideoNegotiation* video) { m_video = video; }
    // Plugs in the components the session thread drives; null restores the defaults.
    // Set before start.
    void set_links(OrvikMediaLinks* links) { m_links = links ? links : &m_no_links; }
    // New sessions for a call. Alternate ports: the call's renewed description (a re-INVITE),
    // where a section whose far end names the same host and port keeps what its filter took.
    int reset(int alternate_ports);

    // Local description; empty on failure.
    std::string sdp();
    void parse_sdp(sdp_message* remote);
    // Parses a remote SDP body; null when it is not SDP. Line ends are made CR LF first: oSIP's
    // parser reads past the end of some lines that end in a bare LF.
    static orvik::sip::SdpPtr parse_body(const char* body);
    // SDP body of a 180/183 (null or empty: nothing to do).
    void sdp_183(const char* body);
    int proto_turn();
    static const char* payload_attribute(sdp_message* sdp, int index, int payload, const char* name);

    // From now on the far end could know where to send (its answer came, or ours goes out):
    // whoever sent to the call's ports before is a stranger for the whole call.
    void far_end_may_send();
    void add_video_destination(uint32_t addr, int port);
    void clear_video_destinations();
    void set_remote_changed() { m_remote_changed = 1; }
    void apply_audio_payload();

    // Call flow, driven by the SIP agent.
    void prepare();
    void prepare_audio();
    void start_talk(int no_local_audio);
    // Ends the call's media and returns once the session thread has let go of the sessions,
    // so that a following reset can replace them.
    void stop_talk();
    // RFC 4733 events on the audio session, 160 ms apart.
    void send_dtmf(const char* digits);
    // Video source of the call: 0 the camera, 1 to 4 a configured media feed.
    void switch_video(int index);
    // True while a run of the session loop is wanted or still finishing.
    bool loop_busy();

    // Signal handlers of the audio session; they run on the session thread.
    static void audio_payloadtype_cb(struct _RtpSession* session, void* a1, void* a2, void* a3);
    static void telephone_event_cb(struct _RtpSession* session, void* a1, void* a2, void* a3);
    // What the callbacks do, once their arguments are sorted out.
    void on_payload_type_changed();
    void on_telephone_event(int event);

    OrvikSession m_audio_session;
    OrvikSession m_video_session;
    std::atomic<int> m_started{0};
    sem_t m_session_sem;

    char m_a_addr[64] = {};
    int m_a_port = 0;
    char m_v_addr[64] = {};
    int m_v_port = 0;
    std::atomic<int> m_remote_changed{0};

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
    // Set by the SDP work, also while the session loop of an outgoing call runs.
    std::atomic<bool> m_video_on{false};

    // The call is answered: only then do the far end's telephone events count.
    std::atomic<bool> m_answered{false};
    std::atomic<int> m_video_index{0};
    std::atomic<int> m_send_ms{0};
    std::atomic<time_t> m_last_rx{0};

    uint32_t m_extra_addrs[kMaxExtra] = {};
    int m_extra_ports[kMaxExtra] = {};
    std::atomic<int> m_extra_count{0};

private:
    void thread_loop();
    // Waits at most ms for the last run of the loop to end; false when it still runs.
    bool wait_loop_done(int ms);
    void wake();
    // One call: runs until stop_talk clears m_started, then ends both library sessions.
    void process();
    bool move_video(bool remote_applied, int64_t& last_video_ms);
    // Camera video to new receivers begins at a key frame: until one passes, camera packets
    // are dropped, and the camera is asked for one.
    void await_camera_key();
    // Sends a camera packet unless the video still waits for a key frame; false when not sent.
    bool send_camera_packet(mblk_t* packet);
    bool receive_video();
    // Handles every event of the video session; two lossy reports in a row lower the bitrate.
    void process_video_events();
    bool receive_audio();
    bool send_audio();
    // A payload change the audio session reported, taken outside its lock.
    void follow_payload_change(int64_t now_ms);
    void wait_packets(int timeout_ms);
    void send_blank_filler();
    void send_frame_filler(uint32_t ms);

    int negotiate(int current, int offered);
    void read_audio_payloads(sdp_message* sdp, int index);
    bool read_video_payload(sdp_message* sdp, int index);
    // The payload at a position of a section's m= line, with its rtpmap and fmtp; null past
    // the end.
    static std::unique_ptr<PayloadDesc> describe_payload(sdp_message* sdp, int index, int pos);
    // The section's video payload that the encoder manager accepted and selected, or null.
    std::unique_ptr<PayloadDesc> take_video_payload(sdp_message* sdp, int index);
    // Makes a chosen video payload the video session's. An answer leaves the configured
    // H.264 number to the session's default; an early answer sets it.
    void use_video_payload(int n, int codec, bool keep_configured_h264);
    void read_feedback(sdp_message* sdp, int index, bool audio);
    void apply_bandwidth(sdp_message* sdp);
    void configure_feedback(OrvikSession& s, bool on, int jitter_ms, bool video);
    void write_audio(sdp_message* sdp, int index);
    void print_sessions();

    // One media section of the last remote description. The answer has one section per
    // offered one, in the same order (RFC 3264): the taken audio and video sections carry
    // ours, every other one is refused with port 0 and what was offered.
    struct RemoteSection {
        static constexpr int kMaxFormats = 16;
        enum Kind { kOther, kAudio, kVideo } kind = kOther;
        bool taken = false;
        char media[16] = {};
        char proto[32] = {};
        char formats[kMaxFormats][32] = {};
        int format_count = 0;
    };
    void note_section(sdp_message* sdp, int index, RemoteSection::Kind kind);
    bool offers_our_audio(sdp_message* sdp, int index);
    void write_refused(sdp_message* sdp, int index, const RemoteSection& r);
    void write_video(sdp_message* sdp, int index);

    OrvikMediaUnit m_unit;
    VideoNegotiation* m_video = nullptr;
    RemoteSection m_remote[kMaxSections];
    int m_remote_count = 0;
    // Since reset: we built our description; the far end's was parsed. Which came first
    // tells an offer from an answer.
    bool m_described = false;
    bool m_remote_described = false;
    // The far end's description came first: the unit answers a call it received.
    bool m_offer_received = false;
    // The source filters of the description a re-INVITE renews, until the new one is parsed.
    bool m_renewing = false;
    RtpSourceFilter m_audio_before;
    RtpSourceFilter m_video_before;

    OrvikMediaLinks m_no_links;
    OrvikMediaLinks* m_links = &m_no_links;
    Thread m_thread;
    std::atomic<int> m_quit{0};
    // A run of the loop is posted or running; cleared when it has destroyed its sessions.
    bool m_loop_pending = false;
    Mutex m_loop_lock;
    CondVar m_loop_done;
    Mutex m_switch_lock;
    // Camera packets wait for a key frame. Set together with a change of receivers under
    // m_camera_send_lock, which also covers each camera packet's test and send, so that no
    // packet of a running picture reaches a receiver added meanwhile.
    bool m_camera_key_wait = true;
    Mutex m_camera_send_lock;
    // Video source the session thread last saw selected.
    int m_seen_index = 0;
    // Payload type the far end changed to, until the loop takes it; -1 none.
    std::atomic<int> m_payload_change{-1};
    // An audio run that restarts with this payload type once it has ended (session thread).
    int m_audio_restart = -1;
    int64_t m_audio_restart_by = 0;
};
