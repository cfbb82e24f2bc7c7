#include "sipstack/SipContext.h"

#include "sipstack/SipDigest.h"
#include "sipstack/SipSdp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace orvik::sip {

namespace {

constexpr int64_t T1 = 500;
constexpr int64_t T2 = 4000;
constexpr int64_t transaction_timeout = 64 * T1;
constexpr size_t max_transactions = 4096;
// How long an outgoing INVITE waits for its final answer after each provisional response.
constexpr int64_t ringing_timeout = 180000;
// A finished client transaction stays this long so a challenge can still be answered.
constexpr int64_t linger = 5000;
constexpr const char* allowed_methods =
    "INVITE, ACK, CANCEL, OPTIONS, BYE, MESSAGE, INFO, NOTIFY";

std::once_flag parser_once;

// Notes about peers' mistakes: shown only at a raised trace level.
void debug(const std::string& text) {
    osip_trace(__FILE__, __LINE__, OSIP_INFO2, nullptr, "%s\n", text.c_str());
}

const char* reason_of(int status) {
    switch (status) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    default: break;
    }
    if (status < 200) return "Session Progress";
    if (status < 300) return "OK";
    if (status < 400) return "Redirection";
    if (status < 500) return "Request Failure";
    if (status < 600) return "Server Failure";
    return "Global Failure";
}

std::string wire_of(osip_message_t* m) {
    m->message_property = 2;
    char* text = nullptr;
    size_t len = 0;
    if (osip_message_to_str(m, &text, &len) != 0 || !text) return {};
    std::string out(text, len);
    osip_free(text);
    return out;
}

const char* top_branch(const osip_message_t* m) {
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
    if (!via) return nullptr;
    osip_generic_param_t* b = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("branch"), &b);
    return b && b->gvalue ? b->gvalue : nullptr;
}

std::string tag_of(osip_from_t* h) {
    if (!h) return {};
    osip_generic_param_t* t = nullptr;
    osip_generic_param_get_byname(&h->gen_params, const_cast<char*>("tag"), &t);
    return t && t->gvalue ? t->gvalue : "";
}

void set_param(osip_list_t* params, const char* name, const std::string& value) {
    osip_generic_param_t* p = nullptr;
    osip_generic_param_get_byname(params, const_cast<char*>(name), &p);
    if (p) {
        osip_free(p->gvalue);
        p->gvalue = osip_strdup(value.c_str());
    } else {
        osip_generic_param_add(params, osip_strdup(name), osip_strdup(value.c_str()));
    }
}

void set_cseq_number(osip_message_t* m, unsigned number) {
    char n[16];
    snprintf(n, sizeof n, "%u", number);
    osip_free(m->cseq->number);
    m->cseq->number = osip_strdup(n);
}

unsigned cseq_number(const osip_message_t* m) {
    return m->cseq && m->cseq->number ? static_cast<unsigned>(strtoul(m->cseq->number, nullptr, 10)) : 0;
}

template <typename T>
void clear_list(osip_list_t* list, void (*free_fn)(T*)) {
    while (!osip_list_eol(list, 0)) {
        T* item = static_cast<T*>(osip_list_get(list, 0));
        osip_list_remove(list, 0);
        free_fn(item);
    }
}

std::string uri_text(const osip_uri_t* uri) {
    char* s = nullptr;
    if (!uri || osip_uri_to_str(uri, &s) != 0 || !s) return {};
    std::string out(s);
    osip_free(s);
    return out;
}

// Into the parsed lists, so the next challenge can see which nonce was answered.
void set_authorization(osip_message_t* m, const SipDigest& digest, const std::string& value) {
    if (digest.proxy()) osip_message_set_proxy_authorization(m, value.c_str());
    else osip_message_set_authorization(m, value.c_str());
}

osip_message_t* clone_of(const osip_message_t* m) {
    osip_message_t* c = nullptr;
    if (m) osip_message_clone(m, &c);
    return c;
}

}  // namespace

struct SipContext::Transaction {
    int tid = 0;
    bool server = false;
    bool invite = false;
    std::string method;
    std::string branch;
    osip_message_t* request = nullptr;
    osip_message_t* response = nullptr;  // last received (client) or sent (server)
    std::string wire;                    // request (client) or last response (server) on the wire
    sockaddr_in dest{};
    std::string host;
    int conn = 0;
    int cid = 0, did = 0, rid = 0;
    bool has_provisional = false;
    bool completed = false;  // final response received or sent
    bool acked = false;      // ACK of a non-2xx final received (server) or sent (client)
    bool retried = false;    // credentials or redirect already tried
    bool timed_out = false;
    std::string auth_nonce;  // nonce the request answered
    std::string ack_wire;    // client INVITE: ACK of a non-2xx final
    Clock next = 0, interval = T1, deadline = 0, expire = 0;
    ~Transaction() {
        if (request) osip_message_free(request);
        if (response) osip_message_free(response);
    }
};

struct SipContext::Dialog {
    int did = 0, cid = 0;
    bool uac = false;
    bool confirmed = false;
    bool ended = false;
    std::string call_id, local_tag, remote_tag;
    osip_from_t* local = nullptr;   // our side, with tag
    osip_to_t* remote = nullptr;    // peer side, with tag
    std::string remote_target;
    std::vector<std::string> routes;
    unsigned local_cseq = 1;
    unsigned invite_cseq = 0;  // CSeq of the INVITE the current 2xx answers
    int conn = 0;
    std::string host;
    // UAS: 2xx resent until ACK
    std::string ok_wire;
    sockaddr_in ok_dest{};
    Clock ok_next = 0, ok_interval = T1, ok_deadline = 0;
    bool waiting_ack = false;
    // UAC: ACK resent for each retransmitted 2xx
    std::string ack_wire;
    sockaddr_in ack_dest{};
    bool bye_after_ack = false;
    ~Dialog() {
        if (local) osip_from_free(local);
        if (remote) osip_to_free(remote);
    }
};

struct SipContext::Call {
    int cid = 0;
    bool outgoing = false;
    int invite_tid = 0;
    std::string call_id;
    unsigned cseq = 20;
    bool cancel_pending = false;
    bool cancelled = false;
    Clock release_at = 0;  // 0: alive
};

struct SipContext::Registration {
    int rid = 0;
    osip_message_t* last = nullptr;
    int expires = 3600;
    SipDigest challenge;
    unsigned nc = 0;
    ~Registration() {
        if (last) osip_message_free(last);
    }
};

SipContext::Clock SipContext::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SipContext::init_library() {
    std::call_once(parser_once, [] {
        parser_init();
        // The daemon ends with exit() while its SIP loop may still run: the TLS library must
        // not free its state under that loop from an exit handler.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    });
}

SipContext::SipContext() { init_library(); }

SipContext::~SipContext() = default;

void SipContext::set_trace_level(int level) {
    init_library();
    if (level < 0) level = 0;
    if (level > END_TRACE_LEVEL) level = END_TRACE_LEVEL;
    osip_trace_initialize(static_cast<osip_trace_level_t>(level), nullptr);
}

void SipContext::set_tls_options(const SipTlsOptions& options) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    tls_ = options;
    if (transport_) transport_->set_tls_options(options);
}

int SipContext::listen(SipProtocol protocol, const char* address, int port) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (transport_) return -1;
    auto t = std::make_unique<SipTransport>(protocol);
    if (protocol == SipProtocol::tls) t->set_tls_options(tls_);
    if (t->listen(address, port) < 0) return -1;
    protocol_ = protocol;
    listen_address_ = address && *address ? address : "0.0.0.0";
    transport_ = std::move(t);
    return 0;
}

int SipContext::port() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return transport_ ? transport_->port() : -1;
}

void SipContext::set_user_agent(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    user_agent_ = text;
}

void SipContext::reset_transports() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (transport_) transport_->reset_connections();
}

unsigned long SipContext::dropped() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return dropped_ + (transport_ ? transport_->dropped() : 0);
}

size_t SipContext::call_count() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return calls_.size();
}

size_t SipContext::transaction_count() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return txs_.size();
}

