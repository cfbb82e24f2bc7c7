#include "media/OrvikSession.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/NetSelect.h"
#include "base/monotonic_clock.h"

#include <bctoolbox/logging.h>
#include <ortp/nack.h>
#include <ortp/ortp.h>
#include <ortp/rtcp.h>
#include <ortp/telephonyevents.h>

namespace {

PayloadType* payload_of(OrvikSession::Payload kind) {
    switch (kind) {
    case OrvikSession::Payload::TelephoneEvent: return &payload_type_telephone_event;
    case OrvikSession::Payload::H264: return &payload_type_h264;
    case OrvikSession::Payload::H265: return &payload_type_h265;
    }
    return nullptr;
}

// The fan-out list is process-wide: one session at a time sends to it. It is written under
// that session's lock and read only from inside that session's locked sends.
struct Fanout {
    // Other sessions' sends compare these without that lock.
    std::atomic<RtpSession*> session{nullptr};
    std::atomic<int> count{0};
    uint32_t addrs[OrvikSession::kMaxFanout] = {};
    int ports[OrvikSession::kMaxFanout] = {};
};
Fanout g_fanout;

void rtp_session_set_fanout(RtpSession* session, const uint32_t* addrs, const int* ports, int count) {
    if (count > OrvikSession::kMaxFanout) count = OrvikSession::kMaxFanout;
    if (count <= 0 || !addrs || !ports) {
        rtp_session_reset(session);
        g_fanout.session = nullptr;
        g_fanout.count = 0;
        return;
    }
    g_fanout.session = nullptr;
    memcpy(g_fanout.addrs, addrs, sizeof(uint32_t) * size_t(count));
    memcpy(g_fanout.ports, ports, sizeof(int) * size_t(count));
    g_fanout.count = count;
    g_fanout.session = session;
}

// While the session owns the fan-out list the packet is injected once towards each
// destination and the original swallowed.
int fanout_send(RtpTransportModifier* t, mblk_t* msg) {
    if (g_fanout.session != t->session || g_fanout.count == 0) return int(msgdsize(msg));
    int count = g_fanout.count;
    for (int i = 0; i < count; ++i) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = g_fanout.addrs[i];
        to.sin_port = htons(uint16_t(g_fanout.ports[i]));
        meta_rtp_transport_modifier_inject_packet_to_send_to(
            t->transport, t, msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    return 0;
}

void modifier_on_schedule(RtpTransportModifier*) {}
void modifier_destroy(RtpTransportModifier* t) { delete t; }

RtpTransportModifier* new_modifier(OrvikSession* self, int (*on_send)(RtpTransportModifier*, mblk_t*),
                                   int (*on_receive)(RtpTransportModifier*, mblk_t*)) {
    auto* mod = new RtpTransportModifier{};
    mod->data = self;
    mod->t_process_on_send = on_send;
    mod->t_process_on_receive = on_receive;
    mod->t_process_on_schedule = modifier_on_schedule;
    mod->t_destroy = modifier_destroy;
    return mod;
}

// The longest a datagram is taken to have waited in a socket; a stamp older than that comes
// from a step of the wall clock.
constexpr int64_t kMaxWaitMs = 600000;

// When a datagram reached its socket, on the monotonic clock: what waits in a socket may be
// read long after it came. The kernel stamps it on the wall clock.
int64_t arrival_ms(const mblk_t* msg, int64_t now_ms) {
    if (msg->timestamp.tv_sec == 0) return now_ms;
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    const int64_t age_us = (int64_t(real.tv_sec) - int64_t(msg->timestamp.tv_sec)) * 1000000 +
                           int64_t(real.tv_nsec) / 1000 - int64_t(msg->timestamp.tv_usec);
    return now_ms - std::clamp<int64_t>(age_us / 1000, 0, kMaxWaitMs);
}

RtpSourceFilter::Source source_of(const mblk_t* msg) {
    return RtpSourceFilter::Source::from_sockaddr(reinterpret_cast<const sockaddr*>(&msg->net_addr),
                                                  msg->net_addrlen);
}

RtpSourceFilter::Source destination_of(const OrtpStream& gs) {
    return RtpSourceFilter::Source::from_sockaddr(reinterpret_cast<const sockaddr*>(&gs.rem_addr), gs.rem_addrlen);
}

// Points a stream at `to`; false when the socket's family cannot reach it.
bool set_destination(OrtpStream& gs, const RtpSourceFilter::Source& to) {
    sockaddr_storage a;
    socklen_t len = to.to_sockaddr(gs.sockfamily, &a);
    if (len == 0) return false;
    memcpy(&gs.rem_addr, &a, len);
    gs.rem_addrlen = len;
    return true;
}

// The report block of `rtcp` (an SR or RR) about `ssrc`; null when it has none or the
// packet is shorter than its blocks.
const report_block_t* block_about(const mblk_t* rtcp, uint32_t ssrc) {
    const uint8_t* p = rtcp->b_rptr;
    size_t avail = size_t(rtcp->b_wptr - p);
    if (avail < 8) return nullptr;
    size_t declared = (size_t(p[2]) << 8 | p[3]) * 4 + 4;
    size_t first = p[1] == RTCP_SR ? 28 : 8;
    size_t end = std::min(avail, declared);
    int count = p[0] & 0x1f;
    for (int i = 0; i < count && first + size_t(i + 1) * 24 <= end; ++i) {
        const auto* rb = reinterpret_cast<const report_block_t*>(p + first + size_t(i) * 24);
        if (report_block_get_ssrc(rb) == ssrc) return rb;
    }
    return nullptr;
}

}  // namespace

OrvikSession::OrvikSession(const SysConfig& config) : m_config(config) {}

OrvikSession::~OrvikSession() { destroy(); }

void OrvikSession::library_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        ortp_init();
        bctbx_set_log_level_mask(ORTP_LOG_DOMAIN, BCTBX_LOG_MESSAGE | BCTBX_LOG_WARNING | BCTBX_LOG_ERROR);
    });
}

