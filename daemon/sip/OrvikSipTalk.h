// The daemon's SIP user agent: three transports (UDP 5060, TCP 5070, TLS 5071), the call
// table, outgoing calls to several targets at once, incoming calls, and the event loop that
// runs on the main thread for ever and also ends calls on time-outs.
#pragma once

#include <netinet/in.h>
#include <osipparser2/osip_message.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "daemon/sip/CallMedia.h"
#include "daemon/sip/CallTable.h"
#include "daemon/sip/OrvikCallMedia.h"
#include "daemon/sip/SipAgent.h"
#include "daemon/sip/SipInfo.h"
#include "daemon/sip/SipRegistrar.h"
#include "media/OrvikMedia.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipServerBudget.h"

namespace orvik::sip {
class SipContext;
struct SipEvent;
}  // namespace orvik::sip

// Two URIs with hosts equal as texts and equal ports (none counts as 5060).
bool uri_same_address(const osip_uri_t* a, const osip_uri_t* b);

class OrvikSipTalk : public SipAgent {
public:
    using SipContext = orvik::sip::SipContext;
    using SipEvent = orvik::sip::SipEvent;

    static constexpr int kUdp = 0, kTcp = 1, kTls = 2;
    // The device's fixed listen ports, by transport.
    static constexpr int kPorts[3] = {5060, 5070, 5071};
    static constexpr int kMaxTargets = 20;
    static constexpr int kTargetChars = 127;
    static constexpr int kNoRtpLimit = 20;      // s without audio once answered
    static constexpr int kRingLimit = 120;      // s unanswered
    static constexpr int kContextWaitMs = 10;   // per context and pass
    static constexpr int kIdlePauseMs = 100;    // after a pass without events
    static constexpr const char* kDefaultUserAgent = "OrvikVoip v2.0";
    static constexpr const char* kUserAgentFile = "/orvik/bin/user_agent";
    static constexpr const char* kDebugFile = "/var/debug";
    static constexpr const char* kCertDir = "/var/nfs/cert/";

    OrvikSipTalk();
    ~OrvikSipTalk();
    OrvikSipTalk(const OrvikSipTalk&) = delete;
    OrvikSipTalk& operator=(const OrvikSipTalk&) = delete;

    // Replaces the call's media (tests); null goes back to m_media. Set before init.
    void set_media(CallMedia* media);
    // Seconds of the wall clock; tests move it to shorten the call time-outs.
    void set_clock(time_t (*clock)()) { m_clock = clock ? clock : &time_now; }

    // Stacks, transports, user agent, media worker; -1 when a transport cannot listen.
    int init();
    // Configuration taken anew (talk user id; the registrations join here).
    int start() override;
    // The event loop; never returns.
    void run();
    // The loop until quit is set (tests).
    void run_until(const std::atomic<bool>& quit);
    // One loop pass: supervision, periodic work, one wait on each context. Events handled.
    int run_once();
    // Loop passes completed so far; a test that checks that nothing happens waits for a few.
    unsigned long passes() const { return m_passes.load(std::memory_order_acquire); }

    // Whether a call exists, as the last call-state change left it; never waits.
    bool busy() override;
    // Times busy() has turned true: who must not overlap a call compares it before and after.
    unsigned long calls_begun() const { return m_calls_begun.load(); }
    int invite(const char* url, int type, const char* user_header) override;
    int invite2(const char* to, const char* from, const std::string& sdp, const char* user_header);
    int re_invite(SipContext* ctx, const osip_from_t* from, const osip_to_t* to);
    void answer(int ex, const char* user_header) override;
    void hangup(int code) override;
    void stop_talk() override;
    void end_other_calls(int cid);
    void end_all_calls();
    int query_dnd(int* dnd, int* code);
    void check_answer_after(const osip_message_t* request);
    // DTMF digits on the answered call's media; -1 when no call is answered.
    int send_dtmf(const char* digits) override;

    int on_event(SipContext* ctx, const SipEvent* event);
    void process();

    bool is_talk_server(const char* uri) override;
    bool is_sip_server(const char* uri) override;
    bool from_call_peer(const char* from, const char* source) override;
    bool from_talk_server(const char* source) override;
    // Whether `ipv4` (network order) is an address of one of the unit's own servers: the talk
    // server (its registrar and domain), and while the SIP account is enabled its proxy, realm
    // and outbound proxy. A server written as a name counts by the address it resolved to; one
    // not resolved yet, or that does not resolve, matches nothing. Any thread; takes no lock.
    bool is_own_server(uint32_t ipv4) const;
    bool to_talk_server(const osip_message_t* msg);
    bool to_sip_server(const osip_message_t* msg);
    bool is_for_me(const osip_message_t* request);
    void set_contact(osip_message_t* msg);
    int set_route(osip_message_t* request);
    void set_remote_uri(const osip_from_t* header);

    // Builds the talk user id from the configuration (building, unit, floor, family, panel).
    void build_talk_id();
    void set_talk_id(const char* id);