size_t SipContext::connection_count() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return transport_ ? transport_->connection_count() : 0;
}

std::string SipContext::random_token(size_t bytes) {
    unsigned char raw[32];
    if (bytes > sizeof raw) bytes = sizeof raw;
    RAND_bytes(raw, static_cast<int>(bytes));
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        out += hex[raw[i] >> 4];
        out += hex[raw[i] & 15];
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Addresses

int SipContext::resolve(const char* host, int port, sockaddr_in& out) {
    if (!host || !*host) return -1;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &out.sin_addr) == 1) return 0;
    auto it = dns_.find(host);
    if (it != dns_.end() && inet_pton(AF_INET, it->second.c_str(), &out.sin_addr) == 1) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -1;
    out.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

int SipContext::add_dns_cache(const char* host, const char* ip) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!host || !*host) return -1;
    if (ip && *ip) {
        in_addr a;
        if (inet_pton(AF_INET, ip, &a) != 1) return -1;
        dns_[host] = ip;
        return 0;
    }
    if (dns_.count(host)) return 0;
    sockaddr_in sa;
    if (resolve(host, 0, sa) < 0) return -1;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    dns_[host] = text;
    return 0;
}

std::string SipContext::local_ip_for(const sockaddr_in& dest) {
    if (listen_address_ != "0.0.0.0" && !listen_address_.empty()) return listen_address_;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::string out = "127.0.0.1";
    if (fd < 0) return out;
    sockaddr_in d = dest;
    if (d.sin_port == 0) d.sin_port = htons(5060);
    if (connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0) {
        sockaddr_in me{};
        socklen_t len = sizeof me;
        char text[INET_ADDRSTRLEN];
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 && me.sin_addr.s_addr &&
            inet_ntop(AF_INET, &me.sin_addr, text, sizeof text))
            out = text;
    }
    close(fd);
    return out;
}

std::string SipContext::local_ip_guess(const char* host) {
    sockaddr_in d;
    if (host && resolve(host, 5060, d) == 0) return local_ip_for(d);
    if (listen_address_ != "0.0.0.0" && !listen_address_.empty()) return listen_address_;
    return "127.0.0.1";
}

int SipContext::request_destination(const osip_message_t* req, sockaddr_in& dest,
                                    std::string& host) {
    const osip_uri_t* uri = req->req_uri;
    osip_route_t* route = static_cast<osip_route_t*>(osip_list_get(&req->routes, 0));
    if (route && route->url) {
        osip_uri_param_t* lr = nullptr;
        osip_uri_uparam_get_byname(route->url, const_cast<char*>("lr"), &lr);
        if (lr) uri = route->url;
    }
    if (!uri || !uri->host) return -1;
    int port = protocol_ == SipProtocol::tls ? 5061 : 5060;
    if (uri->port && *uri->port) port = atoi(uri->port);
    if (port <= 0 || port > 65535) return -1;
    host = uri->host;
    return resolve(uri->host, port, dest);
}

int SipContext::response_destination(const osip_message_t* res, sockaddr_in& dest,
                                     std::string& host) {
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&res->vias, 0));
    if (!via || !via->host) return -1;
    osip_generic_param_t* received = nullptr;
    osip_generic_param_t* rport = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("received"), &received);
    osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
    host = received && received->gvalue ? received->gvalue : via->host;
    int port = 5060;
    if (rport && rport->gvalue && *rport->gvalue) port = atoi(rport->gvalue);
    else if (via->port && *via->port) port = atoi(via->port);
    if (port <= 0 || port > 65535) return -1;
    return resolve(host.c_str(), port, dest);
}

int SipContext::send_wire(const sockaddr_in& dest, const std::string& wire, int conn,
                          const std::string& host) {
    if (!transport_ || wire.empty()) return -1;
    return transport_->send(dest, wire, conn, host);
}

// ---------------------------------------------------------------------------------------------
// Building

void SipContext::add_common_headers(osip_message_t* m) {
    if (!user_agent_.empty()) {
        osip_header_t* h = nullptr;
        if (osip_message_header_get_byname(m, "user-agent", 0, &h) < 0)
            osip_message_set_header(m, "User-Agent", user_agent_.c_str());
    }
}

void SipContext::set_contact(osip_message_t* m, const char* user, const std::string& ip) {
    char contact[512];
    const char* param = protocol_ == SipProtocol::tcp ? ";transport=tcp"
                      : protocol_ == SipProtocol::tls ? ";transport=tls" : "";
    if (user && *user)
        snprintf(contact, sizeof contact, "<sip:%s@%s:%d%s>", user, ip.c_str(), port(), param);
    else
        snprintf(contact, sizeof contact, "<sip:%s:%d%s>", ip.c_str(), port(), param);
    osip_message_set_contact(m, contact);
}

osip_message_t* SipContext::build_request(const char* method, const char* to, const char* from,
                                          const char* route, const char* request_uri) {
    if (!transport_ || !to || !from || !*to || !*from) return nullptr;
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    osip_message_set_method(m, osip_strdup(method));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(m, 0);
    if (osip_message_set_to(m, to) != 0 || !m->to || !m->to->url || !m->to->url->host ||
        osip_message_set_from(m, from) != 0 || !m->from || !m->from->url) {
        osip_message_free(m);
        return nullptr;
    }
    osip_uri_t* ruri = nullptr;
    if (request_uri) {
        osip_uri_init(&ruri);
        if (osip_uri_parse(ruri, request_uri) != 0 || !ruri->host) {
            osip_uri_free(ruri);
            osip_message_free(m);
            return nullptr;
        }
    } else {
        osip_uri_clone(m->to->url, &ruri);
        // A To URI carries no headers or method into the Request-URI.
        clear_list<osip_uri_param_t>(&ruri->url_headers, osip_uri_param_free);
    }
    osip_message_set_uri(m, ruri);
    osip_from_set_tag(m->from, osip_strdup(random_token(5).c_str()));
    if (route && *route) {
        if (osip_message_set_route(m, route) != 0) {
            osip_message_free(m);
            return nullptr;
        }
        osip_route_t* r = static_cast<osip_route_t*>(osip_list_get(&m->routes, 0));
        osip_uri_param_t* lr = nullptr;
        if (r && r->url && osip_uri_uparam_get_byname(r->url, const_cast<char*>("lr"), &lr) != 0)
            osip_uri_uparam_add(r->url, osip_strdup("lr"), nullptr);
    }
    sockaddr_in dest;
    std::string host;
    std::string ip = request_destination(m, dest, host) == 0 ? local_ip_for(dest)
                                                              : local_ip_guess(nullptr);
    std::string call_id = random_token(10) + "@" + ip;
    osip_message_set_call_id(m, call_id.c_str());
    std::string cseq = std::string(strcmp(method, "INVITE") == 0 ? "20 " : "1 ") + method;
    osip_message_set_cseq(m, cseq.c_str());
    osip_message_set_max_forwards(m, "70");
    const char* proto = protocol_ == SipProtocol::udp ? "UDP"
                      : protocol_ == SipProtocol::tcp ? "TCP" : "TLS";
    char via[256];
    snprintf(via, sizeof via, "SIP/2.0/%s %s:%d;rport;branch=z9hG4bK%s", proto, ip.c_str(),
             port(), random_token(10).c_str());
    osip_message_set_via(m, via);
    add_common_headers(m);
    return m;
}

