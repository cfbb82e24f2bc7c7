// Addresses, building requests and responses, and sending them.
#include "sipstack/SipContext.h"

#include <arpa/inet.h>

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <cstdio>
#include <cstring>

namespace orvik::sip {

namespace {

// The placeholder local address used while the next hop is still being looked up; settle_contact
// rewrites only Contacts whose host is exactly this text.
const char* const kUnknownHopIp = "127.0.0.1";

// Notes about peers' mistakes: shown only at a raised trace level.
void debug(const std::string& text) {
    osip_trace(__FILE__, __LINE__, OSIP_INFO2, nullptr, "%s\n", text.c_str());
}

// Who hears of a request's outcome follows from its method and its dialog.
SipTxOwner owner_of(const char* method, int did) {
    // A null method is compared as the empty string and so falls through to the last line.
    std::string m = method ? method : "";
    if (m == "INVITE") return SipTxOwner::call;
    if (m == "BYE") return SipTxOwner::bye;
    if (m == "CANCEL") return SipTxOwner::cancel;
    if (m == "REGISTER") return SipTxOwner::registration;
    return did ? SipTxOwner::dialog_request : SipTxOwner::request;
}

const char* transport_name(SipProtocol p) {
    // Any protocol other than udp or tcp is named TLS.
    return p == SipProtocol::udp ? "UDP" : p == SipProtocol::tcp ? "TCP" : "TLS";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Addresses

std::string SipContext::local_ip(const sockaddr_in& dest) const {
    if (listen_address_ != "0.0.0.0" && !listen_address_.empty()) return listen_address_;
    return local_ip_for(dest);
}

// The address that reaches the request's next hop, else the listen address or loopback (a
// hop still being looked up: settle_contact puts the right one in when it is known).
std::string SipContext::local_ip_of(const osip_message_t* req) {
    sockaddr_in dest;
    std::string host;
    // 0 means resolved; both a failed lookup (-1) and a pending one (1) fall through.
    if (request_destination(req, dest, host) == 0) return local_ip(dest);
    if (listen_address_ != "0.0.0.0" && !listen_address_.empty()) return listen_address_;
    return kUnknownHopIp;
}

std::string SipContext::via_for(const std::string& ip) const {
    // The port is -1 when there is no transport, and every call makes a new branch.
    return via_text(transport_name(protocol_), ip, transport_ ? transport_->port() : -1,
                    random_token(10));
}

// Returns 0 with dest filled in, 1 while the name is being looked up, or -1 for no host, a bad
// port or a failed lookup. host is set whenever the URI had one, and send_client_request uses that
// to choose its error message.
int SipContext::request_destination(const osip_message_t* req, sockaddr_in& dest,
                                    std::string& host) {
    const osip_uri_t* uri = req->req_uri;
    // Loose routing: a first Route with the lr parameter is the next hop. A strict Route, one
    // without lr, leaves the Request-URI as the target.
    osip_route_t* route = static_cast<osip_route_t*>(osip_list_get(&req->routes, 0));
    if (route && route->url) {
        osip_uri_param_t* lr = nullptr;
        osip_uri_uparam_get_byname(route->url, const_cast<char*>("lr"), &lr);
        if (lr) uri = route->url;
    }
    if (!uri || !uri->host) return -1;
    int port = protocol_ == SipProtocol::tls ? 5061 : 5060;
    // atoi gives 0 for text that is not a number, and the range check rejects it; "sip:a@h:70000"
    // also returns -1.
    if (uri->port && *uri->port) port = atoi(uri->port);
    if (port <= 0 || port > 65535) return -1;
    host = uri->host;
    switch (dns_.find(uri->host, port, dest, sip_now_ms())) {
    case SipLookup::found:
        return 0;
    case SipLookup::failed:
        return -1;
    case SipLookup::unknown:
        break;
    }
    // Not yet known: the resolver is asked and the caller is told to wait.
    resolver_->ask(host);
    return 1;
}

// Per RFC 3261 18.2.2, a "received" value replaces the top Via's host, and an rport value replaces
// its port. Otherwise the Via port is used, or 5060 when there is none.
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
    // An rport without a value, as a request puts it, falls through to the Via port.
    if (rport && rport->gvalue && *rport->gvalue) port = atoi(rport->gvalue);
    else if (via->port && *via->port) port = atoi(via->port);
    if (port <= 0 || port > 65535) return -1;
    // A Via by name carries "received" when it came from a peer; a name unknown here is never
    // waited for.
    return dns_.find(host.c_str(), port, dest, sip_now_ms()) == SipLookup::found ? 0 : -1;
}

int SipContext::send_wire(const sockaddr_in& dest, const std::string& wire, int conn,
                          const std::string& host) {
    if (!transport_ || wire.empty()) return -1;
    // A connection opened for an answer is the asker's: it goes when idle, or to make room.
    bool answer = wire.compare(0, 8, "SIP/2.0 ") == 0;
    return transport_->send(dest, wire, conn, host, answer);
}

// ---------------------------------------------------------------------------------------------
// Building

void SipContext::add_common_headers(osip_message_t* m) {
    // Adds User-Agent only when one is configured and the message has none, so a second call adds
    // no duplicate.
    if (!user_agent_.empty() && header_value(m, "user-agent").empty())
        osip_message_set_header(m, "User-Agent", user_agent_.c_str());
}

// With a user the Contact is <sip:user@ip:port>, otherwise <sip:ip:port>. TCP and TLS add a
// transport parameter. snprintf cuts anything longer than 511 characters.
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

MessagePtr SipContext::build_request(const char* method, const char* to, const char* from,
                                     const char* route, const char* request_uri) {
    // Returns null when there is no transport, when To or From is missing or empty, or when To,
    // From, the Request-URI or the Route will not parse.
    if (!transport_ || !to || !from || !*to || !*from) return nullptr;
    osip_message_t* raw = nullptr;
    osip_message_init(&raw);
    MessagePtr m(raw);
    osip_message_set_method(raw, osip_strdup(method));
    osip_message_set_version(raw, osip_strdup("SIP/2.0"));
    // A status code of 0 marks the message as a request.
    osip_message_set_status_code(raw, 0);
    if (osip_message_set_to(raw, to) != 0 || !raw->to || !raw->to->url || !raw->to->url->host ||
        osip_message_set_from(raw, from) != 0 || !raw->from || !raw->from->url)
        return nullptr;
    osip_uri_t* ruri = nullptr;
    if (request_uri) {
        osip_uri_init(&ruri);
        if (osip_uri_parse(ruri, request_uri) != 0 || !ruri->host) {
            osip_uri_free(ruri);
            return nullptr;
        }
    } else {
        // Without an explicit Request-URI, the To URI is used.
        osip_uri_clone(raw->to->url, &ruri);
        // A To URI carries no headers or method into the Request-URI.
        clear_uri_params(&ruri->url_headers);
    }
    osip_message_set_uri(raw, ruri);
    // Every request gets a new five-character From tag.
    osip_from_set_tag(raw->from, osip_strdup(random_token(5).c_str()));
    if (route && *route) {
        if (osip_message_set_route(raw, route) != 0) return nullptr;
        osip_route_t* r = static_cast<osip_route_t*>(osip_list_get(&raw->routes, 0));
        osip_uri_param_t* lr = nullptr;
        // The lookup returns nonzero when lr is absent. lr is then added, so request_destination
        // treats this Route as a loose next hop.
        if (r && r->url && osip_uri_uparam_get_byname(r->url, const_cast<char*>("lr"), &lr) != 0)
            osip_uri_uparam_add(r->url, osip_strdup("lr"), nullptr);
    }
    // Must come after the Route is set, because the next hop depends on it. It may be the loopback
    // placeholder while the hop is resolving.
    std::string ip = local_ip_of(raw);
    std::string call_id = random_token(10) + "@" + ip;
    osip_message_set_call_id(raw, call_id.c_str());
    // An INVITE starts at CSeq 20, and any other method at 1.
    std::string cseq = std::string(strcmp(method, "INVITE") == 0 ? "20 " : "1 ") + method;
    osip_message_set_cseq(raw, cseq.c_str());
    osip_message_set_max_forwards(raw, "70");
    // dispatch_client rewrites this Via's host and port at send time to match the interface
    // actually used.
    osip_message_set_via(raw, via_for(ip).c_str());
    add_common_headers(raw);
    return m;
}

// Copies Via, From, To, Call-ID and CSeq from the request; did lets the To-tag follow the dialog.
MessagePtr SipContext::build_response(const osip_message_t& req, int did, const sockaddr_in& dest,
                                      int status) {
    osip_message_t* r = nullptr;
    osip_message_init(&r);
    MessagePtr out(r);
    osip_message_set_version(r, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(r, status);
    osip_message_set_reason_phrase(r, osip_strdup(reason_of(status)));
    osip_list_clone(&req.vias, &r->vias, reinterpret_cast<int (*)(void*, void**)>(osip_via_clone));
    osip_from_clone(req.from, &r->from);
    osip_to_clone(req.to, &r->to);
    osip_call_id_clone(req.call_id, &r->call_id);
    osip_cseq_clone(req.cseq, &r->cseq);
    // Any response above 100 without a To-tag gets one: the dialog's local tag when did names a
    // dialog, so every response in the dialog carries the same tag, otherwise a fresh random tag.
    // A 100 gets none.
    if (status > 100 && tag_of(r->to).empty()) {
        SipDialog* d = did ? find_dialog(did) : nullptr;
        std::string tag = d ? d->local_tag : random_token(5);
        osip_to_set_tag(r->to, osip_strdup(tag.c_str()));
    }
    bool invite = req.sip_method && strcmp(req.sip_method, "INVITE") == 0;
    // What a caller may ask this unit for (RFC 3261 11.2).
    if (req.sip_method && strcmp(req.sip_method, "OPTIONS") == 0 && status >= 200 && status < 300) {
        osip_message_set_allow(r, sip_allowed_methods);
        osip_message_set_accept(r, "application/sdp");
        // Supported is sent with an empty value.
        osip_message_set_header(r, "Supported", "");
    }
    // 101–299 answers to an INVITE carry the Record-Routes and a Contact, so the caller can form
    // the dialog. The Contact user is the Request-URI user, or empty when there is none.
    if (invite && status > 100 && status < 300) {
        osip_list_clone(&req.record_routes, &r->record_routes,
                        reinterpret_cast<int (*)(void*, void**)>(osip_record_route_clone));
        const char* user = req.req_uri && req.req_uri->username ? req.req_uri->username : "";
        set_contact(r, user, local_ip(dest));
    }
    add_common_headers(r);
    return out;
}

MessagePtr SipContext::build_in_dialog(SipDialog& d, const char* method) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    MessagePtr out(m);
    osip_message_set_method(m, osip_strdup(method));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_t* ruri = nullptr;
    osip_uri_init(&ruri);
    // The Request-URI is the dialog's remote target; when that will not parse, nothing is built.
    if (osip_uri_parse(ruri, d.remote_target.c_str()) != 0) {
        osip_uri_free(ruri);
        return nullptr;
    }
    osip_message_set_uri(m, ruri);
    osip_from_clone(d.local.get(), &m->from);
    osip_to_clone(d.remote.get(), &m->to);
    osip_message_set_call_id(m, d.call_id.c_str());
    // Routes are added in the stored order.
    for (const auto& r : d.routes) osip_message_set_route(m, r.c_str());
    char cseq[64];
    // ACK reuses the INVITE's CSeq number. Any other method first raises local_cseq: with
    // local_cseq 3, a BYE goes out as 4 and local_cseq stays 4. Building alone uses up the number,
    // even if the request is never sent.
    unsigned n = strcmp(method, "ACK") == 0 ? d.invite_cseq : ++d.local_cseq;
    snprintf(cseq, sizeof cseq, "%u %s", n, method);
    osip_message_set_cseq(m, cseq);
    osip_message_set_max_forwards(m, "70");
    std::string ip = local_ip_of(m);
    osip_message_set_via(m, via_for(ip).c_str());
    // Only an INVITE built here carries a Contact.
    if (strcmp(method, "INVITE") == 0)
        set_contact(m, d.local && d.local->url ? d.local->url->username : nullptr, ip);
    add_common_headers(m);
    return out;
}

// ACK of a non-2xx and CANCEL: the INVITE's Request-URI, top Via (same branch), From,
// Call-ID, Routes and CSeq number, with the given method and To.
MessagePtr SipContext::request_of_invite(const osip_message_t& invite, const char* method,
                                         const osip_to_t* to) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    MessagePtr out(m);
    osip_message_set_method(m, osip_strdup(method));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_clone(invite.req_uri, &m->req_uri);
    osip_via_t* via = nullptr;
    // The INVITE's top Via is cloned, not made anew, so the branch matches, as CANCEL and a
    // non-2xx ACK require; this is the only Via.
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
    return out;
}

// ---------------------------------------------------------------------------------------------
// Sending

int SipContext::send_client_request(MessagePtr req, int cid, int did, int rid, int conn_hint) {
    // Rejects a request with no CSeq method, no Call-ID or no Via. A transaction id is taken only
    // after these checks pass.
    if (!req || !transport_ || !req->cseq || !req->cseq->method || !req->call_id ||
        osip_list_size(&req->vias) < 1)
        return -1;
    bool invite = req->sip_method && strcmp(req->sip_method, "INVITE") == 0;
    SipTxOwner owner = owner_of(req->sip_method, did);
    auto tx = std::make_unique<SipTransaction>(
        next_tid_++, invite ? SipTxKind::invite_client : SipTxKind::non_invite_client, owner,
        std::move(req));
    osip_message_t* m = tx->request.get();
    tx->cid = cid;
    tx->did = did;
    tx->rid = rid;
    // tx->host is filled here, and the error branch below relies on it.
    int where = request_destination(m, tx->out.dest, tx->host);
    if (where < 0) {
        // A name known to have no address fails at once, as it did a moment ago.
        if (!tx->host.empty())
            fprintf(stderr, "sip: %s to %s failed: no address\n", tx->method.c_str(), tx->host.c_str());
        else
            debug("sip: no destination for " + tx->method);
        return -1;
    }
    if (where > 0) {
        // Sent when the resolver answers; a name that takes too long times out like a
        // request nobody answers.
        tx->resolving = true;
        // Keeps the connection hint for when the request goes out after the lookup.
        tx->conn = conn_hint;
        tx->out.deadline = sip_now_ms() + sip_transaction_timeout;
        // The pending transaction is stored unsent and its id is returned.
        return add_transaction(std::move(tx))->tid;
    }
    // When resolved, the request is sent first and stored only if sending worked. On failure the
    // transaction is dropped and -1 returned.
    if (dispatch_client(*tx, conn_hint) < 0) return -1;
    return add_transaction(std::move(tx))->tid;
}

// A request built while its next hop was being looked up got a loopback Contact from this
// layer; once the hop is known, that Contact (and a registration's copy for its refreshes)
// takes the address that reaches it.
void SipContext::settle_contact(SipTransaction& tx) {
    // If the address that reaches the hop is itself the loopback, nothing needs changing.
    std::string ip = local_ip(tx.out.dest);
    if (ip == kUnknownHopIp) return;
    auto settle = [&ip](osip_message_t* m) {
        // Only Contacts whose host is exactly the placeholder change; any other Contact is left
        // alone.
        for (int i = 0; m && i < osip_list_size(&m->contacts); ++i) {
            auto* c = static_cast<osip_contact_t*>(osip_list_get(&m->contacts, i));
            if (!c || !c->url || !c->url->host || strcmp(c->url->host, kUnknownHopIp) != 0) continue;
            replace_text(c->url->host, ip.c_str());
        }
    };
    settle(tx.request.get());
    auto reg = regs_.find(tx.rid);
    // The registration's stored copy is settled only when this transaction is the registration's
    // own.
    if (tx.owner == SipTxOwner::registration && reg != regs_.end()) settle(reg->second->last.get());
}

// Puts a client request on the wire once its destination is known.
int SipContext::dispatch_client(SipTransaction& tx, int conn_hint) {
    osip_message_t* m = tx.request.get();
    // The sent-by of our Via follows the interface that reaches the destination.
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
    std::string ip = local_ip(tx.out.dest);
    // Host and port are rewritten before serialising, so the wire text carries them.
    replace_text(via->host, ip.c_str());
    replace_text(via->port, std::to_string(port()).c_str());
    tx.out.wire = wire_of(m);
    // Records the nonce of the first Authorization, then of the first Proxy-Authorization, and the
    // latter wins when both exist. A value starting with a quote loses its first and last
    // characters, so "\"abc\"" becomes abc. retry_with_credentials compares it with the next
    // challenge.
    for (int i = 0; i < 2; ++i) {
        osip_authorization_t* a = nullptr;
        if (i == 0) osip_message_get_authorization(m, 0, &a);
        else osip_message_get_proxy_authorization(m, 0, &a);
        if (a && a->nonce) {
            std::string n = a->nonce;
            if (n.size() >= 2 && n.front() == '"') n = n.substr(1, n.size() - 2);
            tx.auth_nonce = n;
        }
    }
    // The transport may pick a connection other than the hint; the one it used is kept.
    int used = send_wire(tx.out.dest, tx.out.wire, conn_hint, tx.host);
    if (used < 0) {
        debug("sip: cannot send " + tx.method);
        return -1;
    }
    tx.conn = used;
    // Retransmission timing is armed only for UDP; the transaction timeout is armed either way.
    tx.out.arm(sip_now_ms(), protocol_ == SipProtocol::udp, sip_transaction_timeout);
    return 0;
}

int SipContext::send_response(SipTransaction& tx, MessagePtr res) {
    tx.out.wire = wire_of(res.get());
    tx.response = std::move(res);
    sockaddr_in dest = tx.out.dest;
    int conn = tx.conn;
    // Over UDP, or when the request's connection is gone, the destination is worked out again from
    // the top Via. Otherwise the stored destination and connection are reused.
    if (protocol_ == SipProtocol::udp || !transport_ || !transport_->has_connection(conn)) {
        if (response_destination(tx.response.get(), dest, tx.host) < 0) return -1;
    }
    int used = send_wire(dest, tx.out.wire, conn, tx.host);
    if (used < 0) return -1;
    tx.conn = used;
    // The stored destination changes only after a send that worked.
    tx.out.dest = dest;
    return 0;
}

int SipContext::send_stateless_response(const osip_message_t& req, int status,
                                        const sockaddr_in& from, int conn, const char* allow) {
    // No dialog (did 0). The optional Allow is added after the response is built.
    MessagePtr res = build_response(req, 0, from, status);
    if (allow) osip_message_set_allow(res.get(), allow);
    return send_stateless(*res, from, conn);
}

// 503 with the time after which a peer may try again (RFC 3261 21.5.4).
void SipContext::send_overloaded(const osip_message_t& req, const sockaddr_in& from, int conn) {
    MessagePtr res = build_response(req, 0, from, 503);
    // A peer may try again after 5 seconds.
    osip_message_set_header(res.get(), "Retry-After", "5");
    send_stateless(*res, from, conn);
}

int SipContext::send_stateless(osip_message_t& res, const sockaddr_in& from, int conn) {
    std::string wire = wire_of(&res);
    sockaddr_in dest = from;
    std::string host;
    // Uses the same rule as send_response to choose a destination, but without a transaction to
    // keep it in.
    if (protocol_ == SipProtocol::udp || !transport_ || !transport_->has_connection(conn)) {
        if (response_destination(&res, dest, host) < 0) return -1;
    }
    return send_wire(dest, wire, conn, host) < 0 ? -1 : 0;
}

}  // namespace orvik::sip
