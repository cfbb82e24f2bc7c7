/*
 * Runs the unit's SIP agent: one loop polls three SIP stacks (UDP, TCP, TLS), supervises the call,
 * drives registration and server lookup, and hands each stack event to a handler. Call state (the
 * slot table, answer flags and timers) changes only under the call lock through CallGuard.
 * CallGuard's destructor publishes busy() and sends the notices queued meanwhile once the lock is
 * released. An outgoing call forks an INVITE to every target; the first answer wins and the other
 * forks end. Server addresses resolve into atomics, so known_peer classifies senders without
 * locks.
 */
#include "daemon/sip/OrvikSipTalk.h"

#include "daemon/sip/SipAudioLinks.h"
#include "daemon/sip/SipText.h"

#include <arpa/inet.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/omsg.h"
#include "base/xml_doc.h"
#include "base/NetSelect.h"
#include "base/SysConfig.h"
#include "media/audio/OrvikAudio.h"
#include "sipstack/SipContext.h"
#include "sipstack/SipMessage.h"

using orvik::sip::header_value;
using orvik::sip::SipContext;
using orvik::sip::SipEvent;
using orvik::sip::SipProtocol;
using orvik::sip::uri_text;
namespace ev = orvik::sip;

// Extra targets for the next outgoing call: take_targets adds each used entry and clears its used
// flag, so an entry serves one call.
ExtraUrl g_extra_urls[10];

namespace {
// The agent whose loop is halted when the process exits, before the libraries its stacks
// use clean up after themselves (their exit handlers were registered earlier, so run later).
OrvikSipTalk* g_halt_at_exit = nullptr;
// Set together with g_halt_at_exit in init; the exit handler locks only when both are set.
RecursiveMutex* g_halt_lock = nullptr;
// Takes the loop's lock for good: the process is ending.
void halt_loop_at_exit() NO_THREAD_SAFETY_ANALYSIS {
    // Waits out a pass in progress and is never released. Because the lock is recursive, an exit
    // from inside a pass on the loop's own thread does not block here.
    if (g_halt_at_exit && g_halt_lock) g_halt_lock->lock();
}
}  // namespace
// Forward targets for the next outgoing call, read and emptied under g_forward_lock by
// take_targets.
ForwardUrls g_forward_urls;
Mutex g_forward_lock;

namespace {

// Copies the first body's bytes by its length, so the body needs no terminator. A null message, no
// body or a null buffer gives an empty string.
std::string body_text(const osip_message_t* m) {
    osip_body_t* b = nullptr;
    if (!m || osip_message_get_body(const_cast<osip_message_t*>(m), 0, &b) < 0 || !b || !b->body) return {};
    return std::string(b->body, b->length);
}

const osip_uri_t* from_uri(const osip_message_t* m) { return m && m->from ? m->from->url : nullptr; }
const osip_uri_t* to_uri(const osip_message_t* m) { return m && m->to ? m->to->url : nullptr; }

// A URI without a port counts as 5060, so "sip:a@h" and "sip:a@h:5060" name the same address.
int uri_port(const osip_uri_t* u) { return u->port && *u->port ? atoi(u->port) : 5060; }

void add_user_header(osip_message_t* m, const char* user_header) {
    if (user_header && *user_header) osip_message_set_header(m, "X-User-Header", user_header);
}

}  // namespace

// Hosts must match as exact, case-sensitive text and ports after defaulting. A null URI or host
// never matches.
bool uri_same_address(const osip_uri_t* a, const osip_uri_t* b) {
    if (!a || !b || !a->host || !b->host) return false;
    return strcmp(a->host, b->host) == 0 && uri_port(a) == uri_port(b);
}

bool sip_same_address(const char* a, const char* b) {
    return uri_same_address(parse_uri(a).get(), parse_uri(b).get());
}

// Only a dotted IPv4 host gives an address, in network byte order; a host name, a null uri or an
// unparsable one gives 0.
uint32_t sip_host_address(const char* uri) {
    orvik::sip::UriPtr u = parse_uri(uri ? uri : "");
    in_addr a{};
    return u && u->host && inet_pton(AF_INET, u->host, &a) == 1 ? a.s_addr : 0;
}

// Compares the host text only; user and port are ignored.
bool sip_same_host(const char* a, const char* b) {
    orvik::sip::UriPtr ua = parse_uri(a);
    orvik::sip::UriPtr ub = parse_uri(b);
    return ua && ub && ua->host && ub->host && strcmp(ua->host, ub->host) == 0;
}

// --- construction and set-up ------------------------------------------------------------------

OrvikSipTalk::OrvikSipTalk() : m_media(daemon_media_unit()) {
    m_calls.clear();
    m_talk_refresh = time(nullptr);
    m_sip_refresh = time(nullptr);
}

OrvikSipTalk::~OrvikSipTalk() {
    // At exit the loop may still run on the main thread: wait for its pass to end and
    // keep it from starting another (the lock is never given back).
    if (m_loop_running || g_halt_at_exit == this) m_loop_lock.lock();
    // Clears the global so that the exit handler no longer locks the mutex of an agent that is
    // gone.
    if (g_halt_at_exit == this) g_halt_at_exit = nullptr;
}

time_t OrvikSipTalk::time_now() { return time(nullptr); }

// Null selects the agent's own engine, so media calls always go to an object.
void OrvikSipTalk::set_media(CallMedia* media) { m_call = media ? media : &m_engine; }

// Order matters: the library is initialised, the loop lock is held for the whole set-up, the exit
// hook is registered, then the three listeners open. A failed listener returns -1 at once, leaves
// the later stacks unopened and m_ready false, so ready() callers such as send_message stay
// inactive.
int OrvikSipTalk::init() {
    // The process ends with exit() on other threads while this one may still be setting up
    // or running the loop: the loop is held before the objects it uses go.
    SipContext::init_library();
    RecursiveMutexLock setup(m_loop_lock);
    g_halt_at_exit = this;
    g_halt_lock = &m_loop_lock;
    atexit(&halt_loop_at_exit);
    int debug = 0;
    // A readable debug file holding an integer of 1 or more raises the trace level from 3 to 6. A
    // missing file, unreadable text or a value of 0 or below keeps 3.
    if (FILE* f = fopen(kDebugFile, "r")) {
        if (fscanf(f, "%d", &debug) != 1) debug = 0;
        fclose(f);
    }
    SipContext::set_trace_level(debug >= 1 ? 6 : 3);

    m_udp = std::make_unique<SipContext>();
    m_tcp = std::make_unique<SipContext>();
    m_tls = std::make_unique<SipContext>();
    // The stacks built so far stay allocated after a failure; only m_ready shows whether set-up
    // finished.
    if (m_udp->listen(SipProtocol::udp, "0.0.0.0", kPorts[kUdp]) != 0) {
        printf("%s:%d %s ret = %d\n", "sip/OrvikSipTalk", 182, "eXosip_listen_addr udp failed!", -1);
        return -1;
    }
    if (m_tcp->listen(SipProtocol::tcp, "0.0.0.0", kPorts[kTcp]) != 0) {
        printf("%s:%d %s ret = %d\n", "sip/OrvikSipTalk", 187, "eXosip_listen_addr tcp failed!", -1);
        return -1;
    }
    // Servers reached over TLS must prove themselves against the installed root certificates.
    orvik::sip::SipTlsOptions tls;
    tls.root_dir = kCertDir;
    tls.verify = true;
    m_tls->set_tls_options(tls);
    if (m_tls->listen(SipProtocol::tls, "0.0.0.0", kPorts[kTls]) != 0) {
        printf("%s:%d %s ret = %d\n", "sip/OrvikSipTalk", 200, "eXosip_listen_addr tls failed!", -1);
        return -1;
    }

    char ua[129] = {};  // one more than read, so a full file still ends in a terminator
    if (FILE* f = fopen(kUserAgentFile, "rb")) {
        // At most 128 bytes are read, and a short or missing file leaves the rest of the buffer
        // zero.
        size_t n = fread(ua, 1, 128, f);
        (void)n;
        fclose(f);
    }
    // A line end would end the header and with it the message: the text stops there.
    ua[strcspn(ua, "\r\n")] = 0;
    // A missing file, an empty one or one whose first line is empty gives the default user agent.
    m_user_agent = ua[0] ? ua : kDefaultUserAgent;
    for (SipContext* c : {m_udp.get(), m_tcp.get(), m_tls.get()}) {
        c->set_user_agent(m_user_agent);
        // Each stack asks the agent who sent a request, through known_peer and its published
        // server addresses.
        c->set_known_peers([this](uint32_t source) { return known_peer(source); });
        // Inside a call only INFO (the digits) is answered; the rest is taken and left.
        c->set_answered_in_dialog({"INFO"});
    }

    // The media worker starts before m_ready is published, so nothing that checks ready() reaches
    // a media engine that has not started.
    m_call->start();
    // Last: whoever sees it sees the contexts, the media's thread and its links in place.
    m_ready.store(true, std::memory_order_release);
    return 0;
}