void OrvikSession::register_default_payload(int number, Payload kind) {
    library_init();
    if (number < 0 || number >= RTP_PROFILE_MAX_PAYLOADS) return;
    rtp_profile_set_payload(&av_profile, number, payload_of(kind));
}

int OrvikSession::create(int mode) {
    library_init();
    RecursiveMutexLock hold(m_lock);
    if (m_session) return -1;
    RtpSession* s = rtp_session_new(mode);
    if (!s) return -1;
    // A copy of the default profile per session: numbers one call registers end with it.
    m_profile = rtp_profile_clone(&av_profile);
    rtp_session_set_profile(s, m_profile);
    rtp_session_enable_rtcp(s, TRUE);
    rtp_session_enable_jitter_buffer(s, FALSE);
    // Without a handler the library logs a failed send itself and, on a connected socket,
    // formats a null destination address.
    rtp_session_signal_connect(s, "network_error", network_error_cb, this);
    m_network_errors = 0;
    m_last_errno = 0;
    m_has_remote = false;
    m_ev_queue = ortp_ev_queue_new();
    if (m_ev_queue) rtp_session_register_event_queue(s, m_ev_queue);
    m_dispatcher = ortp_ev_dispatcher_new(s);

    // Last on sending (after the NACK context's, which keeps one copy per packet and whose
    // resends pass here too), first on receiving: nothing of a stranger reaches the library.
    RtpTransport* rtp_tr = nullptr;
    RtpTransport* rtcp_tr = nullptr;
    rtp_session_get_transports(s, &rtp_tr, &rtcp_tr);
    m_fanout_mod = new_modifier(this, rtp_on_send, rtp_on_receive);
    meta_rtp_transport_append_modifier(rtp_tr, m_fanout_mod);
    m_rtcp_mod = new_modifier(this, rtcp_on_send, rtcp_on_receive);
    meta_rtp_transport_append_modifier(rtcp_tr, m_rtcp_mod);

    m_session = s;
    m_created_ms = monotonic_ms();
    m_lossy = 0;
    m_symmetric = false;
    m_may_latch = true;
    m_filter = RtpSourceFilter{};
    m_filter.reset(m_created_ms, m_may_latch);
    mark_event_payloads();
    m_rtp_dest = m_rtcp_dest = RtpSourceFilter::Source{};
    m_described_rtp = m_described_rtcp = RtpSourceFilter::Source{};
    m_stream_changes = 0;
    // The filter passes one stream at a time and says when another replaces it; the
    // library's own switch (after 50 packets of another SSRC) must never decide.
    rtp_session_set_ssrc_changed_threshold(s, std::numeric_limits<int>::max());
    m_dispatching = false;
    m_dest_first_seq = 0;
    m_resend_credit = kResendReserveBytes;
    for (ResendSlot& slot : m_resend_slots) slot = ResendSlot{};
    m_resent = 0;
    m_resends_refused = 0;
    return 0;
}

