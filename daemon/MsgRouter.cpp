/*
 * Receives SIP MESSAGE requests and the responses to its own MESSAGEs, loads the first body as
 * XML, and derives an event path from event_url or from app and event. That path selects a handler
 * from the fixed table the constructor fills. A request must pass the kSenders check before its
 * handler runs, and is then answered with resultCode 200, or 480 on any failure. A response runs
 * the same handler with is_response set to 1. Paths starting with kSpecial skip the table and are
 * relayed to the user interface over omsg. The class also composes outgoing unlock and host2id
 * events.
 */
#include "daemon/MsgRouter.h"

#include <arpa/inet.h>
#include <osipparser2/osip_parser.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/Mutex.h"
#include "base/omsg.h"
#include "base/xml_doc.h"
#include "daemon/Globals.h"
#include "sipstack/SipContext.h"
#include "sipstack/SipEvent.h"
#include "sipstack/SipMessage.h"

namespace ev = orvik::sip;

namespace {

// The size includes the terminator.
constexpr int kUrlSize = 64;  // a discovered URL holds at most 63 characters
// url_0 through url_8 are examined: the first usable one becomes the primary, and at most 8 more
// are kept.
constexpr int kCentreUrls = 9;

// The body is copied by its recorded length. Without a body the result is an empty string.
std::string first_body(const osip_message_t* m) {
    osip_body_t* b = nullptr;
    if (!m || osip_message_get_body(const_cast<osip_message_t*>(m), 0, &b) < 0 || !b || !b->body) return {};
    return std::string(b->body, b->length);
}

// This is kept separate from first_body so that a present but empty body still counts as given and
// gets loaded.
bool has_body(const osip_message_t* m) {
    osip_body_t* b = nullptr;
    return m && osip_message_get_body(const_cast<osip_message_t*>(m), 0, &b) >= 0 && b && b->body;
}

// Whether a request to path with body text fits one omsg datagram.
bool fits_omsg(const char* path, const char* text) {
    // The sizeof of the literal counts the request line's fixed text plus its terminator, 18
    // bytes. Example: a 14-character path and a 100-character body need 132 bytes, which must stay
    // below OMSG_BUFFER_SIZE.
    return strlen(path) + strlen(text) + sizeof("POST  MSG/1.0\r\n\r\n") < size_t(OMSG_BUFFER_SIZE);
}

// Passes a request on to the user interface, printed anew; the reply is not read. A body
// that one datagram cannot carry is refused rather than cut.
int forward(const char* path, xml_doc& body, int is_response) {
    // Responses are not relayed; they count as handled.
    if (is_response) return 0;
    const char* text = body.text();
    // A -1 here makes on_message answer 480.
    if (!fits_omsg(path, text)) return -1;
    omsg client;
    client.request(path, text);
    return 0;
}

// Copies a reply of the user interface into the answer buffer; -1 when it does not fit.
int take_ui_reply(const char* text, char* reply) {
    // With no UI reply body, reply stays empty and the call succeeds.
    if (!text) return 0;
    size_t len = strlen(text);
    // kReplySize includes the terminator, so at most kReplySize-1 characters fit.
    if (len >= size_t(MsgRouter::kReplySize)) return -1;
    memcpy(reply, text, len + 1);
    return 0;
}

// A request goes to the heart_beat hook along with the transport source in m_source; with no hook
// the request is answered 480. A response is only logged when its resultCode is not 200.
int app_slave_heartbeat(const char* peer, xml_doc& body, char* reply, int is_response) {
    const SlaveHooks& hooks = g_msg_router.m_slave_hooks;
    if (!is_response)
        return hooks.heart_beat ? hooks.heart_beat(peer, g_msg_router.m_source, body, reply) : -1;
    int code = body.get_int("/params/resultCode", 0);
    if (code != 200) {
        fprintf(stderr, "app_slave_heartbeat ack(%d) err!\n", code);
        return 0;
    }
    // Another unit's answer neither keeps our link nor tells the user about its family.
    if (!hooks.heartbeat_answered || !hooks.heartbeat_answered(peer)) return 0;
    const char* text = body.text();
    // A body too large for one datagram is dropped without error.
    if (fits_omsg("/ui/slave/device", text)) {
        omsg client;
        client.request("/ui/slave/device", text);
    }
    return 0;
}

// Only requests are handled; the register_slave hook decides, and a missing hook gives -1.
int app_slave_register(const char* peer, xml_doc& body, char* reply, int is_response) {
    if (is_response) return 0;
    const SlaveHooks& hooks = g_msg_router.m_slave_hooks;
    return hooks.register_slave ? hooks.register_slave(peer, g_msg_router.m_source, body, reply) : -1;
}

// Defines a handler that relays requests unchanged to the given UI path and ignores the peer and
// the reply buffer.
#define FORWARD_ROUTE(name, ui_path)                                     \
    int name(const char*, xml_doc& body, char*, int is_response) {       \
        return forward(ui_path, body, is_response);                      \
    }

FORWARD_ROUTE(app_slave_smart_conf, "/ui/smart/conf")
FORWARD_ROUTE(app_slave_smart_data, "/ui/smart/data")
FORWARD_ROUTE(app_slave_smart_control, "/ui/smart/control")
FORWARD_ROUTE(app_slave_security, "/ui/security/conf")
FORWARD_ROUTE(app_slave_mcu_io, "/ui/security/io")
FORWARD_ROUTE(app_talk_host2id, "/ui/talk/host2id")
FORWARD_ROUTE(app_talk_unlock, "/ui/r290/unlock")
FORWARD_ROUTE(app_elev_appoint, "/ui/r290/elev/appoint")
FORWARD_ROUTE(app_elev_permit, "/ui/r290/elev/permit")
FORWARD_ROUTE(app_elev_data, "/ui/smart/elev/data")
FORWARD_ROUTE(app_msg_access_card, "/ui/center/card")
FORWARD_ROUTE(app_msg_push_text, "/ui/center/text")
#undef FORWARD_ROUTE

int app_talk_vi_switch(const char*, xml_doc& body, char*, int is_response) {
    // A request without /params/mode switches to mode 0.
    if (!is_response) g_msg_router.agent().switch_video(body.get_int("/params/mode", 0));
    return 0;
}

// The UI's reply body becomes the body of the SIP answer.
int app_lock_sensor(const char*, xml_doc&, char* reply, int is_response) {
    if (is_response) return 0;
    omsg client;
    client.request("/ui/r290/lock/sensor", nullptr);
    return take_ui_reply(client.body, reply);
}

int app_elev_join(const char* peer, xml_doc& body, char*, int is_response) {
    if (is_response) return 0;
    // The sender's URI overwrites any /params/url in the body, so the UI learns who joined.
    body.set_text("/params/url", peer);
    return forward("/ui/r290/elev/join", body, 0);
}

int app_msg_talk_query(const char*, xml_doc& body, char*, int is_response) {
    // Only answers to our own query carry addresses; incoming requests are ignored.
    if (!is_response) return 0;
    // A variant unit accepts only answers marked with its own variant.
    if (g_brimol && body.get_int("/params/brimol", 0) == 0) return 0;
    if (g_nalvo && body.get_int("/params/nalvo", 0) == 0) return 0;
    char primary[kUrlSize] = {};
    {
        MutexLock lock(g_forward_lock);
        // The first accepted answer wins: later ones are ignored once found is set. count is reset
        // so that a refill starts from zero.
        if (g_forward_urls.found) return 0;
        g_forward_urls.count = 0;
        for (int n = 0; n < kCentreUrls; ++n) {
            char path[32];
            snprintf(path, sizeof path, "/params/url_%d", n);
            const char* url = body.get_text(path);
            // A URL that does not fit would be called cut: it is left out.
            if (!url || strlen(url) >= size_t(kUrlSize)) continue;
            // Example: url_0 missing, url_1 "sip:a@h", url_2 "sip:b@h" leaves primary "sip:a@h",
            // slave_urls[0] "sip:b@h" and count 1.
            if (!primary[0]) {
                snprintf(primary, sizeof primary, "%s", url);
            } else if (g_forward_urls.count < 8) {
                snprintf(g_forward_urls.slave_urls[g_forward_urls.count], kUrlSize, "%s", url);
                ++g_forward_urls.count;
            }
        }
        // With no usable URL, found stays unset, so a later answer can still fill the list.
        if (!primary[0]) return 0;
        g_forward_urls.found = 1;
        snprintf(g_forward_urls.url, sizeof g_forward_urls.url, "%s", primary);
    }
    // The UI notice is sent after the lock is released.
    xml_doc notice;
    notice.set_text("/params/url", primary);
    omsg client;
    client.request("/ui/sip/query", notice.text());
    return 0;
}

// Who may send an event; the first entry whose path (or prefix) matches decides.
enum class Sender { anyone, call_peer, family, talk_server };
struct SenderRule {
    const char* path;
    bool prefix;
    Sender who;
};
// Order matters: the exact /slave/heartbeat and /slave/register entries must come before the
// "/slave/" prefix, or the family rule would catch them.
constexpr SenderRule kSenders[] = {
    {"/talk/unlock", false, Sender::call_peer},
    {"/talk/vi/switch", false, Sender::call_peer},
    // Both check their sender themselves; a registering unit is not in the family yet.
    {"/slave/heartbeat", false, Sender::anyone},
    {"/slave/register", false, Sender::anyone},
    {"/slave/", true, Sender::family},
    // The message centre runs on the talk server's host, on ports of its own.
    {"/msg/", true, Sender::talk_server},
};

Sender sender_of(const char* path) {
    for (const SenderRule& r : kSenders)
        if (r.prefix ? strncmp(path, r.path, strlen(r.path)) == 0 : strcmp(path, r.path) == 0) return r.who;
    // Paths that match no rule, such as /talk/host2id, /elev/join or /lock/sensor, are open to any
    // sender.
    return Sender::anyone;
}

// The identity fields every event this unit sends about itself carries.
void set_host(SipAgent& a, xml_doc& doc, const char* to) {
    // A target that is the SIP server gets the SIP user name; any other target gets the talk id.
    const std::string host = a.is_sip_server(to) ? a.sip_user() : a.talk_id();
    doc.set_text("/params/host", host.c_str());
}

}  // namespace