// The id shape depends on the unit kind. For a panel, mode 0 with building 3, unit 1 and panel 5
// gives "3019905", and mode 1 with panel 5 gives "20005". For any other unit, building 3, unit 1,
// floor 12 and family 4 give "3011204". An unknown panel mode returns and keeps the old id.
void OrvikSipTalk::build_talk_id() {
    // One snapshot, so every field comes from the same configuration.
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    const SysConfigValues& c = *cfg;
    char id[64];
    if (g_panel) {
        switch (c.panel_mode) {
        case 0:
            snprintf(id, sizeof id, "%d%02d%02d%02d", c.talk_building, c.talk_unit, 99, c.panel_index);
            break;
        case 1:
            snprintf(id, sizeof id, "2%04d", c.panel_index);
            break;
        case 2:
            snprintf(id, sizeof id, "%d%04d%02d%02d%02d", c.panel_index, c.talk_building, c.talk_unit,
                     c.talk_floor, c.talk_family);
            break;
        default:
            return;
        }
    } else {
        snprintf(id, sizeof id, "%d%02d%02d%02d", c.talk_building, c.talk_unit, c.talk_floor, c.talk_family);
    }
    set_talk_id(id);
}

void OrvikSipTalk::set_talk_id(const char* id) {
    // The talk id and the account strings are guarded by m_account_lock, and the accessors below
    // return copies taken under it.
    MutexLock lock(m_account_lock);
    copy_text(m_talk_id, sizeof m_talk_id, id);
}

std::string OrvikSipTalk::talk_id() const {
    MutexLock lock(m_account_lock);
    return m_talk_id;
}

std::string OrvikSipTalk::talk_domain() const {
    MutexLock lock(m_account_lock);
    return m_talk_domain;
}

std::string OrvikSipTalk::talk_registrar() const {
    MutexLock lock(m_account_lock);
    return m_talk_registrar;
}

std::string OrvikSipTalk::remote_uri() const {
    MutexLock lock(m_account_lock);
    return m_remote_uri;
}

std::string OrvikSipTalk::sip_user() const {
    MutexLock lock(m_account_lock);
    return m_sip_user;
}

// A user that already contains "@" is used whole. Otherwise at_realm chooses the realm, or the
// proxy passed through without_scheme, as the host.
std::string OrvikSipTalk::sip_account_uri(bool at_realm) const {
    MutexLock lock(m_account_lock);
    if (strchr(m_sip_user, '@')) return std::string("sip:") + m_sip_user;
    return std::string("sip:") + m_sip_user + "@" + (at_realm ? m_sip_realm : without_scheme(m_sip_proxy));
}

// Registration starts under m_reg_lock; the result is always 0.
int OrvikSipTalk::start() {
    MutexLock reg(m_reg_lock);
    m_reg.start();
    return 0;
}

// --- the loop -----------------------------------------------------------------------------------

void OrvikSipTalk::run() {
    // A flag nothing sets makes run loop until the process ends.
    std::atomic<bool> never{false};
    run_until(never);
}

void OrvikSipTalk::run_until(const std::atomic<bool>& quit) {
    // Tells the destructor that a pass may be under way on the loop's thread.
    m_loop_running = true;
    while (!quit.load()) {
        int events;
        {
            // Each pass holds the loop lock, which init and the exit handler also take, so no pass
            // overlaps set-up or runs once exit has begun.
            RecursiveMutexLock pass(m_loop_lock);
            events = run_once();
        }
        // The idle pause ends early when a message arrives on any transport.
        if (events == 0) wait_for_message(kIdlePauseMs);
        // Counts every finished pass, busy or idle, with release ordering.
        m_passes.fetch_add(1, std::memory_order_release);
    }
    m_loop_running = false;
}

int OrvikSipTalk::wait_for_message(int timeout_ms) {
    SipContext* all[3] = {m_udp.get(), m_tcp.get(), m_tls.get()};
    return SipContext::wait_any(all, 3, timeout_ms);
}

// Each pass runs call supervision, registration and server work, and the periodic jobs, then takes
// at most one event per stack. It returns how many events it handled, and 0 makes the caller
// pause.
int OrvikSipTalk::run_once() {
    supervise();
    process();
    // Periodic jobs run on the loop thread with the loop lock held.
    for (const std::function<void()>& work : m_periodic) work();
    int events = 0;
    for (SipContext* c : {m_udp.get(), m_tcp.get(), m_tls.get()}) {
        if (!c) continue;
        // Up to 10 ms for this context, cut short by a message on any of them: one that came
        // in on another context is taken when the pass reaches it.
        std::unique_ptr<SipEvent> e = c->wait_event(0, 0);
        // When this stack has nothing, wait up to kContextWaitMs for a message on any stack, then
        // ask this stack once more.
        if (!e && wait_for_message(kContextWaitMs) > 0) e = c->wait_event(0, 0);
        if (e) {
            on_event(c, e.get());
            ++events;
        } else {
            // With no event, the stack runs its own automatic actions instead.
            c->automatic_action();
        }
    }
    return events;
}

// Ends a call that has gone quiet or run too long. Before the answer, kRingLimit seconds without
// received audio ends it; after the answer, kNoRtpLimit without audio or talk_timeout since the
// answer. labs makes a clock stepped backwards still count: a last_rx 10 seconds in the future
// gives an age of 10.
void OrvikSipTalk::supervise() {
    CallGuard guard(*this);
    if (!m_calls.any()) return;
    time_t t = now();
    long rx_age = labs((long)(t - m_call->last_rx()));
    if (m_answered) {
        long talk_age = labs((long)(t - m_answer_time));
        if (rx_age >= kNoRtpLimit || talk_age >= g_sys_config.snapshot()->talk_timeout) stop_talk_locked();
    } else if (rx_age >= kRingLimit) {
        stop_talk_locked();
    }
}

// The answer-after deadline, set from an incoming INVITE's Call-Info, fires once. It sets the
// audio mute flag and, on units that are not panels, sends an mcu key press to the UI.
void OrvikSipTalk::process() {
    m_reg.process();
    resolve_servers();
    time_t t = now();
    bool mcu = false;
    {
        CallGuard guard(*this);
        if (m_answer_after != 0 && t >= m_answer_after) {
            g_orvik_audio.m_mute = 1;
            m_answer_after = 0;
            mcu = !g_panel;
        }
    }
    // The UI request is made after the guard has gone, so the call lock is not held while it is
    // sent.
    if (mcu) {
        xml_doc body;
        body.set_int("/params/key", 1);
        body.set_int("/params/onoff", 1);
        omsg client;
        client.request("/ui/key/mcu", body.text());
    }
    m_reg.expire_unregisters();
}

// Lets other threads, the media thread among them, see whether a call exists without taking the
// call lock; every CallGuard refreshes it as it ends.
bool OrvikSipTalk::busy() { return m_busy.load(std::memory_order_acquire); }

// --- notices ------------------------------------------------------------------------------------

