/*
 * Keeps the agent's two registrations alive: the talk-server account over the UDP context, and the
 * SIP account over the context that its configured transport selects. start() and process() build
 * REGISTERs through register_talk, register_sip and send_sip_register, refresh them on timers,
 * flip the talk port while it stays unregistered, and rebuild whatever the stack refuses to
 * resend. on_success and on_failure consume the stack's answers, learning refresh intervals,
 * public addresses and challenge realms. A replaced SIP registration waits in m_unregisters until
 * its zero-expiry answer arrives or it times out. Server names go into the context's DNS cache,
 * and a pending SRV look-up parks the REGISTER in m_srv_wait until process() resumes it.
 */
#include "daemon/sip/SipRegistrar.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/xml_doc.h"
#include "base/SysConfig.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "daemon/sip/SipText.h"
#include "sipstack/SipContext.h"
#include "sipstack/SipEvent.h"
#include "sipstack/SipMessage.h"

using orvik::sip::SipContext;
using orvik::sip::SipEvent;
using orvik::sip::SipLookup;
using orvik::sip::SipService;

namespace {

// Takes the text only when it fits; a cut host or realm would name something else.
bool copy_whole(char* dst, size_t size, const char* src) {
    // Fails on null, or when src plus its terminator would not fit, and leaves dst untouched: size
    // 8 takes "example" (7 chars) but refuses "examples" instead of cutting it.
    if (!src || strlen(src) >= size) return false;
    memcpy(dst, src, strlen(src) + 1);
    return true;
}

// Drops whatever Allow headers the stack added and sets the single kAllow list, so every REGISTER
// sent here advertises the same methods.
void set_allow(osip_message_t* m) {
    orvik::sip::clear_allows(&m->allows);
    osip_message_set_allow(m, SipRegistrar::kAllow);
}

// True only when an Expires header is present and reads as 0; a REGISTER without the header does
// not count as an un-REGISTER here.
bool has_zero_expires(const osip_message_t* m) {
    std::string v = orvik::sip::header_value(m, "expires");
    return !v.empty() && atoi(v.c_str()) == 0;
}

// Age in ms of a gettimeofday stamp, taken as an absolute value. Example: stamp 10 s 900000 us and
// now 12 s 100000 us give 2000 + (-800) = 1200.
long elapsed_ms(long sec, long usec) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return labs((tv.tv_sec - sec) * 1000L + (tv.tv_usec - usec) / 1000L);
}

}  // namespace

// --- plain helpers ------------------------------------------------------------------------------

int via_public_address(const osip_message_t* response, int listen_port, std::string* address, int* port) {
    *port = listen_port;
    // Both outputs start as listen_port and an empty address, so every early -1 leaves them that
    // way.
    address->clear();
    osip_via_t* via = nullptr;
    if (!response || osip_message_get_via(response, 0, &via) < 0 || !via) return -1;
    const char* proto = via_get_protocol(via);
    // A Via over TCP yields -1, whatever its parameters say.
    if (proto && strcasecmp(proto, "tcp") == 0) return -1;
    // The Via's own port is the first guess; a valued rport below overrides it.
    if (via->port && *via->port) *port = atoi(via->port);
    osip_generic_param_t* rport = nullptr;
    osip_generic_param_t* received = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
    osip_via_param_get_byname(via, const_cast<char*>("received"), &received);
    // Only an rport that carries a value reports a source port; a bare rport was not filled in by
    // the server.
    bool rport_value = rport && rport->gvalue && *rport->gvalue;
    if (rport) {
        *port = rport_value ? atoi(rport->gvalue) : listen_port;
        if (via->host) *address = via->host;
    }
    if (received && received->gvalue) *address = received->gvalue;
    // A valued rport succeeds even with no address. For example, ";rport=40123" without received
    // gives port 40123, an empty address and 0. Otherwise success needs some address.
    if (rport_value) return 0;
    return address->empty() ? -1 : 0;
}

int learned_interval(const osip_message_t* response) {
    osip_contact_t* c = nullptr;
    if (!response || osip_message_get_contact(response, 0, &c) < 0 || !c) return -1;
    auto* p = static_cast<osip_generic_param_t*>(osip_list_get(&c->gen_params, 0));
    // Only the first generic parameter of the first Contact is read, and only when it is named
    // expires.
    if (!p || !p->gname || strcasecmp(p->gname, "expires") != 0 || !p->gvalue) return -1;
    // Half the granted expiry less 30 s, with a floor of 30. For example, expires=3600 gives 1770,
    // and expires=100 gives 20, raised to 30.
    int interval = atoi(p->gvalue) / 2 - 30;
    return interval < 30 ? 30 : interval;
}