void OrvikSession::destroy() {
    RecursiveMutexLock hold(m_lock);
    if (!m_session) return;
    if (g_fanout.session == m_session) {
        g_fanout.session = nullptr;
        g_fanout.count = 0;
    }
    if (m_nack) ortp_nack_context_destroy(m_nack);
    m_nack = nullptr;
    if (m_ev_queue) {
        rtp_session_unregister_event_queue(m_session, m_ev_queue);
        ortp_ev_queue_destroy(m_ev_queue);
        m_ev_queue = nullptr;
    }
    if (m_dispatcher) ortp_ev_dispatcher_destroy(m_dispatcher);
    m_dispatcher = nullptr;
    fprintf(stderr, "OrvikSession %d: read %d RTCP, dropped %d RTP and %d RTCP datagrams of other sources, %d telephone events of two streams, %d resent, %d resends refused\n",
            m_local_port, int(rtp_session_get_stats(m_session)->recv_rtcp_packets), m_filter.dropped_rtp(),
            m_filter.dropped_rtcp(), m_filter.doubted_events(), m_resent.load(), m_resends_refused.load());
    rtp_session_destroy(m_session);  // frees the hooks with the transports
    m_session = nullptr;
    m_fanout_mod = nullptr;
    m_rtcp_mod = nullptr;
    if (m_profile) rtp_profile_destroy(m_profile);
    m_profile = nullptr;
    m_local_port = 0;
    m_has_remote = false;
}

bool OrvikSession::exists() const {
    RecursiveMutexLock hold(m_lock);
    return m_session != nullptr;
}

void OrvikSession::network_error_cb(struct _RtpSession*, void* text, void* err, void* self) {
    auto* me = static_cast<OrvikSession*>(self);
    if (!me) return;
    int code = int(reinterpret_cast<intptr_t>(err));
    int n = ++me->m_network_errors;
    me->m_last_errno = code;
    // A refusing peer answers every packet: the first and then one in 250 (5 s of audio).
    if (n == 1 || n % 250 == 0)
        fprintf(stderr, "OrvikSession: %s: %s (%d errors)\n", text ? static_cast<const char*>(text) : "network error",
                strerror(code), n);
}

bool OrvikSession::has_destination() const {
    RecursiveMutexLock hold(m_lock);
    if (!m_session) return false;
    return m_has_remote || (g_fanout.session == m_session && g_fanout.count > 0);
}

void OrvikSession::set_local_addr(const char*, int port) {
    RecursiveMutexLock hold(m_lock);
    if (!m_session) return;
    sockaddr_in local{};
    select_net_interface(nullptr, &local, m_config);
    m_local_port = port;
    m_local_ip = local.sin_addr.s_addr;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    if (rtp_session_set_local_addr(m_session, text, port, port + 1) < 0)
        fprintf(stderr, "OrvikSession::set_local_addr %s:%d error!\n", text, port);
    // Each datagram carries the time it came: the source filter judges it by that time.
    const int on = 1;
    for (int fd : {rtp_session_get_rtp_socket(m_session), rtp_session_get_rtcp_socket(m_session)})
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
}

void OrvikSession::set_remote_addr(const char* addr, int port) {
    RecursiveMutexLock hold(m_lock);
    if (!m_session || !addr) return;
    if (rtp_session_set_remote_addr_and_port(m_session, addr, port, port + 1) != 0) return;
    m_has_remote = true;
    restart_filter();
    m_filter.add_far_end(destination_of(m_session->rtp.gs));
}

void OrvikSession::restart_filter() {
    m_filter.reset(monotonic_ms(), m_may_latch);
    m_rtp_dest = m_described_rtp = destination_of(m_session->rtp.gs);
    m_rtcp_dest = m_described_rtcp = destination_of(m_session->rtcp.gs);
    m_dest_first_seq = m_session->rtp.snd_seq;
}

void OrvikSession::far_end_may_send() {
    RecursiveMutexLock hold(m_lock);
    // What waits in the sockets stays there: each datagram is judged by when it came.
    if (m_session) m_filter.far_end_may_send(monotonic_ms());
}

void OrvikSession::answered(bool received) {
    RecursiveMutexLock hold(m_lock);
    if (m_session) m_filter.answered(monotonic_ms(), received);
}