// add_handler silently drops a route once the table is full or the path is too long, so every
// route here must fit kMaxRoutes and kPathSize.
MsgRouter::MsgRouter(SipAgent& agent) : m_agent(agent) {
    add_handler("/slave/heartbeat", app_slave_heartbeat);
    add_handler("/slave/register", app_slave_register);
    add_handler("/slave/smart_conf", app_slave_smart_conf);
    add_handler("/slave/smart_data", app_slave_smart_data);
    add_handler("/slave/smart_control", app_slave_smart_control);
    add_handler("/slave/security", app_slave_security);
    add_handler("/slave/mcu_io", app_slave_mcu_io);
    add_handler("/talk/host2id", app_talk_host2id);
    add_handler("/talk/unlock", app_talk_unlock);
    add_handler("/talk/vi/switch", app_talk_vi_switch);
    add_handler("/lock/sensor", app_lock_sensor);
    add_handler("/elev/appoint", app_elev_appoint);
    add_handler("/elev/permit", app_elev_permit);
    add_handler("/elev/join", app_elev_join);
    add_handler("/elev/data", app_elev_data);
    add_handler("/msg/access/card", app_msg_access_card);
    add_handler("/msg/push/text", app_msg_push_text);
    add_handler("/msg/talk/query", app_msg_talk_query);
}

