// The SIP agent's two registrations: the talk-server account (UDP, while
// /sys/talk/cms_enable is set) and the SIP account (transport of /sys/sip/transport, while
// /sys/sip/enable is set). Building, refreshing, repairing and removing them, the realms
// learned from challenges, the OPTIONS keep-alive, the notices to the user interface, and
// the resolution of the SIP account's server into the stack's DNS cache (address or SRV).
// Names are looked up by the stack's name workers: nothing here waits for DNS, so neither the
// loop nor a "/talk/setid" holds the locks for a look-up.
//
// The account fields other components read (m_talk_id, m_talk_registrar, m_sip_proxy...)
// stay members of OrvikSipTalk; this class keeps them current, writing the talk texts under
// its m_account_lock, since other threads copy them out through its accessors. All of it runs under the
// agent's call lock, so the loop, start() on other threads and the event handler take
// turns; register_sip() is also called with m_reg_lock held.
#pragma once

#include "base/Mutex.h"
#include "sipstack/SipMessage.h"

#include <osipparser2/osip_message.h>

#include <atomic>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class OrvikSipTalk;
namespace orvik::sip {
class SipContext;
struct SipEvent;
}  // namespace orvik::sip

// A replaced SIP-account registration whose un-REGISTER is on its way.
struct unregister_entry {
    int rid;
    long sec;   // when the un-REGISTER went out; 0 until then
    long usec;
    orvik::sip::SipContext* ctx;
};

// The address and port the server saw in the first Via of a response (received, rport).
// 0 with both filled in, -1 when the Via tells nothing usable.
int via_public_address(const osip_message_t* response, int listen_port, std::string* address, int* port);
// Refresh interval that a 2xx asks for through its first Contact's expires; -1 when none.
int learned_interval(const osip_message_t* response);
// Realm of a challenge (Proxy-Authenticate before WWW-Authenticate), without quotes.
std::string challenge_realm(const osip_message_t* response);

// The SIP account's registration; the agent's m_sip_state holds its number for other readers.
enum class SipRegState : int { failed = -1, off = 0, registering = 1, registered = 2 };

class SipRegistrar {
public:
    using SipContext = orvik::sip::SipContext;
    using SipEvent = orvik::sip::SipEvent;

    static constexpr const char* kAllow =
        "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO";
    static constexpr int kKeepAlive = 30;     // s between OPTIONS to each registered server
    static constexpr int kPortToggle = 60;    // s unregistered before the registrar port flips
    static constexpr int kTalkRefresh = 300;  // s between talk REGISTERs
    static constexpr int kTalkExpires = 3600;
    static constexpr int kRepairExpires = 600;
    static constexpr int kUnregisterWaitMs = 1000;

    explicit SipRegistrar(OrvikSipTalk& agent) : m_agent(agent) {}
    SipRegistrar(const SipRegistrar&) = delete;
    SipRegistrar& operator=(const SipRegistrar&) = delete;

    // Both accounts anew with their configured domains; the caller holds m_reg_lock.
    void start();
    // Loop pass: keep-alive, port toggling, refreshes, rebuilds of lost registrations.
    void process();
    // REGISTER answers delivered by a context.
    void on_success(SipContext* ctx, const SipEvent* event);
    void on_failure(SipContext* ctx, const SipEvent* event);

    int register_talk(int take_server);
    int register_sip(int take_realm);
    void update_talk_contact(const osip_message_t* request, const osip_message_t* response);
    void learn_interval(const osip_message_t* response);
    void do_realm(const osip_message_t* response);

    void track_registration(SipContext* ctx, int rid);
    void stamp_unregister(int rid);
    void expire_unregisters();
    // Un-registrations still waiting for their answer, counted under the call lock.
    size_t pending_unregisters();
    void finish_unregister(SipContext* ctx, int rid);

    void keep_alive(const char* uri);
    void notify_register(int registered);
    void notify_account(int index, int registered);

    // The SIP account's server in its context's address cache, as the stack's name workers
    // find it: add 0 looks a name up anew unless this class stored it already (an SRV
    // target's address stays); add 1 looks it up anew, or by its SRV record when
    // /sys/sip/dns_srv is set. Never waits: 1 when the REGISTER is to wait for the SRV answer
    // (kept in m_srv_wait), else 0.
    int do_dns_cache(const char* uri, int add);
    // SRV record of `host` for `transport` (1 TCP, 2 TLS, else UDP) through ctx: 0 once its
    // answer is known (found or not) and applied (m_srv_port, and the target's address cached
    // for `host`); 1 while the stack still looks it up: ask again after the context woke.
    // `unanswered`, when given, tells whether a 0 came from no name server answering.
    int do_srv_lookup(SipContext* ctx, const char* host, int transport, bool* unanswered = nullptr);

    // Context of the SIP account's server (/sys/sip/transport: 1 TCP, 2 TLS, else UDP).
    SipContext* sip_context();

    SipContext* m_sip_ctx = nullptr;
    std::vector<unregister_entry> m_unregisters;

private:
    // The only writer of m_sip_state; m_sip_registered follows it (register_sip() also drops
    // it before the old account's un-REGISTER goes).
    void set_sip_state(SipRegState state);
    void finish(std::vector<unregister_entry>::iterator it, SipContext* ctx);
    void rebuild_uri(orvik::sip::UriPtr& uri, const char* text);
    // One account's REGISTER sent again as it stands (rid: m_talk_rid or m_sip_rid), its
    // refresh time moved to now; false when it could not go and must be rebuilt.
    bool refresh(SipContext& ctx, const std::atomic<int>& rid, time_t& refreshed, time_t now);
    // A challenge's realm into one account's realm field (m_talk_domain or m_sip_realm); false
    // when it is the one there or does not fit (`who` names the step in the message).
    bool take_realm(char* field, size_t size, const std::string& realm, const char* who);
    // Builds and sends the SIP account's REGISTER from the account as it now stands.
    int send_sip_register(bool notify);
    // The REGISTER that waited for its server's SRV answer goes once the answer is known.
    void resume_sip_register();
    // No name server answered the SRV question: the port is not known, so nothing is sent to
    // a guessed one; the account is failed and the loop asks again (m_sip_rid stays -1).
    void srv_unanswered();
    // Records whether this attempt failed; false when it repeats a failure already told.
    bool fails_anew(bool failed);
    // "/ui/sip/register" 0 and the SIP account's "/ui/sip/oversea/register" 0.
    void notify_sip_unregistered();
    // `host` looked up anew into ctx's cache, its address kept there.
    void pin(SipContext* ctx, const std::string& host);
    void remember(SipContext* ctx, const std::string& host);
    bool is_cached(SipContext* ctx, const std::string& host);

    OrvikSipTalk& m_agent;
    time_t m_keepalive = 0;
    // Names this agent stored in a context's cache.
    Mutex m_cached_lock;
    std::set<std::pair<SipContext*, std::string>> m_cached;
    // The last SIP-account attempt could not build its REGISTER, or no name server answered
    // its SRV question: a repeat changes nothing the user interface has not been told.
    bool m_sip_build_failed = false;
    // The SRV look-up the SIP account's REGISTER waits for (ctx null: none). Under m_reg_lock.
    struct SrvWait {
        SipContext* ctx = nullptr;
        std::string host;
        int transport = 0;
    };
    SrvWait m_srv_wait;
    // The last SRV answer do_dns_cache() applied came from no name server answering.
    bool m_srv_unanswered = false;
};