osip_message_t* SipContext::build_response(const Transaction& tx, int status) {
    const osip_message_t* req = tx.request;
    osip_message_t* r = nullptr;
    osip_message_init(&r);
    osip_message_set_version(r, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(r, status);
    osip_message_set_reason_phrase(r, osip_strdup(reason_of(status)));
    osip_list_clone(&req->vias, &r->vias, reinterpret_cast<int (*)(void*, void**)>(osip_via_clone));
    osip_from_clone(req->from, &r->from);
    osip_to_clone(req->to, &r->to);
    osip_call_id_clone(req->call_id, &r->call_id);
    osip_cseq_clone(req->cseq, &r->cseq);
    if (status > 100 && tag_of(r->to).empty()) {
        std::string tag;
        Dialog* d = nullptr;
        if (tx.did) {
            auto it = dialogs_.find(tx.did);
            if (it != dialogs_.end()) d = it->second.get();
        }
        tag = d ? d->local_tag : random_token(5);
        osip_to_set_tag(r->to, osip_strdup(tag.c_str()));
    }
    if (tx.invite && status > 100 && status < 300) {
        osip_list_clone(&req->record_routes, &r->record_routes,
                        reinterpret_cast<int (*)(void*, void**)>(osip_record_route_clone));
        const char* user = req->req_uri && req->req_uri->username ? req->req_uri->username : "";
        set_contact(r, user, local_ip_for(tx.dest));
    }
    add_common_headers(r);
    return r;
}

osip_message_t* SipContext::build_in_dialog(Dialog& d, const char* method) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    osip_message_set_method(m, osip_strdup(method));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_t* ruri = nullptr;
    osip_uri_init(&ruri);
    if (osip_uri_parse(ruri, d.remote_target.c_str()) != 0) {
        osip_uri_free(ruri);
        osip_message_free(m);
        return nullptr;
    }
    osip_message_set_uri(m, ruri);
    osip_from_clone(d.local, &m->from);
    osip_to_clone(d.remote, &m->to);
    osip_message_set_call_id(m, d.call_id.c_str());
    for (const auto& r : d.routes) osip_message_set_route(m, r.c_str());
    char cseq[64];
    unsigned n = strcmp(method, "ACK") == 0 ? d.invite_cseq : ++d.local_cseq;
    snprintf(cseq, sizeof cseq, "%u %s", n, method);
    osip_message_set_cseq(m, cseq);
    osip_message_set_max_forwards(m, "70");
    sockaddr_in dest;
    std::string host;
    std::string ip = request_destination(m, dest, host) == 0 ? local_ip_for(dest)
                                                              : local_ip_guess(nullptr);
    const char* proto = protocol_ == SipProtocol::udp ? "UDP"
                      : protocol_ == SipProtocol::tcp ? "TCP" : "TLS";
    char via[256];
    snprintf(via, sizeof via, "SIP/2.0/%s %s:%d;rport;branch=z9hG4bK%s", proto, ip.c_str(),
             port(), random_token(10).c_str());
    osip_message_set_via(m, via);
    if (strcmp(method, "INVITE") == 0)
        set_contact(m, d.local->url ? d.local->url->username : nullptr, ip);
    add_common_headers(m);
    return m;
}

// ---------------------------------------------------------------------------------------------
// Sending

int SipContext::send_client_request(osip_message_t* req, int cid, int did, int rid,
                                    int conn_hint) {
    if (!req || !transport_ || !req->cseq || !req->cseq->method || !req->call_id ||
        osip_list_size(&req->vias) < 1) {
        if (req) osip_message_free(req);
        return -1;
    }
    auto tx = std::make_unique<Transaction>();
    tx->tid = next_tid_++;
    tx->method = req->sip_method ? req->sip_method : "";
    tx->invite = tx->method == "INVITE";
    tx->request = req;
    tx->cid = cid;
    tx->did = did;
    tx->rid = rid;
    if (request_destination(req, tx->dest, tx->host) < 0) {
        debug("sip: no destination for " + tx->method);
        return -1;
    }
    // The sent-by of our Via follows the interface that reaches the destination.
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&req->vias, 0));
    std::string ip = local_ip_for(tx->dest);
    osip_free(via->host);
    via->host = osip_strdup(ip.c_str());
    char p[16];
    snprintf(p, sizeof p, "%d", port());
    osip_free(via->port);
    via->port = osip_strdup(p);
    const char* b = top_branch(req);
    tx->branch = b ? b : "";
    tx->wire = wire_of(req);
    for (int i = 0; i < 2; ++i) {
        osip_authorization_t* a = nullptr;
        if (i == 0) osip_message_get_authorization(req, 0, &a);
        else osip_message_get_proxy_authorization(req, 0, &a);
        if (a && a->nonce) {
            std::string n = a->nonce;
            if (n.size() >= 2 && n.front() == '"') n = n.substr(1, n.size() - 2);
            tx->auth_nonce = n;
        }
    }
    int used = send_wire(tx->dest, tx->wire, conn_hint, tx->host);
    if (used < 0) {
        debug("sip: cannot send " + tx->method);
        return -1;
    }
    tx->conn = used;
    Clock now = now_ms();
    tx->interval = T1;
    tx->next = protocol_ == SipProtocol::udp ? now + T1 : 0;
    tx->deadline = now + transaction_timeout;
    int tid = tx->tid;
    by_branch_.emplace(tx->branch, tid);
    txs_[tid] = std::move(tx);
    return tid;
}

int SipContext::send_response(Transaction& tx, osip_message_t* res) {
    if (tx.response) osip_message_free(tx.response);
    tx.response = res;
    tx.wire = wire_of(res);
    sockaddr_in dest = tx.dest;
    int conn = tx.conn;
    if (protocol_ == SipProtocol::udp || !transport_ || !transport_->has_connection(conn)) {
        if (response_destination(res, dest, tx.host) < 0) return -1;
    }
    int used = send_wire(dest, tx.wire, conn, tx.host);
    if (used < 0) return -1;
    tx.conn = used;
    tx.dest = dest;
    return 0;
}

int SipContext::send_stateless_response(osip_message_t* req, int status, const sockaddr_in& from,
                                        int conn, const char* allow) {
    Transaction tmp;
    tmp.request = req;
    tmp.dest = from;
    tmp.conn = conn;
    osip_message_t* res = build_response(tmp, status);
    if (allow) osip_message_set_allow(res, allow);
    int r = send_response(tmp, res);
    tmp.request = nullptr;  // owned by the caller
    return r;
}

// ---------------------------------------------------------------------------------------------
// Events

void SipContext::queue_event(int type, const Transaction* tx, const osip_message_t* req,
                             const osip_message_t* res, int did) {
    auto e = std::make_unique<SipEvent>();
    e->type = type;
    if (tx) {
        e->tid = tx->tid;
        e->cid = tx->cid;
        e->rid = tx->rid;
        e->did = tx->did;
    }
    if (did) e->did = did;
    e->request = clone_of(req);
    e->response = clone_of(res);
    events_.push_back(std::move(e));
}

std::unique_ptr<SipEvent> SipContext::wait_event(int sec, int msec) {
    Clock deadline = now_ms() + sec * 1000L + msec;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            run_timers();
            if (!events_.empty()) {
                auto e = std::move(events_.front());
                events_.pop_front();
                return e;
            }
            if (!transport_) return nullptr;
        }
        Clock left = deadline - now_ms();
        process_packets(static_cast<int>(left > 0 ? (left > 50 ? 50 : left) : 0));
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        run_timers();
        if (!events_.empty()) {
            auto e = std::move(events_.front());
            events_.pop_front();
            return e;
        }
        if (now_ms() >= deadline) return nullptr;
    }
}

void SipContext::process_packets(int timeout_ms) {
    std::vector<SipPacket> packets;
    SipTransport* t;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        t = transport_.get();
    }
    if (!t || t->poll(timeout_ms, packets) <= 0) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& p : packets) handle_packet(p.data.data(), p.data.size(), p.from, p.conn);
}

void SipContext::inject(const char* data, size_t len, const sockaddr_in& from, int conn) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    handle_packet(data, len, from, conn);
}

void SipContext::handle_packet(const char* data, size_t len, const sockaddr_in& from, int conn) {
    // Keep-alives and stray line ends.
    size_t i = 0;
    while (i < len && (data[i] == '\r' || data[i] == '\n' || data[i] == ' ')) ++i;
    if (i == len) return;
    std::string text(data, len);
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    bool ok = osip_message_parse(m, text.c_str(), text.size()) == 0 && m->cseq &&
              m->cseq->method && m->cseq->number && m->call_id && m->from && m->to &&
              m->from->url && m->to->url && osip_list_size(&m->vias) > 0;
    if (ok && MSG_IS_REQUEST(m))
        ok = m->sip_method && m->req_uri && m->req_uri->host && strcmp(m->sip_method, m->cseq->method) == 0;
    if (ok && MSG_IS_RESPONSE(m)) ok = m->status_code >= 100 && m->status_code < 700;
    if (!ok) {
        ++dropped_;
        debug("sip: dropped a malformed message of " + std::to_string(len) + " bytes");
        osip_message_free(m);
        return;
    }
    if (MSG_IS_REQUEST(m)) {
        on_request(m, from, conn);
    } else {
        on_response(m);
    }
}