std::string challenge_realm(const osip_message_t* response) {
    if (!response) return {};
    const char* realm = nullptr;
    osip_www_authenticate_t* www = nullptr;
    if (osip_message_get_www_authenticate(response, 0, &www) >= 0 && www) realm = osip_www_authenticate_get_realm(www);
    osip_proxy_authenticate_t* proxy = nullptr;
    // Read after WWW-Authenticate, so a Proxy-Authenticate realm, when present, wins.
    if (osip_message_get_proxy_authenticate(response, 0, &proxy) >= 0 && proxy &&
        osip_proxy_authenticate_get_realm(proxy))
        realm = osip_proxy_authenticate_get_realm(proxy);
    if (!realm || !*realm) return {};
    std::string text = realm;
    // Quoted realm: the text up to the next quote, or to the end when it is unclosed, so
    // "\"home\"" gives home.
    if (text[0] == '"') {
        size_t close = text.find('"', 1);
        return text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    // Unquoted realm: everything before any stray quote.
    return text.substr(0, text.find('"'));
}

// --- registrations ------------------------------------------------------------------------------

SipContext* SipRegistrar::sip_context() {
    // Transport 1 selects TCP, 2 selects TLS, and anything else selects UDP. Callers check the
    // result for null.
    int transport = g_sys_config.snapshot()->sip_transport;
    if (transport == 1) return m_agent.m_tcp.get();
    if (transport == 2) return m_agent.m_tls.get();
    return m_agent.m_udp.get();
}

// Other threads compare addresses with these (MsgRouter, OrvikHost): swapped under the
// account lock, the old one freed once nobody can be reading it.
void SipRegistrar::set_sip_state(SipRegState state) {
    m_agent.m_sip_state = static_cast<int>(state);
    // The registered flag is derived from the state, so it is 1 only for SipRegState::registered.
    m_agent.m_sip_registered = state == SipRegState::registered ? 1 : 0;
}

void SipRegistrar::rebuild_uri(orvik::sip::UriPtr& uri, const char* text) {
    // Parsing happens outside the lock; only the pointer swap is guarded. The old URI, now held by
    // fresh, is released after the lock is dropped.
    orvik::sip::UriPtr fresh = parse_uri(text);
    {
        MutexLock lock(m_agent.m_account_lock);
        uri.swap(fresh);
    }
}

void SipRegistrar::start() {
    {
        OrvikSipTalk::CallGuard guard(m_agent);
        // Resets any earlier port toggle, so a restart always tries the talk registrar on 5060
        // first.
        m_agent.m_talk_port = 5060;
    }
    // Both are called with 1, so the configured talk server and SIP realm replace any realm
    // learned from a challenge.
    register_talk(1);
    register_sip(1);
}

int SipRegistrar::register_talk(int take_server) {
    OrvikSipTalk::CallGuard guard(m_agent);
    OrvikSipTalk& a = m_agent;
    SipContext* udp = a.m_udp.get();
    // Unregistered from now on, and the lost clock starts, so process() flips the port if no
    // success arrives within kPortToggle seconds.
    a.m_talk_registered = 0;
    a.m_talk_lost = a.now();
    if (a.m_talk_rid != -1) {
        if (udp) udp->register_remove(a.m_talk_rid);
        a.m_talk_rid = -1;
    }
    a.build_talk_id();
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    copy_text(a.m_talk_passwd, sizeof a.m_talk_passwd, cfg->talk_passwd);
    // With the talk server disabled, nothing is built and m_talk_rid stays -1, so process() never
    // refreshes it.
    if (cfg->talk_cms_enable == 0) return 0;

    {
        MutexLock lock(a.m_account_lock);
        // The registrar URI always carries the current talk port, so a toggle in process() changes
        // where the next REGISTER goes.
        snprintf(a.m_talk_registrar, sizeof a.m_talk_registrar, "sip:%s:%d", cfg->talk_server, a.m_talk_port.load());
        // take_server 0 (from do_realm) keeps the realm just learned in m_talk_domain.
        if (take_server == 1) copy_text(a.m_talk_domain, sizeof a.m_talk_domain, cfg->talk_server);
    }
    rebuild_uri(a.m_talk_registrar_uri, a.m_talk_registrar);
    std::string domain = std::string("sip:") + a.m_talk_domain;
    rebuild_uri(a.m_talk_domain_uri, domain.c_str());
    char ip[INET_ADDRSTRLEN];
    a.local_address(ip, sizeof ip);
    // The Contact names the UDP listening port, because this account registers only through the
    // UDP context.
    snprintf(a.m_talk_contact, sizeof a.m_talk_contact, "<sip:%s@%s:%d>", a.m_talk_id, ip,
             OrvikSipTalk::kPorts[OrvikSipTalk::kUdp]);

    if (udp) {
        std::lock_guard<SipContext> lock(*udp);
        // Each attempt asks for the server's address anew: a look-up that no name server
        // answered a moment ago must not fail it at once once DNS is back.
        in_addr literal{};
        if (inet_pton(AF_INET, cfg->talk_server, &literal) != 1) udp->add_dns_cache(cfg->talk_server, "");
        if (udp->add_authentication_info(a.m_talk_id, a.m_talk_id, a.m_talk_passwd, nullptr, nullptr) != 0)
            printf("%s:%d %s\n", "sip/OrvikSipTalk", 278, "eXosip_add_authentication_info failed!");
        char from[256];
        snprintf(from, sizeof from, "sip:%s@%s", a.m_talk_id, a.m_talk_domain);
        orvik::sip::MessagePtr reg;
        // A negative rid means the stack refused; rid is set back to -1 below, so process() does
        // not refresh and the lost clock keeps running.
        a.m_talk_rid = udp->register_build_initial_register(from, a.m_talk_registrar, nullptr, kTalkExpires, &reg);
        if (a.m_talk_rid >= 0 && reg) {
            // The stack's Route headers give way to a loose Route naming the registrar itself.
            remove_routes(reg.get());
            char route[160];
            snprintf(route, sizeof route, "<%s;lr>", a.m_talk_registrar);
            osip_message_set_route(reg.get(), route);
            set_allow(reg.get());
            udp->register_send_register(a.m_talk_rid, std::move(reg));
        } else {
            a.m_talk_rid = -1;
        }
    }
    // Set even when the build failed, so kTalkRefresh counts from this attempt.
    a.m_talk_refresh = a.now();
    // With the SIP account disabled, the talk account drives "/ui/sip/register"; otherwise only
    // the SIP account's notices do.
    if (cfg->sip_enable == 0) notify_register(0);
    notify_account(0, 0);
    return 0;
}

int SipRegistrar::register_sip(int take_realm) {
    OrvikSipTalk& a = m_agent;
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    const SysConfigValues& c = *cfg;
    OrvikSipTalk::CallGuard guard(m_agent);
    // Starts at 300 s until a 2xx teaches another interval through learn_interval.
    a.m_sip_interval = 300;
    a.m_sip_registered = 0;
    // Drops any pending SRV wait, so an older look-up cannot resume this attempt.
    m_srv_wait = SrvWait{};
    // The old registration gets an expires-0 REGISTER and a timestamp, so expire_unregisters
    // finishes it after kUnregisterWaitMs if no answer comes. Its context's transports are reset
    // before the new one is built.
    if (a.m_sip_rid != -1) {
        if (m_sip_ctx) {
            std::lock_guard<SipContext> lock(*m_sip_ctx);
            orvik::sip::MessagePtr bye;
            if (m_sip_ctx->register_build_register(a.m_sip_rid, 0, &bye) == 0 && bye)
                m_sip_ctx->register_send_register(a.m_sip_rid, std::move(bye));
            stamp_unregister(a.m_sip_rid);
            m_sip_ctx->reset_transports();
        }
        m_sip_ctx = nullptr;
        a.m_sip_rid = -1;
    }
    // Disabling clears the failure memory, so the first failure after the next enable is reported.
    if (c.sip_enable == 0) {
        set_sip_state(SipRegState::off);
        m_sip_build_failed = false;
        return 0;
    }
    set_sip_state(SipRegState::registering);
    // Still the previous proxy text: its name is looked up anew unless this class already cached
    // it.
    do_dns_cache(a.m_sip_proxy, 0);

    // strstr accepts the "sip:" prefix anywhere in the text; without it, the prefix is added.
    std::string proxy = strstr(c.sip_proxy, "sip:") ? c.sip_proxy : std::string("sip:") + c.sip_proxy;
    {
        MutexLock lock(a.m_account_lock);
        copy_text(a.m_sip_user, sizeof a.m_sip_user, c.sip_user);
        copy_text(a.m_sip_passwd, sizeof a.m_sip_passwd, c.sip_passwd);
        copy_text(a.m_sip_proxy, sizeof a.m_sip_proxy, proxy.c_str());
        // take_realm 0 keeps a realm that do_realm learned.
        if (take_realm == 1) copy_text(a.m_sip_realm, sizeof a.m_sip_realm, c.sip_realm);
    }
    rebuild_uri(a.m_sip_proxy_uri, a.m_sip_proxy);
    std::string realm = std::string("sip:") + a.m_sip_realm;
    rebuild_uri(a.m_sip_realm_uri, realm.c_str());

    SipContext* ctx = sip_context();
    // A user containing '@' is a full address and becomes the contact as is; otherwise the contact
    // is user@local-ip:port plus a transport parameter.
    if (strchr(a.m_sip_user, '@')) {
        snprintf(a.m_sip_contact, sizeof a.m_sip_contact, "<sip:%s>", a.m_sip_user);
    } else {
        // The server's requests must reach the context that registered: its port and transport.
        char ip[INET_ADDRSTRLEN];
        a.local_address(ip, sizeof ip);
        const char* param = c.sip_transport == 1 ? ";transport=tcp" : c.sip_transport == 2 ? ";transport=tls" : "";
        int port = ctx ? ctx->port() : OrvikSipTalk::kPorts[OrvikSipTalk::kUdp];
        snprintf(a.m_sip_contact, sizeof a.m_sip_contact, "<sip:%s@%s:%d%s>", a.m_sip_user, ip, port, param);
    }
    // Cleared before the look-up, so only this attempt's answer can set it.
    m_srv_unanswered = false;
    int srv = do_dns_cache(a.m_sip_proxy, 1);
    if (m_srv_unanswered) {
        srv_unanswered();
        return -1;
    }
    // 1 means the stack is still resolving. m_sip_rid stays -1, so each process() pass calls
    // resume_sip_register until the answer is known.
    if (srv == 1) {
        // The Route needs the SRV answer: the REGISTER goes once it is known (process()).
        a.m_sip_refresh = a.now();
        // After a failure already told (the loop asking again) the user interface knows this.
        if (!m_sip_build_failed) notify_sip_unregistered();
        return 0;
    }
    return send_sip_register(true);
}

int SipRegistrar::send_sip_register(bool notify) {
    OrvikSipTalk& a = m_agent;
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    const SysConfigValues& c = *cfg;
    OrvikSipTalk::CallGuard guard(m_agent);
    SipContext* ctx = sip_context();
    bool built = false;
    if (ctx) {
        std::lock_guard<SipContext> lock(*ctx);
        // A configured userid is the authentication name; when it is empty, the user name is used.
        const char* userid = c.sip_userid[0] ? c.sip_userid : a.m_sip_user;
        if (ctx->add_authentication_info(a.m_sip_user, userid, a.m_sip_passwd, nullptr, nullptr) != 0)
            printf("%s:%d %s\n", "sip/OrvikSipTalk", 404, "eXosip_add_authentication_info failed!");
        char from[256];
        // Same '@' rule as the contact: either the full address, or user@realm.
        if (strchr(a.m_sip_user, '@'))
            snprintf(from, sizeof from, "<sip:%s>", a.m_sip_user);
        else
            snprintf(from, sizeof from, "<sip:%s@%s>", a.m_sip_user, a.m_sip_realm);
        // A non-positive configured expiry falls back to 3600 s.
        int expires = c.sip_expires > 0 ? c.sip_expires : 3600;
        orvik::sip::MessagePtr reg;
        int rid = ctx->register_build_initial_register(from, a.m_sip_proxy, nullptr, expires, &reg);
        if (rid >= 0 && reg) {
            a.m_sip_rid = rid;
            remove_routes(reg.get());
            a.set_route(reg.get());
            m_sip_ctx = ctx;
            // Every built registration is tracked, so a later register_sip can stamp and finish
            // its un-REGISTER.
            track_registration(ctx, rid);
            set_allow(reg.get());
            ctx->register_send_register(rid, std::move(reg));
            built = true;
        }
    }
    // A failed build leaves rid -1, so process() calls register_sip again on its next pass.
    if (!built) {
        a.m_sip_rid = -1;
        m_sip_ctx = nullptr;
    }
    // told is true only for a second failure in a row. A success or a first failure still notifies
    // when notify is set, so the loop's repeated failures send one notice.
    bool told = !fails_anew(!built);
    a.m_sip_refresh = a.now();
    if (notify && !told) notify_sip_unregistered();
    return built ? 0 : -1;
}

void SipRegistrar::resume_sip_register() {
    OrvikSipTalk::CallGuard guard(m_agent);
    bool unanswered = false;
    // A 1 (still pending) returns with m_srv_wait kept, so the next pass asks again. Once the
    // answer is known, the wait is cleared before sending, so nothing resumes twice.
    if (do_srv_lookup(m_srv_wait.ctx, m_srv_wait.host.c_str(), m_srv_wait.transport, &unanswered) != 0) return;
    m_srv_wait = SrvWait{};
    if (unanswered)
        srv_unanswered();
    else
        send_sip_register(false);
}

void SipRegistrar::srv_unanswered() {
    OrvikSipTalk& a = m_agent;
    a.m_sip_rid = -1;
    m_sip_ctx = nullptr;
    set_sip_state(SipRegState::failed);
    a.m_sip_refresh = a.now();
    // Told once: the loop's next attempts change nothing the user interface does not know.
    if (fails_anew(true)) notify_sip_unregistered();
}

bool SipRegistrar::fails_anew(bool failed) {
    // Example: failed, then failed again returns true and then false; a success in between makes
    // the next failure return true.
    bool repeat = failed && m_sip_build_failed;
    m_sip_build_failed = failed;
    return !repeat;
}

void SipRegistrar::notify_sip_unregistered() {
    notify_register(0);
    notify_account(1, 0);
}

void SipRegistrar::process() {
    OrvikSipTalk& a = m_agent;
    bool rebuild_sip = false;
    bool rebuild_talk = false;
    {
        OrvikSipTalk::CallGuard guard(a);
        time_t t = a.now();
        // The first pass seeds the clock, so the first OPTIONS goes kKeepAlive seconds after
        // start.
        if (m_keepalive == 0) m_keepalive = t;
        if (labs(static_cast<long>(t - m_keepalive)) >= kKeepAlive) {
            if (a.m_talk_registered == 1) keep_alive(a.m_talk_registrar);
            if (a.m_sip_registered == 1) keep_alive(a.m_sip_proxy);
            m_keepalive = t;
        }
        // While registered, the lost clock follows now. A talk failure that came with a response
        // sets it to 0 (on_failure), which stops toggling until register_talk restarts it.
        if (a.m_talk_registered == 1) {
            a.m_talk_lost = t;
        } else if (a.m_talk_lost != 0 && labs(static_cast<long>(t - a.m_talk_lost)) >= kPortToggle) {
            // Alternates between the two ports every kPortToggle seconds spent unregistered, since
            // register_talk restarts the lost clock.
            a.m_talk_port = a.m_talk_port == 5060 ? 15060 : 5060;
            rebuild_talk = true;
        }
    }
    // Called after the guard's scope ends; register_talk takes the guard itself.
    if (rebuild_talk) register_talk(1);
    rebuild_talk = false;
    {
        OrvikSipTalk::CallGuard guard(a);
        time_t t = a.now();
        // A refresh the stack could not send leads to a full rebuild.
        if (a.m_talk_rid != -1 && labs(static_cast<long>(t - a.m_talk_refresh)) >= kTalkRefresh)
            rebuild_talk = !refresh(*a.m_udp, a.m_talk_rid, a.m_talk_refresh, t);
    }
    if (rebuild_talk) register_talk(1);
    {
        MutexLock reg(a.m_reg_lock);
        // rid -1 means no live registration. A parked SRV wait is resumed, because calling
        // register_sip would discard it.
        if (a.m_sip_rid == -1) {
            if (m_srv_wait.ctx)
                resume_sip_register();
            else
                register_sip(1);
        }
    }
    {
        OrvikSipTalk::CallGuard guard(a);
        time_t t = a.now();
        // m_sip_interval is either the default 300 s or the interval learned from the last 2xx.
        if (a.m_sip_rid != -1 && m_sip_ctx && labs(static_cast<long>(t - a.m_sip_refresh)) >= a.m_sip_interval)
            rebuild_sip = !refresh(*m_sip_ctx, a.m_sip_rid, a.m_sip_refresh, t);
    }
    if (rebuild_sip) {
        MutexLock reg(a.m_reg_lock);
        register_sip(1);
    }
}

void SipRegistrar::on_success(SipContext* ctx, const SipEvent* e) {
    OrvikSipTalk::CallGuard guard(m_agent);
    OrvikSipTalk& a = m_agent;
    const osip_message_t* req = e->request.get();
    // A registration removed from the stack (rebuilt meanwhile) has nothing left to report.
    if (e->rid <= 0) return;
    // The answer to an un-REGISTER of a replaced account is no registration of the new one.
    if (has_zero_expires(req)) {
        for (const unregister_entry& u : m_unregisters)
            if (u.rid == e->rid && e->rid != a.m_sip_rid) {
                finish_unregister(ctx, e->rid);
                return;
            }
    }
    if (a.to_talk_server(req)) {
        printf("%s registration success.\n", a.m_talk_registrar);
        a.m_talk_refresh = a.now();
        // Only the first success compares the Via's public address with the contact and may send a
        // repair REGISTER; later refreshes skip this.
        if (a.m_talk_registered == 0) update_talk_contact(req, e->response.get());
        a.m_talk_registered = 1;
        if (g_sys_config.snapshot()->sip_enable == 0) notify_register(1);
        notify_account(0, 1);
    } else if (a.to_sip_server(req)) {
        printf("%s registration success.\n", a.m_sip_proxy);
        a.m_sip_refresh = a.now();
        learn_interval(e->response.get());
        // Published last: whoever sees the account registered sees its refresh interval too.
        set_sip_state(SipRegState::registered);
        notify_register(1);
        notify_account(1, 1);
    } else if (has_zero_expires(req)) {
        finish_unregister(ctx, e->rid);
    }
}

void SipRegistrar::on_failure(SipContext*, const SipEvent* e) {
    OrvikSipTalk::CallGuard guard(m_agent);
    OrvikSipTalk& a = m_agent;
    const osip_message_t* req = e->request.get();
    if (e->rid <= 0) return;
    bool talk = a.to_talk_server(req);
    if (talk) {
        printf("%s registration failure.\n", a.m_talk_registrar);
        a.m_talk_refresh = a.now();
        a.m_talk_registered = 0;
        if (g_sys_config.snapshot()->sip_enable == 0) notify_register(0);
        notify_account(0, 0);
    } else if (a.to_sip_server(req)) {
        printf("%s registration failure.\n", a.m_sip_proxy);
        set_sip_state(SipRegState::failed);
        a.m_sip_refresh = a.now();
        notify_sip_unregistered();
    }
    // Any failure carrying a challenge may teach a new realm; for the talk account, do_realm then
    // rebuilds the registration.
    do_realm(e->response.get());
    // A talk failure with a real response shows the server is reachable, so the port stays; a
    // failure without a response leaves the lost clock running.
    if (e->response && talk) a.m_talk_lost = 0;
}

void SipRegistrar::update_talk_contact(const osip_message_t* request, const osip_message_t* response) {
    OrvikSipTalk& a = m_agent;
    std::string address;
    int port = 0;
    if (via_public_address(response, OrvikSipTalk::kPorts[OrvikSipTalk::kUdp], &address, &port) != 0) return;
    osip_contact_t* mine = nullptr;
    // The ports are compared only when the contact host already equals the public address, and a
    // missing contact port counts as 5060. For example, with rport 5060 nothing is sent, while
    // rport 40123 sends a repair.
    if (request && osip_message_get_contact(request, 0, &mine) >= 0 && mine && mine->url && mine->url->host &&
        address == mine->url->host) {
        const char* text = mine->url->port && *mine->url->port ? mine->url->port : "5060";
        if (atoi(text) == port) return;
        printf("ports do not match, need to update the register (%s <> %i)\n", text, port);
    }
    SipContext* udp = a.m_udp.get();
    if (!udp) return;
    std::lock_guard<SipContext> lock(*udp);
    orvik::sip::MessagePtr reg;
    // A REGISTER on the existing rid with kRepairExpires, not a new registration.
    if (udp->register_build_register(a.m_talk_rid, kRepairExpires, &reg) != 0 || !reg) {
        printf("Fail to create a contact updated register.\n");
        return;
    }
    osip_contact_t* ct = nullptr;
    // Host and port are rewritten in the outgoing REGISTER, and m_talk_contact follows, so other
    // readers see the public contact.
    if (osip_message_get_contact(reg.get(), 0, &ct) >= 0 && ct && ct->url) {
        char port_text[16];
        snprintf(port_text, sizeof port_text, "%i", port);
        orvik::sip::replace_text(ct->url->host, address.c_str());
        orvik::sip::replace_text(ct->url->port, port_text);
        std::string text = orvik::sip::contact_text(ct);
        if (!text.empty()) copy_text(a.m_talk_contact, sizeof a.m_talk_contact, text.c_str());
    }
    udp->register_send_register(a.m_talk_rid, std::move(reg));
}

void SipRegistrar::learn_interval(const osip_message_t* response) {
    int interval = learned_interval(response);
    // -1 leaves the interval as it was; learned_interval otherwise returns at least 30.
    if (interval > 0) m_agent.m_sip_interval = interval;
}

bool SipRegistrar::refresh(SipContext& ctx, const std::atomic<int>& rid, time_t& refreshed, time_t now) {
    int rc;
    {
        std::lock_guard<SipContext> lock(ctx);
        // A null message asks the stack to resend this registration's REGISTER as it stands.
        rc = ctx.register_send_register(rid, nullptr);
    }
    // Moved even on failure; the caller rebuilds in that case.
    refreshed = now;
    return rc >= 0;
}

bool SipRegistrar::take_realm(char* field, size_t size, const std::string& realm, const char* who) {
    // Compares the text, so an unchanged realm returns false and do_realm does not rebuild.
    if (realm == field) return false;
    bool taken;
    {
        MutexLock lock(m_agent.m_account_lock);
        taken = copy_whole(field, size, realm.c_str());
    }
    if (!taken) printf("OrvikSipTalk::%s: realm too long, ignored\n", who);
    return taken;
}

void SipRegistrar::do_realm(const osip_message_t* response) {
    OrvikSipTalk& a = m_agent;
    std::string realm = challenge_realm(response);
    if (realm.empty()) return;
    if (a.to_talk_server(response)) {
        // A changed talk realm rebuilds at once through register_talk(0), which keeps it. A SIP
        // realm is only stored, for the next REGISTER built.
        if (!take_realm(a.m_talk_domain, sizeof a.m_talk_domain, realm, "do_realm")) return;
        register_talk(0);
        printf("OrvikSipTalk::do_realm: %s\n", a.m_talk_domain);
    } else if (a.to_sip_server(response)) {
        if (!take_realm(a.m_sip_realm, sizeof a.m_sip_realm, realm, "do_realm ex")) return;
        printf("OrvikSipTalk::do_realm ex: %s\n", a.m_sip_realm);
        std::string uri = std::string("sip:") + a.m_sip_realm;
        rebuild_uri(a.m_sip_realm_uri, uri.c_str());
    }
}

// --- pending un-registrations -------------------------------------------------------------------

void SipRegistrar::track_registration(SipContext* ctx, int rid) {
    // A duplicate rid is ignored, so each registration has one entry.
    for (const unregister_entry& u : m_unregisters)
        if (u.rid == rid) return;
    // sec and usec 0 mean the un-REGISTER has not gone out, so expire_unregisters skips the entry.
    m_unregisters.push_back({rid, 0, 0, ctx});
}

void SipRegistrar::stamp_unregister(int rid) {
    for (unregister_entry& u : m_unregisters) {
        if (u.rid != rid) continue;
        timeval tv;
        gettimeofday(&tv, nullptr);
        u.sec = tv.tv_sec;
        u.usec = tv.tv_usec;
    }
}

void SipRegistrar::finish(std::vector<unregister_entry>::iterator it, SipContext* ctx) {
    SipRegState state = static_cast<SipRegState>(m_agent.m_sip_state.load());
    // The account notice goes out only while the SIP account is failed or off; otherwise the new
    // registration's own notices stand.
    if (state == SipRegState::failed || state == SipRegState::off) notify_account(1, 0);
    // With a null ctx the entry is dropped without asking the stack to remove the registration.
    if (ctx) ctx->register_remove(it->rid);
    m_unregisters.erase(it);
}

size_t SipRegistrar::pending_unregisters() {
    OrvikSipTalk::CallGuard guard(m_agent);
    return m_unregisters.size();
}

void SipRegistrar::expire_unregisters() {
    OrvikSipTalk::CallGuard guard(m_agent);
    for (auto it = m_unregisters.begin(); it != m_unregisters.end(); ++it) {
        // Only stamped entries qualify, and at most one is finished per call, because erase
        // invalidates the iterator; the rest wait for later calls.
        if ((it->sec || it->usec) && elapsed_ms(it->sec, it->usec) >= kUnregisterWaitMs) {
            finish(it, it->ctx);
            return;
        }
    }
}

void SipRegistrar::finish_unregister(SipContext* ctx, int rid) {
    for (auto it = m_unregisters.begin(); it != m_unregisters.end(); ++it)
        if (it->rid == rid) {
            finish(it, ctx);
            return;
        }
}

// --- keep-alive and notices ---------------------------------------------------------------------

void SipRegistrar::keep_alive(const char* uri) {
    OrvikSipTalk& a = m_agent;
    // A URI that maps to neither account sends no OPTIONS.
    OrvikSipTalk::CallTarget server = a.read_target(uri);
    std::string from;
    if (server.account == OrvikSipTalk::CallAccount::talk)
        from = std::string("sip:") + a.m_talk_id + "@" + a.m_talk_domain;
    else if (server.account == OrvikSipTalk::CallAccount::sip)
        from = a.sip_account_uri(false);
    else
        return;
    SipContext* ctx = server.ctx;
    std::lock_guard<SipContext> lock(*ctx);
    orvik::sip::MessagePtr options;
    if (ctx->options_build_request(&options, uri, from.c_str(), nullptr) == 0 && options)
        ctx->options_send_request(std::move(options));
}

void SipRegistrar::notify_register(int registered) {
    xml_doc doc;
    doc.set_int("/params/register", registered);
    OrvikSipTalk::CallGuard guard(m_agent);
    m_agent.notify("/ui/sip/register", doc.text());
}

void SipRegistrar::notify_account(int index, int registered) {
    xml_doc doc;
    doc.set_int("/params/index", index);
    doc.set_int("/params/register", registered);
    OrvikSipTalk::CallGuard guard(m_agent);
    m_agent.notify("/ui/sip/oversea/register", doc.text());
}

// --- server resolution --------------------------------------------------------------------------

int SipRegistrar::do_dns_cache(const char* uri, int add) {
    SipContext* ctx = sip_context();
    orvik::sip::UriPtr u = parse_uri(uri);
    std::string host = u && u->host ? u->host : "";
    // Nothing is cached when the URI has no host or there is no context.
    if (host.empty() || !ctx) return 0;
    in_addr literal{};
    // A dotted IPv4 literal needs no look-up; only names go into the cache.
    bool name = inet_pton(AF_INET, host.c_str(), &literal) != 1;
    if (add == 0) {
        // add 0 leaves names this class already stored, so an SRV target's address stays in place.
        if (name && !is_cached(ctx, host)) pin(ctx, host);
        return 0;
    }
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    // With SRV off, the name is looked up anew on every add-1 call.
    if (cfg->sip_dns_srv == 0) {
        if (name) pin(ctx, host);
        return 0;
    }
    int transport = cfg->sip_transport == 1 ? 1 : cfg->sip_transport == 2 ? 2 : 0;
    // 0 means the answer is known, possibly flagged unanswered in m_srv_unanswered; otherwise the
    // question is parked for resume_sip_register.
    if (do_srv_lookup(ctx, host.c_str(), transport, &m_srv_unanswered) == 0) return 0;
    m_srv_wait.ctx = ctx;
    m_srv_wait.host = host;
    m_srv_wait.transport = transport;
    return 1;
}

int SipRegistrar::do_srv_lookup(SipContext* ctx, const char* host, int transport, bool* unanswered) {
    if (unanswered) *unanswered = false;
    if (!ctx || !host || !*host) return 0;
    char name[512];
    // Example: transport 2 and host example.org ask for "_sips._tcp.example.org".
    if (transport == 1)
        snprintf(name, sizeof name, "_sip.%s.%s", "_tcp", host);
    else if (transport == 2)
        snprintf(name, sizeof name, "_sips.%s.%s", "_tcp", host);
    else
        snprintf(name, sizeof name, "_sip.%s.%s", "_udp", host);
    SipService record;
    switch (ctx->lookup_service(name, record)) {
    case SipLookup::unknown:
        return 1;
    case SipLookup::failed:
        // Nothing found: the port and the cache stay as they were.
        printf("Query failed: %s\n", record.error.c_str());
        if (unanswered) *unanswered = record.unanswered;
        return 0;
    case SipLookup::found:
        break;
    }
    printf("Priority: %d, Weight: %d, Port: %d, Host: %s\n", record.priority, record.weight, record.port,
           record.target.c_str());
    // The SRV port is applied even when the record carries no address.
    m_agent.m_srv_port = record.port;
    if (!record.has_address) return 0;
    char ip[INET_ADDRSTRLEN];
    // A target address whose text equals host is not cached.
    if (!inet_ntop(AF_INET, &record.address, ip, sizeof ip) || strcmp(host, ip) == 0) return 0;
    printf("zvq [%s][%d] EXOSIP_OPT_ADD_DNS_CACHE  cache.host = %s, cache.ip = %s\n", "do_srv_lookup", 2235, host, ip);
    if (ctx->add_dns_cache(host, ip) != 0) {
        // A refused entry only costs a look-up later; the daemon goes on.
        printf("OrvikSipTalk::do_dns_cache EXOSIP_OPT_ADD_DNS_CACHE err...\n");
        return 0;
    }
    remember(ctx, host);
    return 0;
}

void SipRegistrar::pin(SipContext* ctx, const std::string& host) {
    // An empty address asks the stack's name workers to look the host up anew; the host is
    // remembered only if the cache accepts it.
    if (ctx->add_dns_cache(host.c_str(), "") == 0) remember(ctx, host);
}

void SipRegistrar::remember(SipContext* ctx, const std::string& host) {
    MutexLock lock(m_cached_lock);
    m_cached.insert(std::make_pair(ctx, host));
}

bool SipRegistrar::is_cached(SipContext* ctx, const std::string& host) {
    MutexLock lock(m_cached_lock);
    return m_cached.count(std::make_pair(ctx, host)) != 0;
}