RtpSourceFilter OrvikSession::filter() const {
    RecursiveMutexLock hold(m_lock);
    return m_filter;
}

void OrvikSession::continue_call(const RtpSourceFilter& before) {
    RecursiveMutexLock hold(m_lock);
    if (!m_session) return;
    m_filter.continue_from(before);
    // The library's receive state is new: it starts with whatever stream the filter passes.
    m_stream_changes = m_filter.stream_changes();
    follow_peer();
}


int OrvikSession::stream_changes() const {
    RecursiveMutexLock hold(m_lock);
    return m_filter.stream_changes();
}

void OrvikSession::set_fanout(const uint32_t* addrs, const int* ports, int count) {
    RecursiveMutexLock hold(m_lock);
    if (!m_session) return;
    rtp_session_set_fanout(m_session, addrs, ports, count);
    for (int i = 0; addrs && ports && i < std::min(count, int(kMaxFanout)); ++i)
        m_filter.add_far_end(RtpSourceFilter::Source::ipv4(addrs[i], uint16_t(ports[i])));
    // What went to another list is no business of the new one.
    m_dest_first_seq = m_session->rtp.snd_seq;
}

void OrvikSession::set_symmetric(bool on) {
    RecursiveMutexLock hold(m_lock);
    m_symmetric = on;
    if (m_session) follow_peer();
}

void OrvikSession::set_may_latch(bool on) {
    RecursiveMutexLock hold(m_lock);
    m_may_latch = on;
    if (m_session) m_filter.reset(monotonic_ms(), on);
    if (m_session && m_has_remote) m_filter.add_far_end(destination_of(m_session->rtp.gs));
}

void OrvikSession::follow_host(const RtpSourceFilter::Source& host) {
    RecursiveMutexLock hold(m_lock);
    if (m_session) m_filter.follow(host);
}

RtpSourceFilter::Source OrvikSession::latched_host() const {
    RecursiveMutexLock hold(m_lock);
    return m_session ? m_filter.latched_host() : RtpSourceFilter::Source{};
}

RtpSourceFilter::Source OrvikSession::rtp_destination() const {
    RecursiveMutexLock hold(m_lock);
    return m_session && m_has_remote ? destination_of(m_session->rtp.gs) : RtpSourceFilter::Source{};
}

RtpSourceFilter::Source OrvikSession::rtcp_destination() const {
    RecursiveMutexLock hold(m_lock);
    return m_session && m_has_remote ? destination_of(m_session->rtcp.gs) : RtpSourceFilter::Source{};
}

int OrvikSession::dropped_rtp() const {
    RecursiveMutexLock hold(m_lock);
    return m_filter.dropped_rtp();
}

int OrvikSession::dropped_rtcp() const {
    RecursiveMutexLock hold(m_lock);
    return m_filter.dropped_rtcp();
}

uint32_t OrvikSession::send_ssrc() const {
    RecursiveMutexLock hold(m_lock);
    return m_session ? rtp_session_get_send_ssrc(m_session) : 0;
}

void OrvikSession::follow_peer() {
    if (!m_symmetric || !m_has_remote) return;
    // A far end that sends from the host its description names gets the ports it named:
    // anyone can write that host as a source. Only a far end behind NAT is followed.
    const bool latched = !m_filter.latched_host().empty();
    const RtpSourceFilter::Source rtp = latched ? m_filter.rtp_peer() : m_described_rtp;
    if (!rtp.empty() && rtp != m_rtp_dest && set_destination(m_session->rtp.gs, rtp)) {
        m_rtp_dest = rtp;
        m_dest_first_seq = m_session->rtp.snd_seq;
    }
    const RtpSourceFilter::Source& seen = m_filter.rtcp_peer();
    const RtpSourceFilter::Source rtcp =
        latched && !seen.empty() && !m_filter.far_end_host(seen) ? seen : m_described_rtcp;
    if (!rtcp.empty() && rtcp != m_rtcp_dest && set_destination(m_session->rtcp.gs, rtcp)) m_rtcp_dest = rtcp;
}