// ---------------------------------------------------------------------------------------------
// Lookup

SipContext::Transaction* SipContext::find_tx(int tid) {
    auto it = txs_.find(tid);
    return it == txs_.end() ? nullptr : it->second.get();
}

SipContext::Dialog* SipContext::find_dialog(int did) {
    auto it = dialogs_.find(did);
    return it == dialogs_.end() ? nullptr : it->second.get();
}

SipContext::Call* SipContext::find_call(int cid) {
    auto it = calls_.find(cid);
    return it == calls_.end() ? nullptr : it->second.get();
}

SipContext::Transaction* SipContext::find_server_tx(const osip_message_t* req, const char* method) {
    const char* b = top_branch(req);
    if (!b) return nullptr;
    auto range = by_branch_.equal_range(b);
    for (auto it = range.first; it != range.second; ++it) {
        Transaction* tx = find_tx(it->second);
        if (tx && tx->server && tx->method == method &&
            strcmp(tx->request->call_id->number ? tx->request->call_id->number : "",
                   req->call_id->number ? req->call_id->number : "") == 0)
            return tx;
    }
    return nullptr;
}

// Dialog of a request we received (our tag in To) or a response (our tag in From).
SipContext::Dialog* SipContext::find_dialog_for(const osip_message_t* msg, bool incoming_request) {
    std::string call_id = msg->call_id->number ? msg->call_id->number : "";
    if (msg->call_id->host) call_id += std::string("@") + msg->call_id->host;
    std::string local = tag_of(incoming_request ? msg->to : msg->from);
    std::string remote = tag_of(incoming_request ? msg->from : msg->to);
    for (auto& [id, d] : dialogs_)
        if (!d->ended && d->call_id == call_id && d->local_tag == local && d->remote_tag == remote)
            return d.get();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Incoming requests

SipContext::Transaction* SipContext::new_server_tx(osip_message_t* req, const sockaddr_in& from,
                                                   int conn) {
    auto tx = std::make_unique<Transaction>();
    tx->tid = next_tid_++;
    tx->server = true;
    tx->method = req->sip_method;
    tx->invite = tx->method == "INVITE";
    const char* b = top_branch(req);
    tx->branch = b ? b : "";
    tx->request = req;
    tx->dest = from;
    tx->conn = conn;
    tx->deadline = now_ms() + transaction_timeout;
    Transaction* raw = tx.get();
    by_branch_.emplace(tx->branch, tx->tid);
    txs_[tx->tid] = std::move(tx);
    return raw;
}

void SipContext::on_request(osip_message_t* req, const sockaddr_in& from, int conn) {
    // Mark where the request really came from so responses find their way back (rport).
    if (protocol_ == SipProtocol::udp) {
        osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&req->vias, 0));
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        osip_generic_param_t* rport = nullptr;
        osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
        if (rport || !via->host || strcmp(via->host, ip) != 0)
            set_param(&via->via_params, "received", ip);
        if (rport) set_param(&via->via_params, "rport", std::to_string(ntohs(from.sin_port)));
    }
    const char* method = req->sip_method;
    if (strcmp(method, "ACK") == 0) {
        on_ack(req);
        return;
    }
    if (strcmp(method, "CANCEL") == 0) {
        on_cancel(req, from, conn);
        return;
    }
    // A retransmission gets the last response again.
    if (Transaction* tx = find_server_tx(req, method)) {
        if (!tx->wire.empty()) send_wire(tx->dest, tx->wire, tx->conn, tx->host);
        osip_message_free(req);
        return;
    }
    // A flood of new requests must not grow the tables without bound.
    if (txs_.size() >= max_transactions) {
        ++dropped_;
        send_stateless_response(req, 503, from, conn, nullptr);
        osip_message_free(req);
        return;
    }
    bool in_dialog = !tag_of(req->to).empty();
    if (in_dialog) {
        Dialog* d = find_dialog_for(req, true);
        if (!d) {
            send_stateless_response(req, 481, from, conn, nullptr);
            osip_message_free(req);
            return;
        }
        unsigned n = cseq_number(req);
        Transaction* tx = new_server_tx(req, from, conn);
        tx->cid = d->cid;
        tx->did = d->did;
        if (strcmp(method, "BYE") == 0) {
            send_response(*tx, build_response(*tx, 200));
            tx->completed = true;
            d->ended = true;
            d->waiting_ack = false;
            queue_event(call_closed, tx, req, nullptr, d->did);
            if (Call* c = find_call(d->cid)) end_call_later(*c, 0);
        } else if (tx->invite) {
            if (n) d->invite_cseq = n;
            osip_contact_t* ct = nullptr;
            osip_message_get_contact(req, 0, &ct);
            if (ct && ct->url) d->remote_target = uri_text(ct->url);
            send_response(*tx, build_response(*tx, 100));
            queue_event(call_reinvite, tx, req, nullptr, d->did);
        } else {
            queue_event(call_message_new, tx, req, nullptr, d->did);
        }
        return;
    }
    if (strcmp(method, "INVITE") == 0) {
        on_new_invite(req, from, conn);
        return;
    }
    if (strcmp(method, "BYE") == 0) {
        send_stateless_response(req, 481, from, conn, nullptr);
        osip_message_free(req);
        return;
    }
    // Nobody registers with this unit, and it offers no event packages.
    if (strcmp(method, "REGISTER") == 0 || strcmp(method, "SUBSCRIBE") == 0) {
        Transaction* tx = new_server_tx(req, from, conn);
        int status = method[0] == 'R' ? 405 : 489;
        osip_message_t* res = build_response(*tx, status);
        if (status == 405) osip_message_set_allow(res, allowed_methods);
        send_response(*tx, res);
        tx->completed = true;
        return;
    }
    Transaction* tx = new_server_tx(req, from, conn);
    queue_event(message_new, tx, req, nullptr, 0);
}

void SipContext::on_new_invite(osip_message_t* req, const sockaddr_in& from, int conn) {
    Transaction* tx = new_server_tx(req, from, conn);
    auto call = std::make_unique<Call>();
    call->cid = next_cid_++;
    call->invite_tid = tx->tid;
    auto d = std::make_unique<Dialog>();
    d->did = next_did_++;
    d->cid = call->cid;
    d->uac = false;
    d->call_id = req->call_id->number ? req->call_id->number : "";
    if (req->call_id->host) d->call_id += std::string("@") + req->call_id->host;
    call->call_id = d->call_id;
    d->local_tag = random_token(5);
    d->remote_tag = tag_of(req->from);
    osip_to_clone(req->from, &d->remote);
    osip_from_clone(req->to, &d->local);
    osip_from_set_tag(d->local, osip_strdup(d->local_tag.c_str()));
    osip_contact_t* ct = nullptr;
    osip_message_get_contact(req, 0, &ct);
    d->remote_target = ct && ct->url ? uri_text(ct->url) : uri_text(req->from->url);
    for (int i = 0; i < osip_list_size(&req->record_routes); ++i) {
        osip_record_route_t* rr = static_cast<osip_record_route_t*>(osip_list_get(&req->record_routes, i));
        char* s = nullptr;
        if (osip_record_route_to_str(rr, &s) == 0 && s) {
            d->routes.push_back(s);
            osip_free(s);
        }
    }
    d->invite_cseq = cseq_number(req);
    d->conn = conn;
    tx->cid = call->cid;
    tx->did = d->did;
    int did = d->did;
    calls_[call->cid] = std::move(call);
    dialogs_[did] = std::move(d);
    send_response(*tx, build_response(*tx, 100));
    queue_event(call_invite, tx, req, nullptr, did);
}