    // Copies of the account text for other threads. The loop rewrites these fields under
    // m_account_lock and reads its own fields directly.
    std::string talk_id() const override;
    std::string talk_domain() const override;
    std::string talk_registrar() const;
    std::string remote_uri() const override;
    std::string sip_user() const override;
    // Our SIP account as peers know it: "sip:user" for a user with a domain, else the user at
    // the realm or at the proxy's host.
    std::string sip_account_uri(bool at_realm) const override;
    std::string registered_account(const std::string& id) const override;
    bool answered() const override { return m_answered != 0; }
    void switch_video(int mode) override { m_media.switch_video(mode); }
    void send_message(const char* to, const char* body) override;

    // Who takes what the agent delivers; null delivers nothing. Set before the loop runs.
    void set_observer(SipAgentObserver* observer) { m_observer = observer ? observer : &m_no_observer; }
    // Whether an address (network order) is one of the unit's family: its host, or an extension
    // unit registered with it. Called on the loop for each request received: takes no lock and
    // never waits. Set before init.
    void set_family(bool (*family)(uint32_t ipv4)) { m_family = family; }
    // Who a request from `ipv4` (network order) comes from: one of the unit's own servers, a
    // known peer (its family, the far end of the answered call) or a stranger. Servers and
    // known peers each have a share of the stacks' budget that strangers cannot use. Any
    // thread; takes no lock.
    orvik::sip::SipSender known_peer(uint32_t ipv4) const;
    // Work the loop runs on each pass after its own, in the order added. Added before the loop runs.
    void add_periodic(std::function<void()> work) { m_periodic.push_back(std::move(work)); }

    // Members read by other components (see the class comment).
    char m_talk_id[64] = {};
    char m_talk_passwd[64] = {};
    char m_talk_domain[128] = {};
    char m_talk_registrar[128] = {};
    char m_talk_contact[128] = {};
    orvik::sip::UriPtr m_talk_registrar_uri;
    orvik::sip::UriPtr m_talk_domain_uri;
    // Registration state is read by other threads without a lock: single words, atomic.
    std::atomic<int> m_talk_port{5060};
    std::atomic<time_t> m_talk_lost{0};
    std::atomic<int> m_talk_rid{-1};
    std::atomic<int> m_talk_registered{0};
    time_t m_talk_refresh = 0;
    char m_sip_user[64] = {};
    char m_sip_passwd[64] = {};
    char m_sip_realm[128] = {};
    char m_sip_proxy[128] = {};
    char m_sip_contact[128] = {};
    orvik::sip::UriPtr m_sip_proxy_uri;
    orvik::sip::UriPtr m_sip_realm_uri;
    std::atomic<int> m_sip_rid{-1};
    time_t m_sip_refresh = 0;
    std::atomic<int> m_sip_registered{0};
    int m_sip_interval = 300;
    std::atomic<int> m_sip_state{0};
    char m_remote_uri[128] = {};
    OrvikMedia m_media;
    CallTable m_calls;
    std::atomic<int> m_answered{0};
    time_t m_answer_time = 0;
    int m_call_type = 0;
    time_t m_answer_after = 0;
    std::unique_ptr<SipContext> m_udp, m_tcp, m_tls;
    // Set once init() has made the stacks and started the call's media: the omsg service,
    // which starts first, may be asked to call or send before that.
    bool ready() const override { return m_ready.load(std::memory_order_acquire); }
    // Port of the last SRV answer; read by the threads that route their requests.
    std::atomic<int> m_srv_port{-1};
    // Both registrations, keep-alive and server resolution; INFO DTMF and display names.
    SipRegistrar m_reg{*this};
    SipInfo m_info{*this};
    // Recursive: the event handler ends calls while it holds it, and so do other threads.
    RecursiveMutex m_call_lock;
    Mutex m_reg_lock;
    // Held only while one of the account texts above is copied in or out.
    mutable Mutex m_account_lock;
    std::atomic<bool> m_ready{false};

    // The User-Agent text chosen by init.
    const std::string& user_agent() const { return m_user_agent; }

private:
    friend class SipRegistrar;
    friend class SipInfo;

    // Holds the call lock; the notices queued meanwhile go out once the outermost guard
    // is gone, so no omsg wait happens under the lock.
    class CallGuard {
    public:
        explicit CallGuard(OrvikSipTalk& t);
        ~CallGuard();

    private:
        OrvikSipTalk& t_;
    };

    // Whose server a URI names: the talk account's registrar or domain, the SIP account's
    // proxy or realm (only while that account is enabled), or neither.
    enum class CallAccount { none, talk, sip };
    // A call target read once: its text, whose server it names and the stack it goes out on.
    struct CallTarget {
        std::string uri;
        CallAccount account = CallAccount::none;
        SipContext* ctx = nullptr;
    };

    // The servers' addresses, by what names them. Written by the loop, read by anyone.
    enum ServerSlot { kTalkServer, kTalkRegistrar, kTalkDomain, kSipProxy, kSipRealm, kSipOutbound, kServerSlots };
    // The addresses a server's name counts by, at most.
    static constexpr int kServerAddrs = 8;