OrvikSipTalk::CallGuard::CallGuard(OrvikSipTalk& t) : t_(t) {
    // m_guard_depth counts nested guards on this thread so that only the outermost one flushes
    // notices.
    t_.m_call_lock.lock();
    ++t_.m_guard_depth;
}

OrvikSipTalk::CallGuard::~CallGuard() {
    // Published while the table is still ours: busy() reads it without waiting for the lock.
    // A call's count goes up after busy() shows it, so whoever reads the count and then
    // busy() sees the call in one of the two.
    bool busy = t_.m_calls.any();
    // began is true only on the change from no call to a call, so m_calls_begun counts calls
    // rather than guards.
    bool began = busy && !t_.m_busy.load(std::memory_order_relaxed);
    t_.m_busy.store(busy);
    if (began) ++t_.m_calls_begun;
    bool outer = --t_.m_guard_depth == 0;
    t_.m_call_lock.unlock();
    // Notices go out after the unlock, so UI requests never run under the call lock.
    if (outer) t_.flush_notices();
}

// Callers hold the call lock; the outermost guard's destructor sends the queue.
void OrvikSipTalk::notify(const char* path, const std::string& body) { m_pending.emplace_back(path, body); }

void OrvikSipTalk::flush_notices() {
    // m_notice_lock keeps two threads' batches in order. The queue is swapped out under the call
    // lock, so new notices can queue while these are sent.
    MutexLock order(m_notice_lock);
    std::vector<std::pair<std::string, std::string>> out;
    {
        RecursiveMutexLock lock(m_call_lock);
        out.swap(m_pending);
    }
    for (const auto& n : out) {
        omsg client;
        // An empty body is sent as no body at all.
        client.request(n.first.c_str(), n.second.empty() ? nullptr : n.second.c_str());
    }
}

// Describes the caller from the From user and host, whether the request went through the SIP
// server, and its User-Agent and X-User-Header when present. The code is added only when with_code
// is set.
void OrvikSipTalk::notify_caller(const char* path, const osip_message_t* request, int code, bool with_code) {
    xml_doc body;
    const osip_uri_t* from = from_uri(request);
    if (from && from->username) body.set_text("/params/host", from->username);
    if (from && from->host) body.set_text("/params/ip", from->host);
    body.set_int("/params/proxy", request && to_sip_server(request) ? 1 : 0);
    std::string ua = header_value(request, "user-agent");
    if (!ua.empty()) body.set_text("/params/user_agent", ua.c_str());
    std::string uh = header_value(request, "x-user-header");
    if (!uh.empty()) body.set_text("/params/user_header", uh.c_str());
    if (with_code) body.set_int("/params/code", code);
    notify(path, body.text());
}

void OrvikSipTalk::notify_ringing(const osip_message_t* response) {
    const osip_uri_t* to = to_uri(response);
    xml_doc body;
    // A missing To user or host is sent as "error".
    body.set_text("/params/host", to && to->username ? to->username : "error");
    body.set_text("/params/ip", to && to->host ? to->host : "error");
    notify("/ui/sip/ringing", body.text());
}

// The user comes from the response's To and the host from the request's To; the picture size is
// always 352 by 240.
void OrvikSipTalk::notify_talk_play(const osip_message_t* request, const osip_message_t* response) {
    const osip_uri_t* rto = to_uri(response);
    const osip_uri_t* qto = to_uri(request);
    xml_doc body;
    if (rto && rto->username) body.set_text("/params/host", rto->username);
    if (qto && qto->host) body.set_text("/params/ip", qto->host);
    body.set_int("/params/width", 352);
    body.set_int("/params/height", 240);
    std::string uh = header_value(response, "x-user-header");
    if (!uh.empty()) body.set_text("/params/user_header", uh.c_str());
    notify("/ui/talk/play", body.text());
}

void OrvikSipTalk::notify_result(int result) {
    xml_doc body;
    body.set_int("/params/result", result);
    notify("/ui/sip/result", body.text());
}

// A monitor call (type 1) stops with the monitor notice, every other type with the talk notice.
void OrvikSipTalk::notify_talk_stop() { notify(m_call_type == 1 ? "/ui/monitor/stop" : "/ui/talk/stop", ""); }

// Defaults to no DND with code 486, which stay when the UI request fails or has no body; the
// result is always 0.
int OrvikSipTalk::query_dnd(int* dnd, int* code) {
    *dnd = 0;
    *code = 486;
    omsg client;
    if (client.request("/ui/dnd", nullptr) >= 0 && client.body) {
        xml_doc reply(client.body);
        *dnd = reply.get_int("/params/dnd", 0);
        *code = reply.get_int("/params/code", 486);
    }
    return 0;
}

// --- addressing ---------------------------------------------------------------------------------

void OrvikSipTalk::local_address(char* out, size_t size) {
    sockaddr_in a{};
    select_net_interface(nullptr, &a);
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    copy_text(out, size, text);
}

// The servers' addresses are rebuilt by the loop under the account lock; other threads ask too.
bool OrvikSipTalk::is_talk_server(const char* uri) { return names_talk_server(parse_uri(uri).get()); }

bool OrvikSipTalk::is_sip_server(const char* uri) {
    // While the SIP account is disabled, no URI counts as its server, whatever the stored URIs
    // hold.
    if (g_sys_config.snapshot()->sip_enable == 0) return false;
    return names_sip_server(parse_uri(uri).get());
}

// A talk server is the registrar or the domain, matched by host and port.
bool OrvikSipTalk::names_talk_server(const osip_uri_t* u) {
    MutexLock lock(m_account_lock);
    return uri_same_address(u, m_talk_registrar_uri.get()) || uri_same_address(u, m_talk_domain_uri.get());
}

// Without the enabled check, which is_sip_server makes before it parses.
bool OrvikSipTalk::names_sip_server(const osip_uri_t* u) {
    MutexLock lock(m_account_lock);
    return uri_same_address(u, m_sip_proxy_uri.get()) || uri_same_address(u, m_sip_realm_uri.get());
}

namespace {
// Case-insensitive, with null read as empty, so two nulls match.
bool same_text(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }
bool same_host(const osip_uri_t* a, const osip_uri_t* b) {
    return a && b && a->host && b->host && same_text(a->host, b->host);
}
// The outbound proxy as a SIP URI, "" for none: /sys/sip/outbound may leave out the scheme.
std::string outbound_uri(const SysConfigValues& c) {
    // Fewer than 5 characters counts as no proxy. A value with "sip:" anywhere in it is kept;
    // otherwise the scheme is added, so "proxy:5070" gives "sip:proxy:5070".
    if (strlen(c.sip_outbound) < 5) return {};
    return strstr(c.sip_outbound, "sip:") ? std::string(c.sip_outbound) : "sip:" + std::string(c.sip_outbound);
}
}  // namespace

namespace {
// The IPv4 address a "sip:x@ip:port" source names, 0 when it names none.
uint32_t source_address(const osip_uri_t* s) {
    in_addr a{};
    return s && s->host && inet_pton(AF_INET, s->host, &a) == 1 ? a.s_addr : 0;
}
}  // namespace