void SipContext::on_ack(osip_message_t* ack) {
    // ACK of a non-2xx final: same branch as the INVITE.
    if (Transaction* tx = find_server_tx(ack, "INVITE")) {
        if (tx->completed && tx->response && tx->response->status_code >= 300) {
            tx->acked = true;
            tx->next = 0;
            tx->expire = now_ms() + (protocol_ == SipProtocol::udp ? 5000 : 0);
            osip_message_free(ack);
            return;
        }
    }
    Dialog* d = find_dialog_for(ack, true);
    if (d && d->waiting_ack) {
        d->waiting_ack = false;
        d->ok_wire.clear();
        Transaction tmp;
        tmp.cid = d->cid;
        tmp.did = d->did;
        queue_event(call_ack, &tmp, ack, nullptr, d->did);
        if (d->bye_after_ack) send_bye(*d);
    }
    osip_message_free(ack);
}

void SipContext::on_cancel(osip_message_t* req, const sockaddr_in& from, int conn) {
    Transaction* inv = find_server_tx(req, "INVITE");
    if (!inv) {
        send_stateless_response(req, 481, from, conn, nullptr);
        osip_message_free(req);
        return;
    }
    Transaction* tx = find_server_tx(req, "CANCEL");
    if (!tx) tx = new_server_tx(req, from, conn);
    else osip_message_free(req);
    send_response(*tx, build_response(*tx, 200));
    tx->completed = true;
    if (!inv->completed) {
        osip_message_t* res = build_response(*inv, 487);
        send_response(*inv, res);
        inv->completed = true;
        inv->interval = T1;
        inv->next = protocol_ == SipProtocol::udp ? now_ms() + T1 : 0;
        inv->deadline = now_ms() + transaction_timeout;
        if (Dialog* d = find_dialog(inv->did)) d->ended = true;
        queue_event(call_cancelled, inv, inv->request, nullptr, inv->did);
        if (Call* c = find_call(inv->cid)) end_call_later(*c, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Incoming responses

void SipContext::on_response(osip_message_t* res) {
    const char* b = top_branch(res);
    Transaction* tx = nullptr;
    if (b) {
        auto range = by_branch_.equal_range(b);
        for (auto it = range.first; it != range.second && !tx; ++it) {
            Transaction* t = find_tx(it->second);
            if (t && !t->server && t->method == res->cseq->method) tx = t;
        }
    }
    if (!tx) {
        // A 2xx of a dialog whose INVITE transaction is gone: ACK it again.
        if (MSG_IS_STATUS_2XX(res) && strcmp(res->cseq->method, "INVITE") == 0) {
            Dialog* d = find_dialog_for(res, false);
            if (d && !d->ack_wire.empty()) send_wire(d->ack_dest, d->ack_wire, d->conn, d->host);
        }
        osip_message_free(res);
        return;
    }
    if (tx->rid < 0) {
        // Registration removed: nobody wants its answers, but a final one still ends the
        // transaction so the REGISTER is not resent for the rest of its life.
        if (res->status_code >= 200 && !tx->completed) {
            tx->completed = true;
            tx->next = 0;
            tx->expire = now_ms() + (protocol_ == SipProtocol::udp ? T2 * 2 : linger);
        }
        osip_message_free(res);
        return;
    }
    if (tx->invite) on_invite_response(*tx, res);
    else on_non_invite_response(*tx, res);
}

void SipContext::on_invite_response(Transaction& tx, osip_message_t* res) {
    int status = res->status_code;
    Call* call = find_call(tx.cid);
    std::string to_tag = tag_of(res->to);
    Dialog* d = nullptr;
    if (!to_tag.empty() && status < 300) {
        for (auto& [id, dd] : dialogs_)
            if (dd->cid == tx.cid && dd->uac && dd->remote_tag == to_tag) d = dd.get();
        if (!d) {
            auto nd = std::make_unique<Dialog>();
            nd->did = next_did_++;
            nd->cid = tx.cid;
            nd->uac = true;
            nd->call_id = tx.request->call_id->number ? tx.request->call_id->number : "";
            if (tx.request->call_id->host) nd->call_id += std::string("@") + tx.request->call_id->host;
            nd->local_tag = tag_of(tx.request->from);
            nd->remote_tag = to_tag;
            osip_from_clone(tx.request->from, &nd->local);
            osip_to_clone(res->to, &nd->remote);
            nd->local_cseq = cseq_number(tx.request);
            nd->conn = tx.conn;
            nd->host = tx.host;
            d = nd.get();
            dialogs_[nd->did] = std::move(nd);
        }
        osip_contact_t* ct = nullptr;
        osip_message_get_contact(res, 0, &ct);
        if (ct && ct->url) d->remote_target = uri_text(ct->url);
        else if (d->remote_target.empty()) d->remote_target = uri_text(tx.request->req_uri);
        d->routes.clear();
        for (int i = osip_list_size(&res->record_routes) - 1; i >= 0; --i) {
            osip_record_route_t* rr = static_cast<osip_record_route_t*>(osip_list_get(&res->record_routes, i));
            char* s = nullptr;
            if (osip_record_route_to_str(rr, &s) == 0 && s) {
                d->routes.push_back(s);
                osip_free(s);
            }
        }
        d->invite_cseq = cseq_number(tx.request);
    }
    if (status < 200) {
        bool first = !tx.has_provisional;
        tx.has_provisional = true;
        tx.next = 0;  // no more retransmissions once the peer is heard
        tx.deadline = now_ms() + ringing_timeout;  // a ringing callee is given minutes
        if (tx.completed) {
            osip_message_free(res);
            return;
        }
        if (tx.response) osip_message_free(tx.response);
        tx.response = res;
        if (call && call->cancel_pending && first) {
            call->cancel_pending = false;
            send_cancel(tx);
        }
        if (call && call->cancelled) return;
        queue_event(status == 100 ? call_proceeding : call_ringing, &tx, tx.request, res, d ? d->did : 0);
        return;
    }
    if (status < 300) {
        tx.next = 0;
        bool repeat = d && d->confirmed;
        tx.completed = true;
        if (!tx.expire) tx.expire = now_ms() + transaction_timeout;
        if (tx.response) osip_message_free(tx.response);
        tx.response = res;
        if (!d) return;
        if (repeat) {  // retransmitted 2xx: our ACK got lost
            if (!d->ack_wire.empty()) send_wire(d->ack_dest, d->ack_wire, d->conn, d->host);
            return;
        }
        d->confirmed = true;
        if (call && call->cancelled) {  // answered although we cancelled: ACK, then BYE
            call_send_ack(d->did, nullptr);
            send_bye(*d);
            return;
        }
        queue_event(call_answered, &tx, tx.request, res, d->did);
        return;
    }
    // Final failure: the transaction ACKs it itself.
    tx.next = 0;
    if (tx.completed) {
        if (!tx.ack_wire.empty()) send_wire(tx.dest, tx.ack_wire, tx.conn, tx.host);
        osip_message_free(res);
        return;
    }
    tx.completed = true;
    tx.expire = now_ms() + (protocol_ == SipProtocol::udp ? transaction_timeout : linger);
    if (tx.response) osip_message_free(tx.response);
    tx.response = res;
    osip_message_t* ack = request_of_invite(*tx.request, "ACK", res->to);
    tx.ack_wire = wire_of(ack);
    osip_message_free(ack);
    send_wire(tx.dest, tx.ack_wire, tx.conn, tx.host);
    for (auto& [id, dd] : dialogs_)
        if (dd->cid == tx.cid && !dd->confirmed) dd->ended = true;
    if (call) {
        bool may_retry = (status == 401 || status == 407 || (status >= 300 && status < 400)) &&
                         !tx.retried && !call->cancelled;
        end_call_later(*call, may_retry ? 2000 : 0);
        if (call->cancelled) return;
    }
    int type = status < 400 ? call_redirected : status < 500 ? call_requestfailure
             : status < 600 ? call_serverfailure : call_globalfailure;
    queue_event(type, &tx, tx.request, res, 0);
}

void SipContext::on_non_invite_response(Transaction& tx, osip_message_t* res) {
    int status = res->status_code;
    if (tx.completed) {
        osip_message_free(res);
        return;
    }
    if (tx.response) osip_message_free(tx.response);
    tx.response = res;
    if (status < 200) {
        tx.interval = T2;
        if (tx.next) tx.next = now_ms() + T2;
        if (tx.method == "REGISTER" || tx.method == "BYE" || tx.method == "CANCEL") return;
        queue_event(tx.did ? call_message_proceeding : message_proceeding, &tx, tx.request, res, 0);
        return;
    }
    tx.completed = true;
    tx.next = 0;
    tx.expire = now_ms() + (protocol_ == SipProtocol::udp ? T2 * 2 : linger);
    if (tx.method == "CANCEL") return;
    if (tx.method == "REGISTER") {
        queue_event(status < 300 ? registration_success : registration_failure, &tx, tx.request, res, 0);
        return;
    }
    if (tx.method == "BYE") {
        if (Call* c = find_call(tx.cid)) end_call_later(*c, 0);
        return;
    }
    int cls = status < 300 ? 0 : status < 400 ? 1 : status < 500 ? 2 : status < 600 ? 3 : 4;
    int base = tx.did ? call_message_answered : message_answered;
    queue_event(base + cls, &tx, tx.request, res, 0);
}

// ---------------------------------------------------------------------------------------------
// Timers

void SipContext::end_call_later(Call& call, Clock delay) {
    Clock at = now_ms() + delay;
    if (!call.release_at || at < call.release_at || delay > 0) call.release_at = at;
}

void SipContext::run_timers() {
    Clock now = now_ms();
    // Timers have a 500 ms grain; sweeping every table on each call would cost more than it gives.
    if (now < next_sweep_) return;
    next_sweep_ = now + 2;
    std::vector<int> gone;
    for (auto& [id, tx] : txs_) {
        Transaction& t = *tx;
        if (t.server) {
            // Final non-2xx to an INVITE: resend until ACKed.
            if (t.invite && t.completed && !t.acked && t.next && now >= t.next) {
                send_wire(t.dest, t.wire, t.conn, t.host);
                t.interval = std::min<Clock>(t.interval * 2, T2);
                t.next = now + t.interval;
            }
            bool done = t.completed && (t.invite ? (t.acked || now >= t.deadline) : true);
            if (done && !t.expire)
                t.expire = now + (protocol_ == SipProtocol::udp && !t.invite ? transaction_timeout : 0);
            // An INVITE may ring for minutes; it waits for its answer or its CANCEL.
            if ((t.expire && now >= t.expire) ||
                (!t.completed && !t.invite && now >= t.deadline + transaction_timeout))
                gone.push_back(id);
            continue;
        }
        if (!t.completed && t.next && now >= t.next) {
            send_wire(t.dest, t.wire, t.conn, t.host);
            t.interval = t.invite ? t.interval * 2 : std::min<Clock>(t.interval * 2, T2);
            t.next = now + t.interval;
        }
        if (!t.completed && now >= t.deadline) {
            t.completed = true;
            t.timed_out = true;
            t.next = 0;
            t.expire = now;
            if (t.rid >= 0) {
                if (t.invite) {
                    Call* c = find_call(t.cid);
                    bool answered = false;
                    for (auto& [did, d] : dialogs_)
                        if (d->cid == t.cid && d->confirmed && !d->ended) answered = true;
                    if (c && !answered) {
                        if (!c->cancelled) queue_event(call_noanswer, &t, t.request, nullptr, 0);
                        end_call_later(*c, 0);
                    }
                } else if (t.method == "REGISTER") {
                    queue_event(registration_failure, &t, t.request, nullptr, 0);
                } else if (t.method == "BYE") {
                    if (Call* c = find_call(t.cid)) end_call_later(*c, 0);
                } else if (t.method != "CANCEL") {
                    queue_event(t.did ? call_message_requestfailure : message_requestfailure, &t,
                                t.request, nullptr, 0);
                }
            }
        }
        if (t.completed && t.expire && now >= t.expire) gone.push_back(id);
    }
    for (int id : gone) {
        auto it = txs_.find(id);
        if (it == txs_.end()) continue;
        auto range = by_branch_.equal_range(it->second->branch);
        for (auto b = range.first; b != range.second; ++b)
            if (b->second == id) {
                by_branch_.erase(b);
                break;
            }
        txs_.erase(it);
    }

    for (auto& [id, d] : dialogs_) {
        if (!d->waiting_ack) continue;
        if (now >= d->ok_deadline) {
            // Never ACKed: give the call up.
            d->waiting_ack = false;
            send_bye(*d);
            continue;
        }
        if (d->ok_next && now >= d->ok_next) {
            send_wire(d->ok_dest, d->ok_wire, d->conn, d->host);
            d->ok_interval = std::min<Clock>(d->ok_interval * 2, T2);
            d->ok_next = now + d->ok_interval;
        }
    }

    std::vector<int> released;
    for (auto& [cid, c] : calls_) {
        if (!c->release_at || now < c->release_at) continue;
        bool busy = false;
        for (auto& [tid, t] : txs_)
            if (t->cid == cid && !t->server && !t->completed) busy = true;
        for (auto& [did, d] : dialogs_)
            if (d->cid == cid && d->confirmed && !d->ended) busy = true;
        if (!busy) released.push_back(cid);
    }
    for (int cid : released) {
        Transaction tmp;
        tmp.cid = cid;
        queue_event(call_released, &tmp, nullptr, nullptr, 0);
        calls_.erase(cid);
        for (auto it = dialogs_.begin(); it != dialogs_.end();)
            it = it->second->cid == cid ? dialogs_.erase(it) : std::next(it);
        for (auto& [tid, t] : txs_)
            if (t->cid == cid) t->cid = 0;
    }
}

void SipContext::automatic_action() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    run_timers();
    std::vector<int> pending;
    for (auto& [id, tx] : txs_)
        if (!tx->server && tx->completed && !tx->retried && tx->rid >= 0 && tx->response &&
            (tx->response->status_code == 401 || tx->response->status_code == 407))
            pending.push_back(id);
    for (int id : pending)
        if (Transaction* tx = find_tx(id)) retry_with_credentials(*tx);
}

int SipContext::default_action(const SipEvent& event) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!event.response || !event.tid) return -1;
    Transaction* tx = find_tx(event.tid);
    if (!tx || tx->server || !tx->completed || tx->retried) return -1;
    int status = event.response->status_code;
    if (status == 401 || status == 407) return retry_with_credentials(*tx);
    if (status >= 300 && status < 400 && tx->invite) return follow_redirect(*tx);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Authentication and redirection

int SipContext::add_authentication_info(const char* user, const char* userid,
                                        const char* password, const char* ha1, const char* realm) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!user || !*user) return -1;
    Credential c;
    c.user = user;
    c.userid = userid ? userid : "";
    c.password = password ? password : "";
    c.ha1 = ha1 ? ha1 : "";
    c.realm = realm ? realm : "";
    creds_[user] = c;
    return 0;
}