    static time_t time_now();
    time_t now() const { return m_clock(); }
    // Looks the servers' names up again in the stacks' caches (asking the resolver for those
    // not known) and publishes their addresses; never waits. On the loop.
    void resolve_servers();
    // The slot's addresses are these now (the first kServerAddrs of them).
    void publish_server(int slot, const std::vector<in_addr>& addrs);
    // Whether `ipv4` is an address of a slot in [first, last].
    bool server_address(uint32_t ipv4, int first, int last) const;
    bool names_talk_server(const osip_uri_t* u);
    bool names_sip_server(const osip_uri_t* u);
    CallTarget read_target(const char* uri);
    // The targets of an outgoing call: `url`, then the extension units found on the LAN, then
    // the extra targets of "/talk/sip/call"; the last two are taken, each serves one call.
    std::vector<CallTarget> take_targets(const char* url);
    // The From a target is called as, by the account whose server it names.
    std::string caller_for(const CallTarget& target, const char* local_ip);
    int invite_target(const CallTarget& target, const char* from, const std::string& sdp,
                      const char* user_header);
    int invite_all(const std::vector<CallTarget>& targets, const char* url, int type,
                   const char* user_header);
    void local_address(char* out, size_t size);
    void supervise();
    // Up to timeout_ms until a message waits on any of the three contexts; > 0 when one does.
    int wait_for_message(int timeout_ms);
    void stop_talk_locked();
    void dialog_end(int cid);
    void fork_failure(SipContext* ctx, int cid, int did, int status);
    void terminate(SipContext* ctx, int cid, int did);
    void attach_sdp(osip_message_t* msg, const std::string& sdp);
    // INVITE from `from` to `to` with our offer, routed and dressed; the new cid or < 0.
    int send_invite(SipContext* ctx, const char* to, const char* from, const std::string& sdp, const char* user_header,
                    const char* who);
    // Answer `status` to transaction `tid` carrying our SDP; `dress` adds what the answer needs.
    int send_sdp_answer(SipContext* ctx, int tid, int status,
                        const std::function<void(osip_message_t*)>& dress = {}, const char* trace = nullptr);
    // A call's life, in the members it publishes: started (the table gets its slots as forks
    // go out or the INVITE rings), answered on one dialog, over.
    void start_call(bool outgoing, int type);
    void answered_on(int did);
    // The call is over as far as the table and its flags go; m_call_type stays for the
    // notice that ends it.
    void clear_call_state();
    void apply_remote_sdp(const osip_message_t* msg);
    void on_invite(SipContext* ctx, const SipEvent* ev, int dnd, int dnd_code);
    void on_reinvite(SipContext* ctx, const SipEvent* ev);
    void on_ringing(SipContext* ctx, const SipEvent* ev);
    void on_answered(SipContext* ctx, const SipEvent* ev);
    void on_request_failure(SipContext* ctx, const SipEvent* ev);
    // A MESSAGE request or a response to ours, handed to the observer; false for other events.
    bool deliver_message(SipContext* ctx, const SipEvent* ev);
    void on_message_new(SipContext* ctx, const SipEvent* ev);

    void notify(const char* path, const std::string& body);
    void flush_notices();
    void notify_caller(const char* path, const osip_message_t* request, int code, bool with_code);
    void notify_ringing(const osip_message_t* response);
    void notify_talk_play(const osip_message_t* request, const osip_message_t* response);
    void notify_result(int result);
    void notify_talk_stop();

    OrvikCallMedia m_engine{m_media};
    CallMedia* m_call = &m_engine;
    time_t (*m_clock)() = &time_now;
    std::string m_user_agent;
    // Direction and the dialog that answered; the ids of the re-offers sent after a 488.
    bool m_outgoing = false;
    int m_answered_did = -1;
    std::vector<int> m_reoffered;
    int m_guard_depth = 0;
    std::atomic<bool> m_busy{false};
    std::atomic<unsigned long> m_calls_begun{0};
    std::vector<std::pair<std::string, std::string>> m_pending;
    Mutex m_notice_lock;
    std::atomic<bool> m_loop_running{false};
    std::atomic<unsigned long> m_passes{0};
    RecursiveMutex m_loop_lock;  // held for each pass of the loop
    SipAgentObserver m_no_observer;
    SipAgentObserver* m_observer = &m_no_observer;
    std::vector<std::function<void()>> m_periodic;
    // Each slot's addresses, 0 for none: nobody sends from 0.0.0.0.
    std::atomic<uint32_t> m_server_addr[kServerSlots][kServerAddrs] = {};
    // The loop's own: each slot's name, and what was last said of its address.
    std::string m_server_host[kServerSlots];
    std::string m_server_told[kServerSlots];
    bool (*m_family)(uint32_t) = nullptr;
    // The far end of the call, by address: its URI's host, and where its INVITE came from (0 none).
    std::atomic<uint32_t> m_far_host{0}, m_far_source{0};
};

extern OrvikSipTalk g_sip_talk;