// Each pass rebuilds the host names of the six server slots from the config and the account URIs
// and turns each into up to kServerAddrs IPv4 addresses held in atomics. Talk slots resolve
// through the UDP stack and SIP slots through the registration's stack. SIP slots stay empty while
// the account is disabled. A literal IPv4 host needs no lookup. A name change clears the slot
// first, so an old name's addresses never stay trusted under the new one.
void OrvikSipTalk::resolve_servers() {
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    std::string hosts[kServerSlots];
    hosts[kTalkServer] = cfg->talk_server;
    {
        MutexLock lock(m_account_lock);
        if (m_talk_registrar_uri && m_talk_registrar_uri->host) hosts[kTalkRegistrar] = m_talk_registrar_uri->host;
        if (m_talk_domain_uri && m_talk_domain_uri->host) hosts[kTalkDomain] = m_talk_domain_uri->host;
        if (cfg->sip_enable) {
            if (m_sip_proxy_uri && m_sip_proxy_uri->host) hosts[kSipProxy] = m_sip_proxy_uri->host;
            if (m_sip_realm_uri && m_sip_realm_uri->host) hosts[kSipRealm] = m_sip_realm_uri->host;
        }
    }
    if (cfg->sip_enable) {
        orvik::sip::UriPtr outbound = parse_uri(outbound_uri(*cfg).c_str());
        if (outbound && outbound->host) hosts[kSipOutbound] = outbound->host;
    }
    // Each name in the cache of the stack whose registration resolves it.
    SipContext* talk_ctx = m_udp.get();
    SipContext* sip_ctx = m_reg.sip_context();
    for (int i = 0; i < kServerSlots; ++i) {
        // Slots below kSipProxy are the talk ones; the slot order follows the roles table below.
        SipContext* ctx = i < kSipProxy ? talk_ctx : sip_ctx;
        in_addr a{};
        std::string told;
        // Another name: the addresses of the last one are no longer the server's.
        if (hosts[i] != m_server_host[i]) {
            publish_server(i, {});
            m_server_host[i] = hosts[i];
            m_server_told[i].clear();
        }
        if (hosts[i].empty()) {
            publish_server(i, {});
        } else if (inet_pton(AF_INET, hosts[i].c_str(), &a) == 1) {
            publish_server(i, {a});
        } else if (ctx) {
            std::vector<in_addr> found;
            // The stack's lookup reports found, failed or unknown; a found answer publishes its
            // addresses, cut to kServerAddrs by publish_server.
            orvik::sip::SipLookup r = ctx->lookup_host(hosts[i].c_str(), found);
            switch (r) {
            case orvik::sip::SipLookup::found: {
                publish_server(i, found);
                told = hosts[i] + " is at";
                for (const in_addr& f : found) {
                    char ip[INET_ADDRSTRLEN] = "";
                    inet_ntop(AF_INET, &f, ip, sizeof ip);
                    told += std::string(" ") + ip;
                }
                break;
            }
            case orvik::sip::SipLookup::failed:
            case orvik::sip::SipLookup::unknown: {
                // DNS in trouble, or asked anew: the addresses last answered stay the server's
                // until an answer names others.
                bool known = m_server_addr[i][0].load(std::memory_order_relaxed) != 0;
                bool failed = r == orvik::sip::SipLookup::failed;
                // With addresses kept, or a lookup still pending, the last message stands and
                // nothing new is logged. A failure with no address known logs "has no address".
                told = known || !failed ? m_server_told[i] : hosts[i] + " has no address";
                break;
            }
            }
        }
        // Once per change, for names.
        static const char* const roles[kServerSlots] = {"talk server", "talk registrar", "talk domain",
                                                         "SIP proxy",   "SIP realm",      "outbound proxy"};
        // Logged only when the message differs from the slot's last one, for example once when a
        // name first resolves and again when its addresses change.
        if (!told.empty() && told != m_server_told[i]) fprintf(stderr, "sip: %s %s\n", roles[i], told.c_str());
        m_server_told[i] = told;
    }
}

// Addresses past kServerAddrs are dropped and unused entries are set to 0, which server_address
// never matches.
void OrvikSipTalk::publish_server(int slot, const std::vector<in_addr>& addrs) {
    for (int k = 0; k < kServerAddrs; ++k)
        m_server_addr[slot][k].store(k < (int)addrs.size() ? addrs[k].s_addr : 0, std::memory_order_relaxed);
}

// Checks slots first through last inclusive. A zero address is never a server, so empty entries
// cannot match.
bool OrvikSipTalk::server_address(uint32_t ipv4, int first, int last) const {
    if (ipv4 == 0) return false;
    for (int i = first; i <= last; ++i)
        for (int k = 0; k < kServerAddrs; ++k)
            if (m_server_addr[i][k].load(std::memory_order_relaxed) == ipv4) return true;
    return false;
}

bool OrvikSipTalk::is_own_server(uint32_t ipv4) const {
    // The SIP slots are emptied while the account is disabled.
    return server_address(ipv4, 0, kServerSlots - 1);
}

// Checks server addresses first, then the family callback, then the far end of an answered call
// that is still busy; anything else is a stranger. Before the answer, even the caller's own source
// is a stranger.
orvik::sip::SipSender OrvikSipTalk::known_peer(uint32_t ipv4) const {
    using orvik::sip::SipSender;
    if (ipv4 == 0) return SipSender::stranger;
    if (is_own_server(ipv4)) return SipSender::server;
    if (m_family && m_family(ipv4)) return SipSender::peer;
    // A caller is nobody until the call is answered; what its From names never counts.
    bool far_end = m_answered.load(std::memory_order_acquire) && m_busy.load(std::memory_order_acquire) &&
                   (ipv4 == m_far_host.load(std::memory_order_relaxed) ||
                    ipv4 == m_far_source.load(std::memory_order_relaxed));
    return far_end ? SipSender::peer : SipSender::stranger;
}

bool OrvikSipTalk::from_talk_server(const char* source) {
    // Only the talk server slot counts, and the source must be a literal IPv4 host.
    return server_address(source_address(parse_uri(source).get()), kTalkServer, kTalkServer);
}

// Trusts a From only while a call exists and only if its host matches the remote URI, and its user
// too when the target had one. The request must also come from that host, or from an address of
// the server the remote URI names. Example: a call to a user at the talk registrar accepts that
// user's requests relayed from any talk server, registrar or domain address.
bool OrvikSipTalk::from_call_peer(const char* from, const char* source) {
    if (!busy()) return false;
    orvik::sip::UriPtr remote = parse_uri(remote_uri().c_str());
    orvik::sip::UriPtr f = parse_uri(from);
    orvik::sip::UriPtr s = parse_uri(source);
    if (!remote || !f || !s || !same_host(remote.get(), f.get())) return false;
    // A target called without a user name leaves only the host to compare.
    if (remote->username && *remote->username && !same_text(remote->username, f->username)) return false;
    // The From is the sender's to write; where the request came from is not.
    if (same_host(remote.get(), s.get())) return true;
    const uint32_t addr = source_address(s.get());
    if (names_talk_server(remote.get())) return server_address(addr, kTalkServer, kTalkDomain);
    if (g_sys_config.snapshot()->sip_enable == 0 || !names_sip_server(remote.get())) return false;
    return server_address(addr, kSipProxy, kSipOutbound);
}

// Checks up to ten Route headers, then From and To, for the talk registrar or domain; the stored
// URIs are read under the account lock.
bool OrvikSipTalk::to_talk_server(const osip_message_t* msg) {
    if (!msg) return false;
    MutexLock lock(m_account_lock);
    for (int i = 0; i < 10; ++i) {
        osip_route_t* r = nullptr;
        if (osip_message_get_route(msg, i, &r) < 0 || !r || !r->url) break;
        if (uri_same_address(r->url, m_talk_registrar_uri.get()) || uri_same_address(r->url, m_talk_domain_uri.get()))
            return true;
    }
    for (const osip_uri_t* u : {from_uri(msg), to_uri(msg)})
        if (uri_same_address(u, m_talk_registrar_uri.get()) || uri_same_address(u, m_talk_domain_uri.get())) return true;
    return false;
}

// Routes match only the SIP proxy, while From and To may also name the realm.
bool OrvikSipTalk::to_sip_server(const osip_message_t* msg) {
    if (!msg || g_sys_config.snapshot()->sip_enable == 0) return false;
    MutexLock lock(m_account_lock);
    for (int i = 0; i < 10; ++i) {
        osip_route_t* r = nullptr;
        if (osip_message_get_route(msg, i, &r) < 0 || !r || !r->url) break;
        if (uri_same_address(r->url, m_sip_proxy_uri.get())) return true;
    }
    for (const osip_uri_t* u : {from_uri(msg), to_uri(msg)})
        if (uri_same_address(u, m_sip_proxy_uri.get()) || uri_same_address(u, m_sip_realm_uri.get())) return true;
    return false;
}