void SipContext::clear_authentication_info() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    creds_.clear();
}

const SipContext::Credential* SipContext::credential_for(const osip_message_t* req,
                                                          const std::string& realm) const {
    if (req->from && req->from->url && req->from->url->username) {
        auto it = creds_.find(req->from->url->username);
        if (it != creds_.end() && (it->second.realm.empty() || it->second.realm == realm))
            return &it->second;
    }
    for (const auto& [user, c] : creds_)
        if (!c.realm.empty() && c.realm == realm) return &c;
    if (creds_.size() == 1 && creds_.begin()->second.realm.empty()) return &creds_.begin()->second;
    return nullptr;
}

int SipContext::retry_with_credentials(Transaction& tx) {
    tx.retried = true;
    SipDigest digest;
    if (digest.parse(tx.response) < 0) return -1;
    if (!tx.auth_nonce.empty() && tx.auth_nonce == digest.nonce()) return -1;
    const Credential* cred = credential_for(tx.request, digest.realm());
    if (!cred) return -1;
    osip_message_t* req = clone_of(tx.request);
    if (!req) return -1;
    if (digest.proxy()) clear_list<osip_authorization_t>(&req->proxy_authorizations, osip_authorization_free);
    else clear_list<osip_authorization_t>(&req->authorizations, osip_authorization_free);
    unsigned cseq = cseq_number(req) + 1;
    set_cseq_number(req, cseq);
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&req->vias, 0));
    set_param(&via->via_params, "branch", "z9hG4bK" + random_token(10));
    std::string uri = uri_text(req->req_uri);
    std::string value = digest.authorization(cred->user, cred->userid, cred->password, cred->ha1,
                                             req->sip_method, uri.c_str(), 1, random_token(8));
    set_authorization(req, digest, value);
    Registration* reg = nullptr;
    if (tx.rid > 0) {
        auto it = regs_.find(tx.rid);
        if (it != regs_.end()) {
            reg = it->second.get();
            reg->challenge = digest;
            reg->nc = 1;
            if (reg->last) osip_message_free(reg->last);
            reg->last = clone_of(req);
        }
    }
    Call* call = find_call(tx.cid);
    if (call) call->cseq = cseq;
    for (auto& [id, d] : dialogs_)
        if (d->did == tx.did && d->local_cseq < cseq) d->local_cseq = cseq;
    int tid = send_client_request(req, tx.cid, tx.did, tx.rid, tx.conn);
    if (tid < 0) return -1;
    if (call && tx.invite) {
        call->invite_tid = tid;
        call->release_at = 0;
    }
    return 0;
}

