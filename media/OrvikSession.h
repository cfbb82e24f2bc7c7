// One RTP/RTCP session of a call over oRTP: media clock in timestamp units per ms, event
// queue and dispatcher, optional generic NACK, and the process-wide RTP fan-out. Every
// datagram read passes its RtpSourceFilter first: only the far end's reach the library.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/Mutex.h"

struct _RtpSession;
struct _RtpProfile;
struct OrtpEvQueue;
struct OrtpEvDispatcher;
struct _OrtpNackContext;
struct _RtpTransportModifier;
class SysConfig;

#include "media/RtpSourceFilter.h"
#include "media/rtp/RtpPacket.h"

class OrvikSession {
public:
    static constexpr int kMaxFanout = 32;
    // Datagrams of other sources one recv reads past.
    static constexpr int kDropsPerRecv = 64;
    static constexpr int kModeSendRecv = 2;
    static constexpr unsigned kAvpfGenericNack = 2;
    // Resends answering NACKs: at most this share of the bytes sent (1/n) plus a small
    // reserve, and the same packet not again within kResendGapMs.
    static constexpr int kResendShare = 8;
    static constexpr int kResendReserveBytes = 16000;
    static constexpr int kResendGapMs = 250;

    // Payloads that the call registers at a negotiated number.
    enum class Payload { TelephoneEvent, H264, H265 };
    // oRTP signal callback: (session, arg1, arg2, arg3).
    using Signal = void (*)(struct _RtpSession*, void*, void*, void*);

    // The configuration chooses the interface of the local address.
    explicit OrvikSession(const SysConfig& config);
    virtual ~OrvikSession();
    OrvikSession(const OrvikSession&) = delete;
    OrvikSession& operator=(const OrvikSession&) = delete;

    // oRTP set-up, once per process (log mask: messages, warnings, errors).
    static void library_init();
    // Registers a payload in the process-wide default profile that every new session copies.
    static void register_default_payload(int number, Payload kind);

    int create(int mode);
    void destroy();
    bool exists() const;

    void set_local_addr(const char* ignored, int port);
    // The far end's address: packets go there, and its host is the far end's from now on (the
    // source filter starts over).
    void set_remote_addr(const char* addr, int port);
    // Whether packets have somewhere to go: a remote address, or this session owns the
    // fan-out list. Without either nothing is sent.
    bool has_destination() const;
    // The list's hosts count as the far end's as well (early media).
    void set_fanout(const uint32_t* addrs, const int* ports, int count);
    // Symmetric RTP: packets go where the far end's accepted RTP and RTCP come from. The
    // socket is never connect()ed: that would take the first sender, whoever it is.
    void set_symmetric(bool on);
    // Whether this session may take another host than the far end's on the proof of its RTP
    // alone (the audio); otherwise it only follows a host given to follow_host (the video).
    void set_may_latch(bool on);
    void follow_host(const RtpSourceFilter::Source& host);
    // The far end could know where to send from now on (it has, or is about to get, our
    // description, or its answer came): hosts whose datagrams came well before now, including
    // what still waits in the sockets, are never taken for this call.
    void far_end_may_send();
    // The call is answered: a far end behind NAT may be taken, once a quiet second passed.
    // `received`: the unit answers a call it received.
    void answered(bool received);
    // The source filter as it stands, for the sessions of a renewed description of the call.
    RtpSourceFilter filter() const;
    // A renewed description of the same call: see RtpSourceFilter::continue_from. After the
    // remote address is set and the payloads are allowed.
    void continue_call(const RtpSourceFilter& before);
    // How often another stream replaced the far end's (its receive state started over).
    int stream_changes() const;
    // The accepted RTP host when it is not the far end's own; empty otherwise.
    RtpSourceFilter::Source latched_host() const;
    // Where packets go now.
    RtpSourceFilter::Source rtp_destination() const;
    RtpSourceFilter::Source rtcp_destination() const;
    // Datagrams the source filter dropped.
    int dropped_rtp() const;
    int dropped_rtcp() const;
    // Packets resent for NACKs, and those a NACK asked for that were not resent.
    int resent() const { return m_resent; }
    int resends_refused() const { return m_resends_refused; }
    uint32_t send_ssrc() const;
    void set_payload_type(int n);
    // A payload type the call negotiated for this section: RTP of it may prove a source.
    void allow_payload(int n);
    // Registers a payload in this session's own profile (never in the shared default) and
    // applies the profile again.
    void register_payload(int number, Payload kind);
    void set_profile();
    void connect_signal(const char* name, Signal cb, void* user_data);
    void set_send_buffer(int bytes);
    void set_recv_buffer(int bytes);
    void enable_jitter(bool on);
    void set_jitter_ms(int ms);
    void set_jitter_max_packets(int n);
    void enable_avpf_feature(unsigned feature, bool on);
    void enable_nack(bool on);
    void set_nack_max_packets(int n);