int OrvikSession::rtp_on_receive(RtpTransportModifier* t, mblk_t* msg) {
    auto* self = static_cast<OrvikSession*>(t->data);
    // The library reads under the session's lock, on the thread that called recv.
    if (!self->m_filter.accept_rtp(source_of(msg), msg->b_rptr, size_t(msg->b_wptr - msg->b_rptr),
                                   arrival_ms(msg, monotonic_ms())))
        return 0;
    if (self->m_filter.stream_changes() != self->m_stream_changes) {
        // Another stream replaced the far end's: its sequence numbers and times start anew,
        // so the library's receive state starts over before it parses this packet.
        self->m_stream_changes = self->m_filter.stream_changes();
        rtp_session_resync(t->session);
        t->session->ssrc_set = FALSE;
    }
    return int(msgdsize(msg));
}

int OrvikSession::rtcp_on_receive(RtpTransportModifier* t, mblk_t* msg) {
    auto* self = static_cast<OrvikSession*>(t->data);
    return self->m_filter.accept_rtcp(source_of(msg), arrival_ms(msg, monotonic_ms())) ? int(msgdsize(msg)) : 0;
}

int OrvikSession::rtcp_on_send(RtpTransportModifier*, mblk_t* msg) { return int(msgdsize(msg)); }

int OrvikSession::rtp_on_send(RtpTransportModifier* t, mblk_t* msg) {
    auto* self = static_cast<OrvikSession*>(t->data);
    // Sends run under the session's lock: dispatching is only ever set by this thread.
    if (self->m_dispatching) {
        if (!self->may_resend(msg)) return 0;
    } else {
        self->m_resend_credit =
            std::min<int64_t>(self->m_resend_credit + int64_t(msgdsize(msg)) / kResendShare, kResendReserveBytes);
    }
    return fanout_send(t, msg);
}

bool OrvikSession::may_resend(const mblk_t* msg) {
    const int64_t bytes = int64_t(msgdsize(msg));
    if (bytes < RTP_FIXED_HEADER_SIZE) return false;
    const uint16_t seq = ntohs(rtp_get_seqnumber(msg));
    const int64_t now = monotonic_ms();
    ResendSlot& slot = m_resend_slots[seq % kResendSlots];
    const bool sent_here = int16_t(uint16_t(seq - m_dest_first_seq)) >= 0;
    const bool again_soon = slot.seq == seq && slot.ms >= 0 && now - slot.ms < kResendGapMs;
    if (!sent_here || again_soon || m_resend_credit < bytes) {
        ++m_resends_refused;
        return false;
    }
    m_resend_credit -= bytes;
    slot.seq = seq;
    slot.ms = now;
    ++m_resent;
    return true;
}

void OrvikSession::set_payload_type(int n) {
    RecursiveMutexLock hold(m_lock);
    if (m_session) rtp_session_set_payload_type(m_session, n);
}

void OrvikSession::allow_payload(int n) {
    RecursiveMutexLock hold(m_lock);
    if (m_session) m_filter.allow_payload(n);
}

void OrvikSession::register_payload(int number, Payload kind) {
    RecursiveMutexLock hold(m_lock);
    if (!m_session || number < 0 || number >= RTP_PROFILE_MAX_PAYLOADS) return;
    rtp_profile_set_payload(m_profile, number, payload_of(kind));
    rtp_session_set_profile(m_session, m_profile);
    mark_event_payloads();
}

void OrvikSession::mark_event_payloads() {
    for (int n = 0; n < RTP_PROFILE_MAX_PAYLOADS; ++n) {
        const PayloadType* pt = rtp_profile_get_payload(m_profile, n);
        if (pt && pt->mime_type && strcasecmp(pt->mime_type, payload_type_telephone_event.mime_type) == 0)
            m_filter.event_payload(n);
    }
}

void OrvikSession::set_profile() {
    RecursiveMutexLock hold(m_lock);
    if (m_session) rtp_session_set_profile(m_session, m_profile);
}

void OrvikSession::connect_signal(const char* name, Signal cb, void* user_data) {
    RecursiveMutexLock hold(m_lock);
    if (m_session) rtp_session_signal_connect(m_session, name, cb, user_data);
}

void OrvikSession::set_send_buffer(int bytes) {
    RecursiveMutexLock hold(m_lock);
    if (m_session) rtp_session_set_rtp_socket_send_buffer_size(m_session, unsigned(bytes));
}

void OrvikSession::set_recv_buffer(int bytes) {
    RecursiveMutexLock hold(m_lock);
    if (m_session) rtp_session_set_rtp_socket_recv_buffer_size(m_session, unsigned(bytes));
}