int SipContext::follow_redirect(Transaction& tx) {
    tx.retried = true;
    osip_contact_t* ct = nullptr;
    osip_message_get_contact(tx.response, 0, &ct);
    Call* call = find_call(tx.cid);
    if (!ct || !ct->url || !ct->url->host || !call || call->cancelled) return -1;
    osip_message_t* req = clone_of(tx.request);
    osip_uri_free(req->req_uri);
    req->req_uri = nullptr;
    osip_uri_clone(ct->url, &req->req_uri);
    clear_list<osip_route_t>(&req->routes, osip_route_free);
    unsigned cseq = cseq_number(req) + 1;
    set_cseq_number(req, cseq);
    call->cseq = cseq;
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&req->vias, 0));
    set_param(&via->via_params, "branch", "z9hG4bK" + random_token(10));
    int tid = send_client_request(req, tx.cid, 0, 0, 0);
    if (tid < 0) return -1;
    call->invite_tid = tid;
    call->release_at = 0;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Calls

int SipContext::call_build_initial_invite(osip_message_t** invite, const char* to,
                                          const char* from, const char* route,
                                          const char* subject) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!invite) return -1;
    *invite = build_request("INVITE", to, from, route, nullptr);
    if (!*invite) return -1;
    if (subject && *subject) osip_message_set_header(*invite, "Subject", subject);
    sockaddr_in dest;
    std::string host;
    std::string ip = request_destination(*invite, dest, host) == 0 ? local_ip_for(dest)
                                                                  : local_ip_guess(nullptr);
    set_contact(*invite, (*invite)->from->url->username, ip);
    osip_message_set_allow(*invite, allowed_methods);
    return 0;
}

int SipContext::call_send_initial_invite(osip_message_t* invite) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!invite || !MSG_IS_INVITE(invite)) {
        if (invite) osip_message_free(invite);
        return -1;
    }
    auto call = std::make_unique<Call>();
    call->cid = next_cid_++;
    call->outgoing = true;
    call->cseq = cseq_number(invite);
    int cid = call->cid;
    calls_[cid] = std::move(call);
    int tid = send_client_request(invite, cid, 0, 0, 0);
    if (tid < 0) {
        calls_.erase(cid);
        return -1;
    }
    calls_[cid]->invite_tid = tid;
    return cid;
}

int SipContext::call_build_answer(int tid, int status, osip_message_t** answer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!answer) return -1;
    *answer = nullptr;
    Transaction* tx = find_tx(tid);
    if (!tx || !tx->server || tx->completed || status < 100 || status > 699) return -1;
    *answer = build_response(*tx, status);
    return *answer ? 0 : -1;
}

int SipContext::call_send_answer(int tid, int status, osip_message_t* answer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Transaction* tx = find_tx(tid);
    if (!tx || !tx->server || tx->completed) {
        if (answer) osip_message_free(answer);
        return -1;
    }
    if (!answer) {
        if (status < 100 || status > 699) return -1;
        answer = build_response(*tx, status);
    }
    status = answer->status_code;
    if (send_response(*tx, answer) < 0) return -1;
    if (status < 200) return 0;
    tx->completed = true;
    Dialog* d = find_dialog(tx->did);
    if (!tx->invite) return 0;
    Clock now = now_ms();
    if (status < 300) {
        // The dialog resends the 2xx from now on; the transaction stays to absorb late copies
        // of the INVITE, which would otherwise look like a new call.
        tx->expire = now + (protocol_ == SipProtocol::udp ? transaction_timeout : linger);
        if (d) {
            d->confirmed = true;
            d->waiting_ack = true;
            d->ok_wire = tx->wire;
            d->ok_dest = tx->dest;
            d->conn = tx->conn;
            d->ok_interval = T1;
            d->ok_next = protocol_ == SipProtocol::udp ? now + T1 : 0;
            d->ok_deadline = now + transaction_timeout;
        }
        return 0;
    }
    tx->interval = T1;
    tx->next = protocol_ == SipProtocol::udp ? now + T1 : 0;
    tx->deadline = now + transaction_timeout;
    Call* c = find_call(tx->cid);
    if (c && c->invite_tid == tid) {  // initial INVITE refused: the call is over
        if (d) d->ended = true;
        end_call_later(*c, 0);
    }
    return 0;
}

int SipContext::call_build_ack(int did, osip_message_t** ack) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!ack) return -1;
    Dialog* d = find_dialog(did);
    *ack = d && d->uac && d->confirmed ? build_in_dialog(*d, "ACK") : nullptr;
    return *ack ? 0 : -1;
}

int SipContext::call_send_ack(int did, osip_message_t* ack) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Dialog* d = find_dialog(did);
    if (!d || !d->uac || !d->confirmed) {
        if (ack) osip_message_free(ack);
        return -1;
    }
    if (!ack) ack = build_in_dialog(*d, "ACK");
    if (!ack) return -1;
    std::string host;
    if (request_destination(ack, d->ack_dest, host) < 0) {
        osip_message_free(ack);
        return -1;
    }
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&ack->vias, 0));
    if (via) {
        osip_free(via->host);
        via->host = osip_strdup(local_ip_for(d->ack_dest).c_str());
    }
    d->ack_wire = wire_of(ack);
    d->host = host;
    osip_message_free(ack);
    int used = send_wire(d->ack_dest, d->ack_wire, d->conn, host);
    if (used < 0) return -1;
    d->conn = used;
    return 0;
}

int SipContext::call_build_request(int did, const char* method, osip_message_t** request) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!request || !method) return -1;
    Dialog* d = find_dialog(did);
    *request = d && !d->ended && (d->confirmed || !d->uac) ? build_in_dialog(*d, method) : nullptr;
    return *request ? 0 : -1;
}

int SipContext::call_send_request(int did, osip_message_t* request) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Dialog* d = find_dialog(did);
    if (!d || !request) {
        if (request) osip_message_free(request);
        return -1;
    }
    return send_client_request(request, d->cid, d->did, 0, d->conn);
}