// Accepts a request whose To user equals the SIP user, one routed to either server, or one whose
// From is a dotted IPv4 host sharing the first octet with the local interface. A caller named by a
// host name fails that last test.
bool OrvikSipTalk::is_for_me(const osip_message_t* request) {
    if (!request) return false;
    const osip_uri_t* to = to_uri(request);
    if (to && to->username && m_sip_user[0] && strcmp(to->username, m_sip_user) == 0) return true;
    if (to_talk_server(request) || to_sip_server(request)) return true;
    const osip_uri_t* from = from_uri(request);
    in_addr peer{};
    if (!from || !from->host || inet_aton(from->host, &peer) == 0) return false;
    sockaddr_in me{};
    select_net_interface(nullptr, &me);
    // After ntohl, a shift by 24 leaves only the first octet of each address.
    return (ntohl(peer.s_addr) >> 24) == (ntohl(me.sin_addr.s_addr) >> 24);
}

// Replaces every Contact. Talk-server traffic carries the talk contact, SIP-server traffic the SIP
// contact, and anything else sip:talkid@local-address:UDP port.
void OrvikSipTalk::set_contact(osip_message_t* msg) {
    orvik::sip::clear_contacts(&msg->contacts);
    char contact[256];
    if (to_talk_server(msg)) {
        copy_text(contact, sizeof contact, m_talk_contact);
    } else if (to_sip_server(msg)) {
        copy_text(contact, sizeof contact, m_sip_contact);
    } else {
        char ip[INET_ADDRSTRLEN];
        local_address(ip, sizeof ip);
        snprintf(contact, sizeof contact, "sip:%s@%s:%d", m_talk_id, ip, kPorts[kUdp]);
    }
    osip_message_set_contact(msg, contact);
}

// Talk-server requests route through the registrar. SIP-server requests route through the outbound
// proxy if one is set, else the proxy, with the port from DNS SRV when sip_dns_srv is on and
// m_srv_port is known: a proxy "sip:pbx" with SRV port 5080 gives "<sip:pbx:5080;lr>". Any other
// request keeps its routes and gets 0.
int OrvikSipTalk::set_route(osip_message_t* request) {
    char route[300];
    if (to_talk_server(request)) {
        remove_routes(request);
        // Other threads route their MESSAGEs here too.
        snprintf(route, sizeof route, "<%s;lr>", talk_registrar().c_str());
        return osip_message_set_route(request, route);
    }
    if (!to_sip_server(request)) return 0;
    remove_routes(request);
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    const SysConfigValues& c = *cfg;
    if (const std::string outbound = outbound_uri(c); !outbound.empty()) {
        char out[128];
        copy_text(out, sizeof out, outbound.c_str());
        int srv_port = m_srv_port;
        if (c.sip_dns_srv && srv_port > 0) {
            if (orvik::sip::UriPtr u = parse_uri(out); u && u->host)
                snprintf(out, sizeof out, "sip:%s:%d", u->host, srv_port);
        }
        snprintf(route, sizeof route, "<%s;lr>", out);
    } else if (int srv_port = m_srv_port; c.sip_dns_srv && srv_port > 0) {
        orvik::sip::UriPtr u = parse_uri(m_sip_proxy);
        snprintf(route, sizeof route, "<sip:%s:%d;lr>", u && u->host ? u->host : "", srv_port);
    } else {
        snprintf(route, sizeof route, "<%s;lr>", m_sip_proxy);
    }
    return osip_message_set_route(request, route);
}

// Rebuilds scheme:user@host[:port] from the header, dropping the display name and parameters. A
// missing header stores an empty string, which leaves a far host of 0.
void OrvikSipTalk::set_remote_uri(const osip_from_t* header) {
    char uri[sizeof m_remote_uri] = {};
    if (header && header->url) {
        const osip_uri_t* u = header->url;
        const char* scheme = u->scheme ? u->scheme : "sip";
        const char* user = u->username ? u->username : "";
        const char* host = u->host ? u->host : "";
        if (u->port && *u->port)
            snprintf(uri, sizeof uri, "%s:%s@%s:%s", scheme, user, host, u->port);
        else
            snprintf(uri, sizeof uri, "%s:%s@%s", scheme, user, host);
    }
    MutexLock lock(m_account_lock);
    memcpy(m_remote_uri, uri, sizeof m_remote_uri);
    m_far_host = sip_host_address(uri);
}

// Defaults to the UDP stack and no account. A target naming a talk server uses the talk account,
// and one naming the SIP server (account enabled) uses the SIP account on the registration's
// stack.
OrvikSipTalk::CallTarget OrvikSipTalk::read_target(const char* uri) {
    CallTarget t;
    t.uri = uri ? uri : "";
    t.ctx = m_udp.get();
    orvik::sip::UriPtr u = parse_uri(t.uri.c_str());
    if (names_talk_server(u.get())) {
        t.account = CallAccount::talk;
        return t;
    }
    if (g_sys_config.snapshot()->sip_enable == 0 || !names_sip_server(u.get())) return t;
    t.account = CallAccount::sip;
    t.ctx = m_reg.sip_context();
    return t;
}

// --- calls --------------------------------------------------------------------------------------

void OrvikSipTalk::attach_sdp(osip_message_t* msg, const std::string& sdp) {
    if (!sdp.empty()) orvik::sip::set_body(msg, "application/sdp", sdp.c_str(), sdp.size());
}

void OrvikSipTalk::apply_remote_sdp(const osip_message_t* msg) {
    // A message without SDP leaves the media's remote description as it was.
    if (orvik::sip::SdpPtr remote = SipContext::get_sdp_info(msg)) m_call->parse_sdp(remote.get());
}

void OrvikSipTalk::terminate(SipContext* ctx, int cid, int did) {
    if (ctx) ctx->call_terminate(cid, did);
}

int OrvikSipTalk::invite(const char* url, int type, const char* user_header) {
    // Targets by name are looked up by the stacks' name workers: nothing here waits for DNS,
    // and a name that leads nowhere fails its INVITE as an unanswered one fails.
    CallGuard guard(*this);
    // One call at a time: -1 while any slot is in use.
    if (m_calls.any()) return -1;
    return invite_all(take_targets(url), url, type, user_header);
}

// Collects the given URL, up to nine forward URLs and every used extra URL, skipping empty ones,
// stopping at kMaxTargets and cutting each to kTargetChars. The forward count and the extra used
// flags are cleared, so those targets serve this call only.
std::vector<OrvikSipTalk::CallTarget> OrvikSipTalk::take_targets(const char* url) {
    std::vector<std::string> texts;
    auto add = [&texts](const char* t) {
        if (t && *t && (int)texts.size() < kMaxTargets) texts.emplace_back(t, strnlen(t, kTargetChars));
    };
    add(url);
    {
        MutexLock forward_lock(g_forward_lock);
        int forward = g_forward_urls.count;
        if (forward > 9) forward = 9;
        for (int i = 0; i < forward; ++i) {
            // Forces a terminator in case the buffer was filled to its end.
            g_forward_urls.slave_urls[i][sizeof g_forward_urls.slave_urls[i] - 1] = 0;
            add(g_forward_urls.slave_urls[i]);
        }
        g_forward_urls.count = 0;
    }
    for (ExtraUrl& e : g_extra_urls) {
        if (!e.used) continue;
        e.url[sizeof e.url - 1] = 0;
        add(e.url);
        e.used = 0;
    }
    std::vector<CallTarget> targets;
    targets.reserve(texts.size());
    for (const std::string& t : texts) targets.push_back(read_target(t.c_str()));
    return targets;
}

// A talk target is called as sip:talkid@registrar and a SIP target as the account URI with the
// proxy host. Any other target gets sip:talkid@local-address:UDP port.
std::string OrvikSipTalk::caller_for(const CallTarget& target, const char* local_ip) {
    // Runs on the caller's thread: the account is read through its copies.
    switch (target.account) {
    case CallAccount::talk:
        return "sip:" + talk_id() + "@" + without_scheme(talk_registrar().c_str());
    case CallAccount::sip:
        return sip_account_uri(false);
    case CallAccount::none:
        break;
    }
    return "sip:" + talk_id() + "@" + local_ip + ":" + std::to_string(kPorts[kUdp]);
}