MsgRouter::~MsgRouter() = default;

void MsgRouter::add_handler(const char* path, app_handler handler) {
    // Rejected routes leave no trace; find then returns nullptr for that path.
    if (m_count >= kMaxRoutes || !path || strlen(path) >= size_t(kPathSize)) return;
    snprintf(m_routes[m_count].path, kPathSize, "%s", path);
    m_routes[m_count].handler = handler;
    ++m_count;
}

app_handler MsgRouter::find(const char* path) const {
    // Matching is an exact, linear comparison. A null or empty path finds nothing, and on_message
    // still answers such a request with 200.
    if (!path || !*path) return nullptr;
    for (int i = 0; i < m_count; ++i)
        if (strcmp(m_routes[i].path, path) == 0) return m_routes[i].handler;
    return nullptr;
}

int MsgRouter::event_path(const xml_doc& doc, char* out, size_t size) {
    out[0] = 0;
    const char* url = doc.get_text("/params/event_url");
    const char* app = doc.get_text("/params/app");
    const char* event = doc.get_text("/params/event");
    int n;
    // event_url takes precedence. Example: with no event_url, app "talk" and event "unlock" give
    // "/talk/unlock".
    if (url)
        n = snprintf(out, size, "%s", url);
    else if (app && event)
        n = snprintf(out, size, "/%s/%s", app, event);
    else
        return -1;
    // A cut path could select a route its sender never named.
    if (n < 0 || size_t(n) >= size) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

int MsgRouter::peer_uri_text(const osip_uri_t* u, char* out, size_t size) {
    out[0] = 0;
    if (!u) return -1;
    const char* scheme = u->scheme ? u->scheme : "sip";
    const char* user = u->username ? u->username : "";
    const char* host = u->host ? u->host : "";
    int n;
    if (u->port && *u->port)
        n = snprintf(out, size, "%s:%s@%s:%s", scheme, user, host, u->port);
    else
        n = snprintf(out, size, "%s:%s@%s", scheme, user, host);
    if (n < 0 || size_t(n) >= size) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

int MsgRouter::source_uri_text(const sockaddr_in& from, char* out, size_t size) {
    out[0] = 0;
    char ip[INET_ADDRSTRLEN];
    // Only IPv4 sources are rendered; anything else returns -1, and the caller then falls back to
    // the Via header.
    if (from.sin_family != AF_INET || !inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip)) return -1;
    snprintf(out, size, "sip:src@%s:%u", ip, unsigned(ntohs(from.sin_port)));
    return 0;
}

int MsgRouter::source_uri_text(const osip_message_t* req, char* out, size_t size) {
    out[0] = 0;
    osip_via_t* via = req ? static_cast<osip_via_t*>(osip_list_get(&req->vias, 0)) : nullptr;
    if (!via || !via->host) return -1;
    osip_generic_param_t* received = nullptr;
    osip_generic_param_t* rport = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("received"), &received);
    osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
    const char* host = received && received->gvalue ? received->gvalue : via->host;
    const char* port = rport && rport->gvalue && *rport->gvalue ? rport->gvalue
                       : via->port && *via->port                ? via->port
                                                                : "5060";
    int n = snprintf(out, size, "sip:src@%s:%s", host, port);
    if (n < 0 || size_t(n) >= size) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

bool MsgRouter::sender_entitled(const char* path, const char* peer_uri, const char* source) {
    // peer_uri is taken from the From header, which the sender states itself; source is where the
    // packet actually came from.
    switch (sender_of(path)) {
    case Sender::anyone:
        return true;
    case Sender::call_peer:
        return m_agent.from_call_peer(peer_uri, source);
    case Sender::family:
        // Without a from_family hook, family events are refused.
        return m_slave_hooks.from_family && m_slave_hooks.from_family(peer_uri, source) != 0;
    case Sender::talk_server:
        return m_agent.from_talk_server(source);
    }
    return false;
}

void MsgRouter::build_answer(const char* reply, const xml_doc& request, const char* path, int status, xml_doc& out) {
    // The handler's reply text is the base document, or an empty one when the reply is empty. A
    // request that named its event only by app and event gets both echoed back, so the sender can
    // match the answer.
    out.load(reply && *reply ? reply : nullptr);
    const char* app = request.get_text("/params/app");
    const char* event = request.get_text("/params/event");
    if (!request.get_text("/params/event_url") && app && event) {
        out.set_text("/params/app", app);
        out.set_text("/params/event", event);
    }
    out.set_text("/params/event_url", path);
    out.set_int("/params/resultCode", status);
}

void MsgRouter::on_message(SipContext* ctx, const SipEvent* e) {
    if (!ctx || !e || !e->request) return;
    const osip_message_t* req = e->request.get();
    // Zeroed so that a handler that writes nothing leaves an empty reply.
    char reply[kReplySize] = {};
    xml_doc request;
    char peer[kPathSize];
    peer_uri_text(req->from ? req->from->url : nullptr, peer, sizeof peer);
    // Where the datagram or connection came from; the Via only for an event without it.
    if (source_uri_text(e->source, m_source, sizeof m_source) != 0) source_uri_text(req, m_source, sizeof m_source);
    bool body_given = has_body(req);
    std::string body = first_body(req);
    if (body_given) request.load(body.c_str());
    char path[kPathSize];
    // On failure path is left empty, so no handler is found.
    event_path(request, path, sizeof path);

    int outcome = 0;
    // Special events bypass the route table and the sender check; they succeed only if the UI
    // answers 200 and its reply fits.
    if (strncmp(path, kSpecial, strlen(kSpecial)) == 0) {
        if (body_given) {
            omsg client;
            if (!fits_omsg("/ui/msg/special/req", body.c_str()) ||
                client.request("/ui/msg/special/req", body.c_str()) != 200)
                outcome = -1;
            else
                outcome = take_ui_reply(client.body, reply);
        }
    } else if (app_handler h = find(path)) {
        if (sender_entitled(path, peer, m_source)) {
            outcome = h(peer, request, reply, 0);
        } else {
            fprintf(stderr, "MsgRouter: %s from %s (%s) refused\n", path, peer, m_source);
            outcome = -1;
        }
    }
    // Any nonzero outcome, whether a refusal, an oversize body or a handler error, becomes 480.
    int status = outcome == 0 ? 200 : 480;

    xml_doc answer;
    build_answer(reply, request, path, status, answer);
    std::string text = answer.text();
    // The SipContext is locked only while the answer is built and sent; all XML work happens
    // before the lock.
    std::lock_guard<SipContext> lock(*ctx);
    orvik::sip::MessagePtr out;
    // If the answer cannot be built, nothing is sent for this transaction.
    if (ctx->message_build_answer(e->tid, status, &out) != 0 || !out) return;
    if (!text.empty()) orvik::sip::set_body(out.get(), "text/xml", text.c_str(), text.size());
    ctx->message_send_answer(e->tid, status, std::move(out));
}

void MsgRouter::on_response(SipContext* ctx, const SipEvent* e) {
    (void)ctx;
    if (!e || !e->response) return;
    const osip_message_t* res = e->response.get();
    // Only final or provisional responses to MESSAGE are routed; the peer is read from To, since
    // the request was ours.
    if (res->status_code == 0 || !res->cseq || !res->cseq->method || strcmp(res->cseq->method, "MESSAGE") != 0)
        return;
    char peer[kPathSize];
    peer_uri_text(res->to ? res->to->url : nullptr, peer, sizeof peer);
    xml_doc doc;
    bool body_given = has_body(res);
    std::string body = first_body(res);
    if (body_given) doc.load(body.c_str());
    char path[kPathSize];
    event_path(doc, path, sizeof path);
    // The SIP status overwrites any resultCode in the body; app_slave_heartbeat relies on it being
    // 200.
    doc.set_int("/params/resultCode", res->status_code);
    if (strncmp(path, kSpecial, strlen(kSpecial)) == 0) {
        if (body_given && fits_omsg("/ui/msg/special/ack", body.c_str())) {
            omsg client;
            client.request("/ui/msg/special/ack", body.c_str());
        }
        return;
    }
    if (app_handler h = find(path)) {
        // Replies from response handlers are never sent, so they get a scratch buffer.
        char scratch[kReplySize] = {};
        h(peer, doc, scratch, 1);
    }
}

void MsgRouter::send_message(const char* to, const char* body) { m_agent.send_message(to, body); }

void MsgRouter::unlock(int index) {
    // The target is the current call's remote party; with no call, nothing is sent.
    const std::string remote = m_agent.remote_uri();
    const char* to = remote.c_str();
    if (!to[0]) return;
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    const SysConfigValues& c = *cfg;
    xml_doc doc;
    doc.set_text("/params/app", "talk");
    doc.set_text("/params/event", "unlock");
    doc.set_text("/params/event_url", "/talk/unlock");
    set_host(m_agent, doc, to);
    doc.set_int("/params/build", c.talk_building);
    doc.set_int("/params/unit", c.talk_unit);
    doc.set_int("/params/floor", c.talk_floor);
    doc.set_int("/params/family", c.talk_family);
    doc.set_int("/params/index", index);
    send_message(to, doc.text());
}

void MsgRouter::host2id(const char* to) {
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    const SysConfigValues& c = *cfg;
    // Disabled when sip_host2id is 0.
    if (c.sip_host2id == 0 || !to) return;
    xml_doc doc;
    doc.set_text("/params/app", "talk");
    doc.set_text("/params/event", "host2id");
    doc.set_text("/params/event_url", "/talk/host2id");
    set_host(m_agent, doc, to);
    int building = c.talk_building, unit = c.talk_unit, floor = c.talk_floor, family = c.talk_family;
    // Panel mode 0 keeps building and unit. Example: panel_mode 1 with panel_index 3 sends
    // building 0, unit 0, floor 99, family 3.
    if (g_panel && c.panel_mode == 0) {
        floor = 99;
        family = c.panel_index;
    } else if (g_panel && c.panel_mode == 1) {
        building = 0;
        unit = 0;
        floor = 99;
        family = c.panel_index;
    }
    doc.set_int("/params/building", building);
    doc.set_int("/params/unit", unit);
    doc.set_int("/params/floor", floor);
    doc.set_int("/params/family", family);
    send_message(to, doc.text());
}