// ACK of a non-2xx and CANCEL: the INVITE's Request-URI, top Via (same branch), From,
// Call-ID, Routes and CSeq number, with the given method and To.
osip_message_t* SipContext::request_of_invite(const osip_message_t& invite, const char* method,
                                              const osip_to_t* to) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    osip_message_set_method(m, osip_strdup(method));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_clone(invite.req_uri, &m->req_uri);
    osip_via_t* via = nullptr;
    osip_via_clone(static_cast<osip_via_t*>(osip_list_get(&invite.vias, 0)), &via);
    osip_list_add(&m->vias, via, -1);
    osip_from_clone(invite.from, &m->from);
    osip_to_clone(to, &m->to);
    osip_call_id_clone(invite.call_id, &m->call_id);
    osip_list_clone(&invite.routes, &m->routes,
                    reinterpret_cast<int (*)(void*, void**)>(osip_route_clone));
    char cseq[48];
    snprintf(cseq, sizeof cseq, "%u %s", cseq_number(&invite), method);
    osip_message_set_cseq(m, cseq);
    osip_message_set_max_forwards(m, "70");
    return m;
}

void SipContext::send_cancel(Transaction& inv) {
    osip_message_t* c = request_of_invite(*inv.request, "CANCEL", inv.request->to);
    add_common_headers(c);
    send_client_request(c, inv.cid, 0, 0, inv.conn);
}

void SipContext::send_bye(Dialog& d) {
    if (d.ended) return;
    osip_message_t* bye = build_in_dialog(d, "BYE");
    d.ended = true;
    d.waiting_ack = false;
    if (bye) send_client_request(bye, d.cid, d.did, 0, d.conn);
    if (Call* c = find_call(d.cid)) end_call_later(*c, 0);
}

int SipContext::call_terminate(int cid, int did) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Call* call = find_call(cid);
    if (!call) return -1;
    Dialog* d = did > 0 ? find_dialog(did) : nullptr;
    if (d && d->cid != cid) d = nullptr;
    if (!d) {
        for (auto& [id, dd] : dialogs_)
            if (dd->cid == cid && dd->confirmed && !dd->ended) d = dd.get();
    }
    Transaction* inv = find_tx(call->invite_tid);
    if (call->outgoing) {
        if (d && d->confirmed && !d->ended) {
            send_bye(*d);
            return 0;
        }
        if (inv && !inv->completed && !call->cancelled) {
            call->cancelled = true;
            if (inv->has_provisional) send_cancel(*inv);
            else call->cancel_pending = true;
            return 0;
        }
        return -1;
    }
    if (inv && inv->server && !inv->completed) {
        call_send_answer(inv->tid, 603, nullptr);
        return 0;
    }
    if (d && d->confirmed && !d->ended) {
        if (d->waiting_ack) {  // a BYE must not overtake the ACK of our 2xx
            d->bye_after_ack = true;
            return 0;
        }
        send_bye(*d);
        return 0;
    }
    return -1;
}

sdp_message_t* SipContext::get_sdp_info(const osip_message_t* message) {
    if (!message) return nullptr;
    osip_body_t* body = nullptr;
    osip_message_get_body(message, 0, &body);
    if (!body || !body->body) return nullptr;
    const osip_content_type_t* ct = message->content_type;
    if (ct && ct->type && ct->subtype &&
        (strcasecmp(ct->type, "application") != 0 || strcasecmp(ct->subtype, "sdp") != 0))
        return nullptr;
    return sip_sdp_parse(body->body, body->length);
}

// ---------------------------------------------------------------------------------------------
// Registrations

int SipContext::register_build_initial_register(const char* from, const char* registrar,
                                                const char* contact, int expires,
                                                osip_message_t** reg) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!reg) return -1;
    *reg = build_request("REGISTER", from, from, nullptr, registrar);
    if (!*reg) return -1;
    // To carries no tag in a REGISTER.
    osip_generic_param_t* t = nullptr;
    osip_generic_param_get_byname(&(*reg)->to->gen_params, const_cast<char*>("tag"), &t);
    if (t) {
        osip_list_remove(&(*reg)->to->gen_params, osip_list_size(&(*reg)->to->gen_params) - 1);
        osip_generic_param_free(t);
    }
    if (contact && *contact) {
        osip_message_set_contact(*reg, contact);
    } else {
        sockaddr_in dest;
        std::string host;
        std::string ip = request_destination(*reg, dest, host) == 0 ? local_ip_for(dest)
                                                                    : local_ip_guess(nullptr);
        set_contact(*reg, (*reg)->from->url->username, ip);
    }
    if (expires < 0) expires = 3600;
    osip_message_set_expires(*reg, std::to_string(expires).c_str());
    auto r = std::make_unique<Registration>();
    r->rid = next_rid_++;
    r->expires = expires;
    r->last = clone_of(*reg);
    int rid = r->rid;
    regs_[rid] = std::move(r);
    return rid;
}

int SipContext::register_build_register(int rid, int expires, osip_message_t** reg) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!reg) return -1;
    *reg = nullptr;
    auto it = regs_.find(rid);
    if (it == regs_.end() || !it->second->last) return -1;
    Registration& r = *it->second;
    osip_message_t* m = clone_of(r.last);
    if (!m) return -1;
    set_cseq_number(m, cseq_number(m) + 1);
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
    set_param(&via->via_params, "branch", "z9hG4bK" + random_token(10));
    if (expires >= 0) {
        for (int i = osip_list_size(&m->headers) - 1; i >= 0; --i) {
            osip_header_t* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
            if (h && h->hname && strcasecmp(h->hname, "expires") == 0) {
                osip_list_remove(&m->headers, i);
                osip_header_free(h);
            }
        }
        osip_message_set_expires(m, std::to_string(expires).c_str());
        r.expires = expires;
    }
    // Answer the last challenge again so a refresh is not challenged every time.
    clear_list<osip_authorization_t>(&m->authorizations, osip_authorization_free);
    clear_list<osip_authorization_t>(&m->proxy_authorizations, osip_authorization_free);
    if (r.challenge.valid()) {
        const Credential* cred = credential_for(m, r.challenge.realm());
        if (cred) {
            std::string uri = uri_text(m->req_uri);
            std::string value = r.challenge.authorization(cred->user, cred->userid, cred->password,
                                                          cred->ha1, "REGISTER", uri.c_str(),
                                                          ++r.nc, random_token(8));
            set_authorization(m, r.challenge, value);
        }
    }
    *reg = m;
    return 0;
}

int SipContext::register_send_register(int rid, osip_message_t* reg) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = regs_.find(rid);
    if (it == regs_.end()) {
        if (reg) osip_message_free(reg);
        return -1;
    }
    if (!reg && register_build_register(rid, -1, &reg) < 0) return -1;
    if (!MSG_IS_REGISTER(reg)) {
        osip_message_free(reg);
        return -1;
    }
    Registration& r = *it->second;
    if (r.last) osip_message_free(r.last);
    r.last = clone_of(reg);
    // An older attempt still in flight would report a stale result.
    for (auto& [id, tx] : txs_)
        if (tx->rid == rid && !tx->completed) tx->rid = -1;
    return send_client_request(reg, 0, 0, rid, 0) < 0 ? -1 : 0;
}

int SipContext::register_remove(int rid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = regs_.find(rid);
    if (it == regs_.end()) return -1;
    regs_.erase(it);
    for (auto& [id, tx] : txs_)
        if (tx->rid == rid) tx->rid = -1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Out-of-dialog requests

int SipContext::message_build_request(osip_message_t** request, const char* method,
                                      const char* to, const char* from, const char* route) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!request || !method || !*method) return -1;
    if (!strcmp(method, "INVITE") || !strcmp(method, "REGISTER") || !strcmp(method, "ACK") ||
        !strcmp(method, "CANCEL") || !strcmp(method, "BYE"))
        return -1;
    *request = build_request(method, to, from, route, nullptr);
    return *request ? 0 : -1;
}

int SipContext::message_send_request(osip_message_t* request) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return send_client_request(request, 0, 0, 0, 0);
}

int SipContext::message_build_answer(int tid, int status, osip_message_t** answer) {
    return call_build_answer(tid, status, answer);
}

int SipContext::message_send_answer(int tid, int status, osip_message_t* answer) {
    return call_send_answer(tid, status, answer);
}

int SipContext::options_build_request(osip_message_t** request, const char* to,
                                      const char* from, const char* route) {
    return message_build_request(request, "OPTIONS", to, from, route);
}

int SipContext::options_send_request(osip_message_t* request) {
    return message_send_request(request);
}

}  // namespace orvik::sip