// Records the remote URI and clears the caller-source address, starts the call state, and builds
// one offer that every fork shares.
int OrvikSipTalk::invite_all(const std::vector<CallTarget>& targets, const char* url, int type,
                             const char* user_header) {
    // A request that names nobody starts nothing.
    if (targets.empty()) return 0;

    {
        MutexLock lock(m_account_lock);
        copy_text(m_remote_uri, sizeof m_remote_uri, url ? url : "");
        m_far_host = sip_host_address(m_remote_uri);
        m_far_source = 0;
    }
    m_observer->call_placed(url);
    start_call(true, type);
    m_call->reset(0);
    std::string sdp = m_call->sdp();
    char ip[INET_ADDRSTRLEN];
    local_address(ip, sizeof ip);

    for (const CallTarget& target : targets) {
        // A fork that fails to go out is skipped. A sent fork enters the table with tid, did and
        // context unknown until its first response.
        int cid = invite_target(target, caller_for(target, ip).c_str(), sdp, user_header);
        if (cid >= 0) m_calls.set(cid, -1, -1, nullptr);
    }
    if (!sdp.empty()) printf("sdp:\n%s\n", sdp.c_str());
    if (!m_calls.any()) {
        // Not one INVITE could go out (each name known to lead nowhere, or none could be
        // built): the call fails now, as one whose last target went unanswered.
        notify_result(480);
        // Nothing was sent, so the call stops under this same guard and the caller gets 0, as for
        // a started call.
        stop_talk_locked();
        return 0;
    }
    // Only panel units prepare the media as soon as the INVITEs are out.
    if (g_panel) m_call->prepare();
    return 0;
}

int OrvikSipTalk::invite2(const char* to, const char* from, const std::string& sdp, const char* user_header) {
    return invite_target(read_target(to), from, sdp, user_header);
}

int OrvikSipTalk::invite_target(const CallTarget& target, const char* from, const std::string& sdp,
                                const char* user_header) {
    printf("to: %s\n", target.uri.c_str());
    if (!target.ctx) return -1;
    if (user_header && *user_header)
        printf("OrvikSipTalk::invite2 user_header = %s \n", user_header);
    else
        printf("OrvikSipTalk::invite2 user_header is null\n");
    return send_invite(target.ctx, target.uri.c_str(), from, sdp, user_header, "invite");
}

int OrvikSipTalk::send_invite(SipContext* ctx, const char* to, const char* from, const std::string& sdp,
                              const char* user_header, const char* who) {
    // Holds the stack's lock from building to sending, so the loop thread cannot use the stack in
    // between.
    std::lock_guard<SipContext> lock(*ctx);
    orvik::sip::MessagePtr inv;
    int rc = ctx->call_build_initial_invite(&inv, to, from, to, nullptr);
    if (rc != 0 || !inv) {
        printf("OrvikSipTalk::%s eXosip_call_build_initial_invite error!\n", who);
        return rc != 0 ? rc : -1;
    }
    attach_sdp(inv.get(), sdp);
    // Route and Contact both depend on where the INVITE goes, read from its From, To and routes.
    set_route(inv.get());
    set_contact(inv.get());
    m_info.apply_display_name(inv->from);
    add_user_header(inv.get(), user_header);
    int cid = ctx->call_send_initial_invite(std::move(inv));
    if (cid < 0) printf("OrvikSipTalk::%s eXosip_call_send_initial_invite error!\n", who);
    return cid;
}

// Sends the offer again with the plain profile to the same To and From. The new cid enters the
// table as a fresh fork.
int OrvikSipTalk::re_invite(SipContext* ctx, const osip_from_t* from, const osip_to_t* to) {
    std::string to_text = uri_text(to ? to->url : nullptr);
    std::string from_text = uri_text(from ? from->url : nullptr);
    // The plain profile must be in place before the offer is built.
    int rc = m_call->proto_turn();
    if (rc != 0) {
        printf("OrvikSipTalk::re_invite m_media.proto_turn error!\n");
        return rc;
    }
    int cid = send_invite(ctx, to_text.c_str(), from_text.c_str(), m_call->sdp(), nullptr, "re_invite");
    if (cid < 0) return cid;
    m_calls.set(cid, -1, -1, nullptr);
    return cid;
}

// Answers with the current local SDP, if there is one, then lets dress add headers. It gives -1
// when the answer cannot be built, otherwise the stack's send result.
int OrvikSipTalk::send_sdp_answer(SipContext* ctx, int tid, int status, const std::function<void(osip_message_t*)>& dress,
                                  const char* trace) {
    std::lock_guard<SipContext> lock(*ctx);
    orvik::sip::MessagePtr answer;
    if (ctx->call_build_answer(tid, status, &answer) != 0 || !answer) return -1;
    std::string sdp = m_call->sdp();
    if (!sdp.empty()) {
        if (trace) printf("%s:\n%s\n", trace, sdp.c_str());
        attach_sdp(answer.get(), sdp);
    }
    if (dress) dress(answer.get());
    return ctx->call_send_answer(tid, status, std::move(answer));
}

// m_answered is not touched here; clear_call_state resets it when a call ends.
void OrvikSipTalk::start_call(bool outgoing, int type) {
    m_call_type = type;
    m_outgoing = outgoing;
    m_answered_did = -1;
    m_reoffered.clear();
}

// Remembers which dialog won, so that a later 2xx on another dialog is ended instead of taken.
void OrvikSipTalk::answered_on(int did) {
    m_answered = 1;
    m_answered_did = did;
    m_answer_time = now();
}

// Clears everything except m_call_type, which the stop notice still reads; callers zero it
// afterwards.
void OrvikSipTalk::clear_call_state() {
    m_answer_after = 0;
    m_calls.clear();
    m_answered = 0;
    m_answered_did = -1;
    m_reoffered.clear();
    m_outgoing = false;
}

// Answers the highest slot that has a transaction; if the 200 cannot be sent, the call keeps
// ringing. ex becomes start_talk's no_local_audio.
void OrvikSipTalk::answer(int ex, const char* user_header) {
    CallGuard guard(*this);
    int slot = m_calls.last_with_tid();
    // Only a ringing incoming call can be answered; an outgoing one has client transactions.
    if (slot < 0 || !m_calls.ctx[slot] || m_outgoing) return;
    SipContext* ctx = m_calls.ctx[slot];
    int sent = send_sdp_answer(ctx, m_calls.tid[slot], 200, [&](osip_message_t* ok) {
        set_contact(ok);
        m_info.apply_display_name(ok->to);
        add_user_header(ok, user_header);
    }, "sdp3");
    if (sent != 0) return;
    m_call->set_remote_changed();
    m_call->start_talk(ex);
    answered_on(m_calls.did[slot]);
}

void OrvikSipTalk::hangup(int code) {
    CallGuard guard(*this);
    // The table is copied before the state is cleared, so the ends below work from the old slots
    // while the agent already reads as idle.
    CallTable copy = m_calls;
    bool outgoing = m_outgoing;
    int slot = copy.last_with_tid();
    clear_call_state();
    m_call->stop_talk();
    if (outgoing) {
        // Every fork that has answered or rung is ended (BYE) or cancelled; forks without
        // any response yet are cancelled by the event handler when their first one comes.
        for (int i = 0; i < CallTable::kSlots; ++i)
            if (copy.cid[i] != -1 && copy.ctx[i]) terminate(copy.ctx[i], copy.cid[i], copy.did[i]);
    } else if (slot >= 0 && copy.ctx[slot]) {
        // 486 refuses the ringing transaction. Any other code ends an established dialog, or does
        // nothing when the slot has no dialog yet.
        if (code == 486)
            copy.ctx[slot]->call_send_answer(copy.tid[slot], 486, nullptr);
        else if (copy.cid[slot] != -1 && copy.did[slot] != -1)
            terminate(copy.ctx[slot], copy.cid[slot], copy.did[slot]);
    }
    m_call_type = 0;
}