void OrvikSession::enable_jitter(bool on) {
    RecursiveMutexLock hold(m_lock);
    if (m_session) rtp_session_enable_jitter_buffer(m_session, on);
}

bool OrvikSession::jitter_enabled() const {
    RecursiveMutexLock hold(m_lock);
    return m_session && rtp_session_jitter_buffer_enabled(m_session);
}

void OrvikSession::set_jitter_ms(int ms) {
    RecursiveMutexLock hold(m_lock);
    if (m_session) rtp_session_set_jitter_compensation(m_session, ms);
}

void OrvikSession::set_jitter_max_packets(int n) {
    RecursiveMutexLock hold(m_lock);
    if (!m_session) return;
    JBParameters par;
    rtp_session_get_jitter_buffer_params(m_session, &par);
    par.max_packets = n;
    rtp_session_set_jitter_buffer_params(m_session, &par);
}

void OrvikSession::enable_avpf_feature(unsigned feature, bool on) {
    RecursiveMutexLock hold(m_lock);
    if (m_session) rtp_session_enable_avpf_feature(m_session, (unsigned char)feature, on);
}

void OrvikSession::enable_nack(bool on) {
    RecursiveMutexLock hold(m_lock);
    if (!m_session) return;
    if (on && !m_nack) {
        m_nack = ortp_nack_context_new(m_dispatcher);
        place_fanout_last();
    } else if (!on && m_nack) {
        ortp_nack_context_destroy(m_nack);
        m_nack = nullptr;
    }
}

void OrvikSession::place_fanout_last() {
    RtpTransport* rtp_tr = nullptr;
    rtp_session_get_transports(m_session, &rtp_tr, nullptr);
    meta_rtp_transport_remove_modifier(rtp_tr, m_fanout_mod);
    meta_rtp_transport_append_modifier(rtp_tr, m_fanout_mod);
}

void OrvikSession::set_nack_max_packets(int n) {
    RecursiveMutexLock hold(m_lock);
    if (m_session && m_nack) ortp_nack_context_set_max_packet(m_nack, n);
}

void OrvikSession::send(mblk_t* block) {
    if (!block || !block->b_rptr || block->b_wptr < block->b_rptr) return;
    send_payload(block->b_rptr, int(block->b_wptr - block->b_rptr), int(block->reserved1),
                 block->reserved2);
}

void OrvikSession::send_payload(const uint8_t* payload, int len, int marker, uint32_t ms) {
    RecursiveMutexLock hold(m_lock);
    if (!m_session || !payload || len < 0 || !has_destination()) return;
    mblk_t* mp = rtp_session_create_packet(m_session, RTP_FIXED_HEADER_SIZE, payload, size_t(len));
    if (!mp) return;
    if (marker) rtp_set_markbit(mp, 1);
    rtp_session_sendm_with_ts(m_session, mp, ms * uint32_t(m_clock));
}

RtpPacketPtr OrvikSession::recv() {
    RecursiveMutexLock hold(m_lock);
    if (!m_session) return nullptr;
    uint32_t ts = uint32_t(monotonic_ms() - m_created_ms) * uint32_t(m_clock);
    // A dropped datagram ends the library's read of its socket: read on past a few of them,
    // so that a stranger's flood does not stand between the far end's packets and the loop.
    // The library reads the sockets once per receive time, hence one unit later each time.
    mblk_t* m = nullptr;
    for (int i = 0; i < kDropsPerRecv; ++i) {
        const int dropped = m_filter.dropped_rtp() + m_filter.dropped_rtcp();
        m = rtp_session_recvm_with_ts(m_session, ts + uint32_t(i));
        if (m || m_filter.dropped_rtp() + m_filter.dropped_rtcp() == dropped) break;
    }
    follow_peer();
    return RtpPacketPtr(m);
}

void OrvikSession::send_dtmf(char dtmf, uint32_t ms) {
    RecursiveMutexLock hold(m_lock);
    if (m_session && has_destination()) rtp_session_send_dtmf2(m_session, dtmf, ms * uint32_t(m_clock), 480);
}

void OrvikSession::process_events() {
    while (process_event()) {
    }
}