    // Payload between b_rptr and b_wptr; reserved1 = marker, reserved2 = media time in ms.
    virtual void send(mblk_t* block);
    void send_payload(const uint8_t* payload, int len, int marker, uint32_t ms);
    // Next packet due now (read pointer at the RTP header).
    virtual RtpPacketPtr recv();
    void send_dtmf(char dtmf, uint32_t ms);
    // Handles every event queued so far. Each receive reads the RTCP socket as well, and RTCP
    // comes at any rate from anyone who knows the port: nothing may be left for the next RTP.
    void process_events();
    // Handles one queued event; false when none was waiting.
    bool process_event();
    // Counts sender reports about this session's own stream that announce loss.
    void count_lossy(mblk_t* rtcp);
    // Events the library queued that are not handled yet.
    int pending_events() const;
    // RTCP packets the receives have read.
    int rtcp_received() const;

    // Descriptor of the RTP socket, -1 without a session. Only for waiting on it: a
    // following destroy closes it.
    int socket() const;
    int local_port() const;
    uint32_t local_ip() const { return m_local_ip; }
    int send_payload_type() const;
    int recv_payload_type() const;
    bool nack_enabled() const { return m_nack != nullptr; }
    bool jitter_enabled() const;
    // Send and receive errors the library reported through the session's error signal
    // (refused port, unreachable peer); the session goes on.
    int network_errors() const { return m_network_errors; }
    int last_network_errno() const { return m_last_errno; }
    int lossy() const { return m_lossy; }
    void clear_lossy() { m_lossy = 0; }
    void set_clock(int units_per_ms) { m_clock = units_per_ms; }
    int clock() const { return m_clock; }
    void printf_info();

private:
    void place_fanout_last();
    static void network_error_cb(struct _RtpSession* session, void* text, void* err, void* self);
    static int rtp_on_send(struct _RtpTransportModifier* t, mblk_t* msg);
    static int rtp_on_receive(struct _RtpTransportModifier* t, mblk_t* msg);
    static int rtcp_on_send(struct _RtpTransportModifier* t, mblk_t* msg);
    static int rtcp_on_receive(struct _RtpTransportModifier* t, mblk_t* msg);
    // Whether a packet the NACK context wants to resend may go (under m_lock).
    bool may_resend(const mblk_t* msg);
    // Sends to the filter's accepted sources while symmetric (under m_lock).
    void follow_peer();
    void restart_filter();
    // Tells the filter which payload numbers the profile gives telephone events.
    void mark_event_payloads();

    const SysConfig& m_config;
    int m_lossy = 0;
    struct _RtpSession* m_session = nullptr;
    int m_clock = 0;
    int m_local_port = 0;
    bool m_has_remote = false;
    std::atomic<int> m_network_errors{0};
    std::atomic<int> m_last_errno{0};
    uint32_t m_local_ip = 0;
    int64_t m_created_ms = 0;  // monotonic
    struct OrtpEvQueue* m_ev_queue = nullptr;
    struct OrtpEvDispatcher* m_dispatcher = nullptr;
    struct _OrtpNackContext* m_nack = nullptr;
    struct _RtpProfile* m_profile = nullptr;
    struct _RtpTransportModifier* m_fanout_mod = nullptr;
    struct _RtpTransportModifier* m_rtcp_mod = nullptr;
    RtpSourceFilter m_filter;
    bool m_may_latch = true;
    bool m_symmetric = false;
    RtpSourceFilter::Source m_rtp_dest;
    RtpSourceFilter::Source m_rtcp_dest;
    // Where the far end's description says to send.
    RtpSourceFilter::Source m_described_rtp;
    RtpSourceFilter::Source m_described_rtcp;
    // The filter's stream changes the library's receive state has caught up with.
    int m_stream_changes = 0;
    // Sends during the event dispatch are the NACK context's resends.
    bool m_dispatching = false;
    // First sequence number sent to the current destination: older packets went elsewhere.
    uint16_t m_dest_first_seq = 0;
    int64_t m_resend_credit = 0;
    static constexpr int kResendSlots = 1024;
    struct ResendSlot {
        uint16_t seq = 0;
        int64_t ms = -1;
    };
    ResendSlot m_resend_slots[kResendSlots];
    std::atomic<int> m_resent{0};
    std::atomic<int> m_resends_refused{0};
    mutable RecursiveMutex m_lock;
};