void OrvikSipTalk::stop_talk() {
    CallGuard guard(*this);
    // Another thread may have ended the call a moment ago: end it once.
    if (!m_calls.any()) return;
    stop_talk_locked();
}

// The caller holds the call lock. Every fork with a context is ended and, unlike hangup, the stop
// notice is sent.
void OrvikSipTalk::stop_talk_locked() {
    CallTable copy = m_calls;
    clear_call_state();
    m_call->stop_talk();
    for (int i = 0; i < CallTable::kSlots; ++i)
        if (copy.cid[i] != -1 && copy.ctx[i]) terminate(copy.ctx[i], copy.cid[i], copy.did[i]);
    notify_talk_stop();
    m_call_type = 0;
}

// Ends every fork except cid and removes each from the table.
void OrvikSipTalk::end_other_calls(int cid) {
    for (int i = 0; i < CallTable::kSlots; ++i) {
        int c = m_calls.cid[i];
        if (c == -1 || c == cid) continue;
        if (m_calls.ctx[i]) terminate(m_calls.ctx[i], c, m_calls.did[i]);
        m_calls.remove(c);
    }
}

void OrvikSipTalk::end_all_calls() {
    for (int i = 0; i < CallTable::kSlots; ++i) {
        int c = m_calls.cid[i];
        if (c == -1) continue;
        if (m_calls.ctx[i]) terminate(m_calls.ctx[i], c, m_calls.did[i]);
        m_calls.remove(c);
    }
}

// Reads only the first Call-Info header's answer-after parameter. Values under 2 seconds,
// including a missing or non-numeric one, become 2, so answer-after=0 fires 2 seconds later.
void OrvikSipTalk::check_answer_after(const osip_message_t* request) {
    osip_call_info_t* info = nullptr;
    if (!request || osip_message_get_call_info(request, 0, &info) < 0 || !info) return;
    int n = osip_list_size(&info->gen_params);
    for (int i = 0; i < n; ++i) {
        auto* p = static_cast<osip_generic_param_t*>(osip_list_get(&info->gen_params, i));
        if (!p || !p->gname || strcmp(p->gname, "answer-after") != 0) continue;
        int secs = p->gvalue ? atoi(p->gvalue) : 0;
        m_answer_after = now() + (secs < 2 ? 2 : secs);
        return;
    }
}

int OrvikSipTalk::send_dtmf(const char* digits) {
    CallGuard guard(*this);
    // DTMF goes out only after the answer; before that, or for null digits, the result is -1.
    if (!m_answered || !digits) return -1;
    m_call->send_dtmf(digits);
    return 0;
}

// --- events -------------------------------------------------------------------------------------

void OrvikSipTalk::dialog_end(int cid) {
    // Dialogs not in the table are ignored. When the last fork's dialog ends, the call fails with
    // 480 and stops.
    if (!m_calls.contains(cid)) return;
    m_calls.remove(cid);
    if (m_calls.any()) return;
    notify_result(480);
    stop_talk_locked();
}

// Removes the fork. Only the last fork to fail reports its status and stops the call, and the
// fork's dialog is terminated in both cases.
void OrvikSipTalk::fork_failure(SipContext* ctx, int cid, int did, int status) {
    if (!m_calls.contains(cid)) return;
    m_calls.remove(cid);
    if (!m_calls.any()) {
        notify_result(status);
        stop_talk_locked();
    }
    terminate(ctx, cid, did);
}

int OrvikSipTalk::on_event(SipContext* ctx, const SipEvent* e) {
    // The stack's default handling and automatic actions run first, before any lock of the agent
    // is taken.
    ctx->default_action(*e);
    ctx->automatic_action();
    // Asked before the call lock is taken: the wait for the answer must not hold up the
    // other threads' call operations.
    int dnd = 0, dnd_code = 486;
    if (e->type == ev::call_invite) query_dnd(&dnd, &dnd_code);
    // Application messages touch no call state, and their handlers wait for the user
    // interface's replies: they go out without the call lock.
    if (deliver_message(ctx, e)) return 0;

    CallGuard guard(*this);
    int status = e->response ? e->response->status_code : 0;
    // A 401 or 407 is an authentication challenge and is not treated as a fork failure.
    bool challenge = status == 401 || status == 407;
    switch (e->type) {
    case ev::registration_success:
        m_reg.on_success(ctx, e);
        break;
    case ev::registration_failure:
        m_reg.on_failure(ctx, e);
        break;
    case ev::call_invite:
        on_invite(ctx, e, dnd, dnd_code);
        break;
    case ev::call_reinvite:
        on_reinvite(ctx, e);
        break;
    case ev::call_ringing:
        on_ringing(ctx, e);
        break;
    case ev::call_answered:
        on_answered(ctx, e);
        break;
    case ev::call_redirected:
        m_call->clear_video_destinations();
        break;
    case ev::call_requestfailure:
        // A 488 gets one re-offer with the plain profile before it counts as a failure.
        if (status == 488)
            on_request_failure(ctx, e);
        else if (!challenge)
            fork_failure(ctx, e->cid, e->did, status);
        break;
    case ev::call_serverfailure:
        if (!challenge) fork_failure(ctx, e->cid, e->did, status);
        break;
    case ev::call_globalfailure:
        // A global failure ends every fork at once, but only for a call this agent placed.
        if (!challenge && m_calls.contains(e->cid)) {
            end_all_calls();
            notify_result(status);
            stop_talk_locked();
        }
        break;
    case ev::call_ack:
        // An ACK for a dialog that is not in the table ends that dialog.
        if (!m_calls.contains(e->cid)) terminate(ctx, e->cid, e->did);
        break;
    case ev::call_cancelled:
        terminate(ctx, e->cid, e->did);
        dialog_end(e->cid);
        break;
    case ev::call_message_new:
        // Only INFO within a dialog is read, as DTMF, and answered with 200; other in-dialog
        // requests get nothing here.
        if (e->request && MSG_IS_INFO(e->request)) {
            std::lock_guard<SipContext> lock(*ctx);
            m_info.on_dtmf_info(e->request.get());
            orvik::sip::MessagePtr ok;
            if (ctx->call_build_answer(e->tid, 200, &ok) == 0 && ok) ctx->call_send_answer(e->tid, 200, std::move(ok));
        }
        break;
    case ev::call_closed:
    case ev::call_released:
        dialog_end(e->cid);
        break;
    case ev::message_new:
        on_message_new(ctx, e);
        break;
    default:
        printf("recieved unknown eXosip event (type, did, cid) = (%d, %d, %d)\n", e->type, e->did, e->cid);
        break;
    }
    return 0;
}

bool OrvikSipTalk::deliver_message(SipContext* ctx, const SipEvent* e) {
    switch (e->type) {
    case ev::message_new:
        // A message_new that is not MESSAGE falls through to on_message_new under the call lock.
        if (!e->request || !MSG_IS_MESSAGE(e->request)) return false;
        m_observer->message_received(ctx, e);
        return true;
    case ev::message_proceeding:
    case ev::message_answered:
    case ev::message_requestfailure:
        m_observer->message_answered(ctx, e);
        return true;
    default:
        return false;
    }
}

void OrvikSipTalk::on_message_new(SipContext* ctx, const SipEvent* e) {
    // Requests other than MESSAGE outside a dialog are only acknowledged.
    std::lock_guard<SipContext> lock(*ctx);
    ctx->message_send_answer(e->tid, 200, nullptr);
}