bool OrvikSession::process_event() {
    RecursiveMutexLock hold(m_lock);
    if (!m_session) return false;
    // The dispatcher empties its own queue; the NACK context resends from inside it.
    if (m_dispatcher) {
        m_dispatching = true;
        ortp_ev_dispatcher_iterate(m_dispatcher);
        m_dispatching = false;
    }
    if (!m_ev_queue) return false;
    OrtpEvent* ev = ortp_ev_queue_get(m_ev_queue);
    if (!ev) return false;
    if (ortp_event_get_type(ev) == ORTP_EVENT_RTCP_PACKET_RECEIVED) {
        OrtpEventData* d = ortp_event_get_data(ev);
        if (d && d->packet) count_lossy(d->packet);
    }
    ortp_event_destroy(ev);
    return true;
}

int OrvikSession::pending_events() const {
    RecursiveMutexLock hold(m_lock);
    int n = 0;
    for (OrtpEvQueue* q : {m_ev_queue, m_dispatcher ? m_dispatcher->q : nullptr}) {
        if (!q) continue;
        ortp_mutex_lock(&q->mutex);
        n += q->q.q_mcount;
        ortp_mutex_unlock(&q->mutex);
    }
    return n;
}

int OrvikSession::rtcp_received() const {
    RecursiveMutexLock hold(m_lock);
    return m_session ? int(rtp_session_get_stats(m_session)->recv_rtcp_packets) : 0;
}

void OrvikSession::count_lossy(mblk_t* rtcp) {
    if (!rtcp) return;
    const uint32_t own = send_ssrc();
    do {
        if (!rtcp_is_SR(rtcp)) continue;
        // Only a block about our own stream counts: the library trusts the report count,
        // and anyone may write a report about any stream.
        const report_block_t* rb = block_about(rtcp, own);
        if (!rb) continue;
        float loss = float(report_block_get_fraction_lost(rb)) * 100.0f / 256.0f;
        if (loss > 1.0f)
            m_lossy++;
        else
            m_lossy = 0;
    } while (rtcp_next_packet(rtcp));
    rtcp_rewind(rtcp);
}

int OrvikSession::socket() const {
    RecursiveMutexLock hold(m_lock);
    return m_session ? rtp_session_get_rtp_socket(m_session) : -1;
}

int OrvikSession::local_port() const {
    RecursiveMutexLock hold(m_lock);
    return m_session ? m_local_port : 0;
}

int OrvikSession::send_payload_type() const {
    RecursiveMutexLock hold(m_lock);
    return m_session ? rtp_session_get_send_payload_type(m_session) : 0;
}

int OrvikSession::recv_payload_type() const {
    RecursiveMutexLock hold(m_lock);
    return m_session ? rtp_session_get_recv_payload_type(m_session) : 0;
}

void OrvikSession::printf_info() {
    RecursiveMutexLock hold(m_lock);
    if (!m_session) return;
    RtpProfile* sp = rtp_session_get_send_profile(m_session);
    RtpProfile* rp = rtp_session_get_recv_profile(m_session);
    int s = rtp_session_get_send_payload_type(m_session);
    int r = rtp_session_get_recv_payload_type(m_session);
    if (!sp || s == 0) printf("OrvikSession::printf_info s_prf = %s, s =%d\n", sp ? "not null" : "null", s);
    if (!rp || r == 0) printf("OrvikSession::printf_info r_prf = %s, r =%d\n", rp ? "not null" : "null", r);
    PayloadType* spt = sp && s > 0 && s < RTP_PROFILE_MAX_PAYLOADS ? rtp_profile_get_payload(sp, s) : nullptr;
    PayloadType* rpt = rp && r > 0 && r < RTP_PROFILE_MAX_PAYLOADS ? rtp_profile_get_payload(rp, r) : nullptr;
    if (spt)
        printf("send enable = %d\n", (spt->flags & PAYLOAD_TYPE_RTCP_FEEDBACK_ENABLED) ? 1 : 0);
    else
        printf("send pt is null !");
    if (rpt)
        printf("recv enable = %d\n", (rpt->flags & PAYLOAD_TYPE_RTCP_FEEDBACK_ENABLED) ? 1 : 0);
    else
        printf("recv pt is null !");
    JBParameters p;
    rtp_session_get_jitter_buffer_params(m_session, &p);
    printf("printf_info %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d !\n", p.min_size, p.nom_size,
           p.max_size, p.adaptive, p.enabled, p.pad[0], p.pad[1], p.max_packets, p.refresh_ms,
           p.ramp_threshold, p.ramp_step_ms, p.ramp_refresh_ms);
}