// Refuses with 486 when the request is not addressed to the unit or a call exists. DND refuses
// with 486, or ends the dialog for code 603. Otherwise it records the caller, rings with the local
// answer to the offer, adds the slot and tells the UI.
void OrvikSipTalk::on_invite(SipContext* ctx, const SipEvent* e, int dnd, int dnd_code) {
    const osip_message_t* req = e->request.get();
    if (req) m_info.host2id(req->from);
    if (!is_for_me(req) || m_calls.any()) {
        {
            std::lock_guard<SipContext> lock(*ctx);
            ctx->call_send_answer(e->tid, 486, nullptr);
        }
        notify_caller("/ui/talk/busy", req, 486, true);
        return;
    }
    if (dnd) {
        if (dnd_code == 603) {
            terminate(ctx, e->cid, e->did);
        } else {
            std::lock_guard<SipContext> lock(*ctx);
            ctx->call_send_answer(e->tid, 486, nullptr);
        }
        notify_caller("/ui/talk/busy", req, dnd_code, true);
        return;
    }
    std::string body = body_text(req);
    if (!body.empty()) printf("body:\n%s\n", body.c_str());
    set_remote_uri(req ? req->from : nullptr);
    m_far_host = 0;  // the caller's own word: where its INVITE came from counts instead
    // The address the INVITE came from, which known_peer trusts once the call is answered.
    m_far_source = e->source.sin_family == AF_INET ? e->source.sin_addr.s_addr : 0;
    m_call->reset(0);
    apply_remote_sdp(req);
    // Only a configured 183 rings with 183; any other value rings with 180.
    int ring = g_sys_config.snapshot()->talk_ring_code == 183 ? 183 : 180;
    send_sdp_answer(ctx, e->tid, ring, [&](osip_message_t* answer) { m_info.apply_display_name(answer->to); });
    m_call->prepare();
    m_call->prepare_audio();
    m_calls.set(e->cid, e->tid, e->did, ctx);
    start_call(false, 0);
    notify_caller("/ui/talk/start", req, 0, false);
    check_answer_after(req);
}

void OrvikSipTalk::on_reinvite(SipContext* ctx, const SipEvent* e) {
    if (!m_calls.contains(e->cid)) return;
    // A re-INVITE without an offer keeps the media as it runs; ours goes in the answer.
    orvik::sip::SdpPtr remote = SipContext::get_sdp_info(e->request.get());
    if (remote) {
        m_call->stop_talk();
        // The media stops and pauses 80 ms before its sessions are rebuilt on the alternate ports.
        usleep(80000);
        m_call->reset(1);
        std::string body = body_text(e->request.get());
        if (!body.empty()) printf("reInvite:\n%s\n", body.c_str());
        m_call->parse_sdp(remote.get());
    }
    // Answered with 200 and the local SDP whether or not an offer came.
    send_sdp_answer(ctx, e->tid, 200);
    if (remote) {
        m_call->start_talk(0);
        m_call->set_remote_changed();
    }
}

void OrvikSipTalk::on_ringing(SipContext* ctx, const SipEvent* e) {
    // A ringing fork that is no longer in the table is ended.
    if (!m_calls.contains(e->cid)) {
        terminate(ctx, e->cid, e->did);
        return;
    }
    // first_tid of -1 means no fork has rung yet, so audio is prepared once per call.
    if (m_calls.first_tid() == -1) m_call->prepare_audio();
    m_calls.set(e->cid, e->tid, e->did, ctx);
    if (e->response) m_info.host2id(e->response->to);
    notify_result(180);
    if (m_call_type != 1) notify_ringing(e->response.get());
    std::string body = body_text(e->response.get());
    if (!body.empty()) printf("ringing:\n%s\n", body.c_str());
    // The early-media body, or null when the response has none.
    if (e->response) m_call->sdp_183(body.empty() ? nullptr : body.c_str());
}

void OrvikSipTalk::on_answered(SipContext* ctx, const SipEvent* e) {
    {
        std::lock_guard<SipContext> lock(*ctx);
        // The ACK goes out before the checks, so even a losing fork's 2xx is acknowledged before
        // it is ended.
        ctx->call_send_ack(e->did, nullptr);
    }
    if (!m_calls.contains(e->cid) || (m_answered && e->did != m_answered_did)) {
        // A fork that lost the race, or a second 2xx of a forked INVITE: no second dialog.
        terminate(ctx, e->cid, e->did);
        return;
    }
    if (e->response) m_info.host2id(e->response->to);
    notify_result(180);
    if (m_call_type != 1) notify_ringing(e->response.get());
    // A repeated 2xx on the winning dialog only sends the notices again.
    if (m_answered) return;
    answered_on(e->did);
    end_other_calls(e->cid);
    std::string body = body_text(e->response.get());
    if (!body.empty()) printf("body:\n%s\n", body.c_str());
    set_remote_uri(e->request ? e->request->to : nullptr);
    apply_remote_sdp(e->response.get());
    m_calls.set(e->cid, e->tid, e->did, ctx);
    if (m_call_type == 1) {
        xml_doc b;
        std::string uh = header_value(e->response.get(), "x-user-header");
        if (!uh.empty()) b.set_text("/params/user_header", uh.c_str());
        notify("/ui/monitor/start", uh.empty() ? "" : b.text());
    } else {
        notify_talk_play(e->request.get(), e->response.get());
    }
    m_call->set_remote_changed();
    // Type 2 calls start without the local talk audio.
    m_call->start_talk(m_call_type == 2 ? 1 : 0);
}

void OrvikSipTalk::on_request_failure(SipContext* ctx, const SipEvent* e) {
    if (!m_calls.contains(e->cid)) return;
    bool offered_again = false;
    // m_reoffered holds the cids of re-offer INVITEs, and a 488 on one of them is final.
    for (int c : m_reoffered) offered_again |= c == e->cid;
    // One plain-profile offer per target: a second 488 ends that fork like any failure.
    if (offered_again || !e->response) {
        fork_failure(ctx, e->cid, e->did, 488);
        return;
    }
    // The failed fork leaves the table before its replacement is sent.
    m_calls.remove(e->cid);
    terminate(ctx, e->cid, e->did);
    int cid = re_invite(ctx, e->response->from, e->response->to);
    if (cid >= 0) {
        m_reoffered.push_back(cid);
    } else if (!m_calls.any()) {
        notify_result(488);
        stop_talk_locked();
    }
}

// Reached from the audio side; it takes the call lock through stop_talk and does nothing if the
// call has already ended.
void SipAudioLinks::stop_talk() { m_sip.stop_talk(); }

// --- application messages -----------------------------------------------------------------------

void OrvikSipTalk::send_message(const char* to, const char* body) {
    static_assert(kPorts[kUdp] == kSipPort, "the unit's own URLs carry the UDP port");
    // Does nothing until init has finished, or for an empty target.
    if (!to || !*to || !ready()) return;
    char from[128];
    int n;
    SipContext* ctx = m_udp.get();
    // The identity depends on the destination. A talk server gets the talk id at the talk domain.
    // The SIP server gets the account URI over the configured transport (1 TCP, 2 TLS, otherwise
    // UDP). Anyone else gets the local address.
    if (is_talk_server(to)) {
        n = snprintf(from, sizeof from, "sip:%s@%s", talk_id().c_str(), talk_domain().c_str());
    } else if (is_sip_server(to)) {
        n = snprintf(from, sizeof from, "%s", sip_account_uri(true).c_str());
        int transport = g_sys_config.snapshot()->sip_transport;
        if (transport == 1)
            ctx = m_tcp.get();
        else if (transport == 2)
            ctx = m_tls.get();
    } else {
        sockaddr_in local{};
        select_net_interface(nullptr, &local);
        char ip[INET_ADDRSTRLEN] = "0.0.0.0";
        inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
        n = snprintf(from, sizeof from, "sip:%s@%s:%d", talk_id().c_str(), ip, kPorts[kUdp]);
    }
    // A cut identity names somebody else.
    if (!ctx || n < 0 || size_t(n) >= sizeof from) return;
    std::lock_guard<SipContext> lock(*ctx);
    orvik::sip::MessagePtr m;
    if (ctx->message_build_request(&m, "MESSAGE", to, from, to) != 0 || !m) return;
    if (body) orvik::sip::set_body(m.get(), "text/plain", body, strlen(body));
    set_route(m.get());
    ctx->message_send_request(std::move(m));
}

// A SIP registration takes precedence over the talk one; with neither registered, the result is
// empty.
std::string OrvikSipTalk::registered_account(const std::string& id) const {
    if (m_sip_registered) return sip_account_uri(false);
    if (m_talk_registered) return "sip:" + id + "@" + without_scheme(talk_registrar().c_str());
    return {};
}
