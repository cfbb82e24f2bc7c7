// Received messages: the checks every request passes (RFC 3261 8.2), and the server side of
// transactions and dialogs.
#include "sipstack/SipContext.h"

#include <arpa/inet.h>
#include <strings.h>

#include <osipparser2/osip_parser.h>

#include <cctype>
#include <cstring>

namespace orvik::sip {

namespace {

// Answered by the layer itself: nobody registers with this unit, and it offers no event package.
constexpr const char* refused_methods[] = {"REGISTER", "SUBSCRIBE"};
constexpr const char* handled_methods[] = {"INVITE", "ACK",  "CANCEL", "OPTIONS",
                                           "BYE",    "MESSAGE", "INFO", "NOTIFY"};

void debug(const std::string& text) {
    osip_trace(__FILE__, __LINE__, OSIP_INFO2, nullptr, "%s\n", text.c_str());
}

// What a call needs from its far end, whatever the far end holds otherwise.
bool always_taken_in_dialog(const char* method) {
    for (const char* m : {"BYE", "INFO", "INVITE", "UPDATE"})
        if (strcmp(m, method) == 0) return true;
    return false;
}

bool known_method(const char* method) {
    for (const char* m : handled_methods)
        if (strcmp(m, method) == 0) return true;
    for (const char* m : refused_methods)
        if (strcmp(m, method) == 0) return true;
    return false;
}

// Digits only, and below 2^31 (RFC 3261 8.1.1.5).
bool valid_cseq_number(const char* n) {
    if (!n || !*n || strlen(n) > 10) return false;
    for (const char* p = n; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
    return strtoull(n, nullptr, 10) <= 2147483647ULL;
}

// The body bytes a datagram really carries after its header.
size_t datagram_body_size(const char* data, size_t len) {
    static const char crlf2[] = "\r\n\r\n";
    const char* end = static_cast<const char*>(memmem(data, len, crlf2, 4));
    if (end) return len - static_cast<size_t>(end + 4 - data);
    end = static_cast<const char*>(memmem(data, len, "\n\n", 2));
    return end ? len - static_cast<size_t>(end + 2 - data) : 0;
}

// A datagram's Content-Length must be a number no larger than the body it came with
// (RFC 3261 18.3); a missing one means the rest of the datagram.
bool content_length_fits(const osip_message_t& m, const char* data, size_t len) {
    if (!m.content_length || !m.content_length->value) return true;
    const char* v = m.content_length->value;
    if (!*v || strlen(v) > 10) return false;
    for (const char* p = v; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
    return strtoull(v, nullptr, 10) <= datagram_body_size(data, len);
}

// "Method SP Request-URI SP SIP-Version CRLF", single spaces (RFC 3261 25.1): extra or
// embedded white space, or a URI in angle brackets, makes a bad request.
bool request_line_well_formed(const char* data, size_t len) {
    const char* end = static_cast<const char*>(memchr(data, '\n', len));
    if (!end) return false;
    std::string line(data, static_cast<size_t>(end - data));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (a == 0 || b == std::string::npos || b == a + 1 || b + 1 >= line.size()) return false;
    if (line.find_first_of(" \t", b + 1) != std::string::npos) return false;
    if (line.find('\t') != std::string::npos) return false;
    return line[a + 1] != '<';
}

// The option tags of Require headers: this unit supports no extension (RFC 3261 8.2.2.3).
std::string required_options(const osip_message_t& req) {
    std::string out;
    for (int i = 0;; ++i) {
        osip_header_t* h = nullptr;
        if (osip_message_header_get_byname(&req, "require", i, &h) < 0 || !h) break;
        if (!h->hvalue || !*h->hvalue) continue;
        if (!out.empty()) out += ", ";
        out += h->hvalue;
    }
    return out;
}

// A session description this unit reads, or no body at all (RFC 3261 8.2.3).
bool body_is_sdp(const osip_message_t& req) {
    if (osip_list_size(&req.bodies) == 0) return true;
    const osip_content_type_t* ct = req.content_type;
    return !ct || !ct->type || !ct->subtype ||
           (strcasecmp(ct->type, "application") == 0 && strcasecmp(ct->subtype, "sdp") == 0);
}

}  // namespace

void SipContext::handle_packet(const char* data, size_t len, const sockaddr_in& from, int conn) {
    // Keep-alives and stray line ends.
    size_t i = 0;
    while (i < len && (data[i] == '\r' || data[i] == '\n' || data[i] == ' ')) ++i;
    if (i == len) return;
    size_t parsed = sip_parsed_size(data, len);
    if (parsed > sip_parse_limit) {
        ++dropped_;
        debug("sip: dropped a message of " + std::to_string(len) + " bytes with too many header items");
        return;
    }
    std::string text(data, len);
    osip_message_t* raw = nullptr;
    osip_message_init(&raw);
    MessagePtr m(raw);
    bool ok = osip_message_parse(raw, text.c_str(), text.size()) == 0 && raw->cseq &&
              raw->cseq->method && raw->cseq->number && raw->call_id && raw->from && raw->to &&
              raw->from->url && raw->to->url && osip_list_size(&raw->vias) > 0;
    if (ok && MSG_IS_REQUEST(raw)) ok = raw->sip_method && raw->req_uri;
    if (ok && MSG_IS_RESPONSE(raw))
        ok = raw->status_code >= 100 && raw->status_code < 700 && raw->sip_version &&
             strcasecmp(raw->sip_version, "SIP/2.0") == 0 && valid_cseq_number(raw->cseq->number);
    if (!ok) {
        ++dropped_;
        debug("sip: dropped a malformed message of " + std::to_string(len) + " bytes");
        return;
    }
    if (MSG_IS_RESPONSE(raw)) {
        on_response(std::move(m));
        return;
    }
    mark_source(*raw, from);
    if (refuse_bad_request(*raw, data, len, from, conn)) return;
    arriving_size_ = parsed;
    on_request(std::move(m), from, conn);
}

// Marks in the top Via where the request really came from, on every transport: what reads
// the sender's address (the application's checks among them) gets the source, not what the
// sender wrote. The source port (rport) only for datagrams: a connection's port is nobody's
// address to answer to; a response goes back on the connection or to the sent-by port.
void SipContext::mark_source(osip_message_t& req, const sockaddr_in& from) {
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&req.vias, 0));
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    osip_generic_param_t* rport = nullptr;
    osip_generic_param_t* received = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
    osip_via_param_get_byname(via, const_cast<char*>("received"), &received);
    // A "received" the sender wrote itself is a claim like any other: replaced by the truth.
    if (rport || received || !via->host || strcmp(via->host, ip) != 0)
        set_param(&via->via_params, "received", ip);
    if (rport && protocol_ == SipProtocol::udp)
        set_param(&via->via_params, "rport", std::to_string(ntohs(from.sin_port)));
}

// Answers (or drops) a request the layer must refuse before any transaction sees it.
bool SipContext::refuse_bad_request(const osip_message_t& req, const char* data, size_t len,
                                    const sockaddr_in& from, int conn) {
    bool sip_uri = req.req_uri->scheme && (strcasecmp(req.req_uri->scheme, "sip") == 0 ||
                                           strcasecmp(req.req_uri->scheme, "sips") == 0);
    bool ack = strcmp(req.sip_method, "ACK") == 0;
    std::string unsupported = ack || strcmp(req.sip_method, "CANCEL") == 0 ? "" : required_options(req);
    int status = 0;
    if (!request_line_well_formed(data, len) || (sip_uri && !req.req_uri->host)) status = 400;
    else if (!req.sip_version || strcasecmp(req.sip_version, "SIP/2.0") != 0) status = 505;
    else if (!known_method(req.sip_method)) status = 501;
    else if (!valid_cseq_number(req.cseq->number) || strcmp(req.sip_method, req.cseq->method) != 0)
        status = 400;
    else if (conn == 0 && protocol_ == SipProtocol::udp && !content_length_fits(req, data, len))
        status = 400;
    else if (!sip_uri) status = 416;
    else if (!unsupported.empty()) status = 420;
    else if (strcmp(req.sip_method, "INVITE") == 0 && !body_is_sdp(req)) status = 415;
    if (!status) return false;
    ++dropped_;
    debug("sip: refused a " + std::string(req.sip_method) + " with " + std::to_string(status));
    if (ack) return true;  // an ACK is never answered
    MessagePtr res = build_response(req, 0, from, status);
    if (status == 501) osip_message_set_allow(res.get(), sip_allowed_methods);
    if (status == 420) osip_message_set_header(res.get(), "Unsupported", unsupported.c_str());
    if (status == 415) osip_message_set_accept(res.get(), "application/sdp");
    send_stateless(*res, from, conn);
    return true;
}

void SipContext::on_request(MessagePtr req, const sockaddr_in& from, int conn) {
    const char* method = req->sip_method;
    if (strcmp(method, "ACK") == 0) {
        on_ack(std::move(req));
        return;
    }
    // Where a new transaction would be charged: a server's or a known peer's share first,
    // else the room everybody shares, if one has room for the request, its event and a place
    // in the backlog.
    SipSender sender = known_ ? known_(from.sin_addr.s_addr) : SipSender::stranger;
    arriving_share_ = budget_.admits(from.sin_addr.s_addr, 2 * arriving_size_, sender);
    bool fits = arriving_share_ != SipServerBudget::Share::none;
    // What passes the budget anyway (a CANCEL, a BYE) counts in the common room.
    if (!fits) arriving_share_ = SipServerBudget::Share::common;
    if (strcmp(method, "CANCEL") == 0) {
        on_cancel(std::move(req), from, conn);
        return;
    }
    // A retransmission gets the last response again.
    if (SipTransaction* tx = find_server_tx(req.get(), method)) {
        if (!tx->out.wire.empty()) send_wire(tx->out.dest, tx->out.wire, tx->conn, tx->host);
        return;
    }
    // The same request by another path while the first is still being served.
    if (find_merged_tx(req.get())) {
        send_stateless_response(*req, 482, from, conn, nullptr);
        return;
    }
    bool in_dialog = !tag_of(req->to).empty();
    // A request in a dialog costs what any does; past what its sender may hold it is dropped
    // as the unit would drop it unanswered anyway, unless the call needs it.
    if (in_dialog && !fits && !always_taken_in_dialog(method)) {
        ++dropped_;
        return;
    }
    // A flood of new requests must not grow the tables without bound.
    if (txs_.size() >= sip_max_transactions) {
        ++dropped_;
        send_overloaded(*req, from, conn);
        return;
    }
    // More new requests than the application can take soon, or than the unit can hold:
    // refused at once, so that those it takes are answered in time.
    if (!in_dialog && !fits) {
        ++dropped_;
        send_overloaded(*req, from, conn);
        return;
    }
    if (!tag_of(req->to).empty()) {
        on_in_dialog_request(std::move(req), from, conn);
        return;
    }
    if (strcmp(method, "INVITE") == 0) {
        on_new_invite(std::move(req), from, conn);
        return;
    }
    if (strcmp(method, "BYE") == 0) {
        send_stateless_response(*req, 481, from, conn, nullptr);
        return;
    }
    if (strcmp(method, "REGISTER") == 0 || strcmp(method, "SUBSCRIBE") == 0) {
        int status = method[0] == 'R' ? 405 : 489;
        SipTransaction* tx = new_server_tx(std::move(req), from, conn);
        MessagePtr res = build_response(*tx->request, tx->did, tx->out.dest, status);
        if (status == 405) osip_message_set_allow(res.get(), sip_allowed_methods);
        send_response(*tx, std::move(res));
        tx->answered(status, sip_now_ms(), protocol_ == SipProtocol::udp);
        return;
    }
    SipTransaction* tx = new_server_tx(std::move(req), from, conn);
    queue_event(message_new, tx, tx->request.get(), nullptr, 0);
}

void SipContext::on_in_dialog_request(MessagePtr req, const sockaddr_in& from, int conn) {
    SipDialog* d = find_dialog_for(req.get(), true);
    if (!d) {
        send_stateless_response(*req, 481, from, conn, nullptr);
        return;
    }
    unsigned n = cseq_number(req.get());
    SipTransaction* tx = new_server_tx(std::move(req), from, conn, d->cid);
    const osip_message_t* r = tx->request.get();
    tx->did = d->did;
    if (tx->method == "BYE") {
        send_response(*tx, build_response(*r, tx->did, tx->out.dest, 200));
        tx->answered(200, sip_now_ms(), protocol_ == SipProtocol::udp);
        d->end();
        d->stop_waiting_ack();
        queue_event(call_closed, tx, r, nullptr, d->did);
        if (SipCall* c = find_call(d->cid)) end_call_later(*c, 0);
    } else if (tx->invite()) {
        if (n) d->invite_cseq = n;
        osip_contact_t* ct = nullptr;
        osip_message_get_contact(r, 0, &ct);
        if (ct && ct->url) d->remote_target = uri_text(ct->url);
        send_response(*tx, build_response(*r, tx->did, tx->out.dest, 100));
        queue_event(call_reinvite, tx, r, nullptr, d->did);
    } else {
        queue_event(call_message_new, tx, r, nullptr, d->did);
        if (!answered_in_dialog_.empty() && !answered_in_dialog_.count(tx->method)) leave_unanswered(*tx);
    }
}

// Its event carries the request; the transaction only absorbs copies until it ends.
void SipContext::leave_unanswered(SipTransaction& tx) {
    let_go_of_request(tx);
    tx.expire = sip_now_ms() + sip_transaction_timeout;
    sweep_at(tx, tx.expire);
}

void SipContext::on_new_invite(MessagePtr req, const sockaddr_in& from, int conn) {
    int cid = next_cid_++;
    SipTransaction* tx = new_server_tx(std::move(req), from, conn, cid);
    const osip_message_t& r = *tx->request;
    auto call = std::make_unique<SipCall>();
    call->cid = cid;
    call->invite_tid = tx->tid;
    auto d = std::make_unique<SipDialog>(next_did_++, call->cid, false, r, nullptr, random_token(5));
    d->take_target(r, r.from->url);
    d->take_route_set(r);
    look_ahead(*d);
    d->conn = conn;
    call->call_id = d->call_id;
    tx->did = d->did;
    int did = d->did;
    calls_[call->cid] = std::move(call);
    dialogs_[did] = std::move(d);
    send_response(*tx, build_response(r, did, tx->out.dest, 100));
    queue_event(call_invite, tx, &r, nullptr, did);
}

void SipContext::on_ack(MessagePtr ack) {
    // ACK of a non-2xx final: same branch as the INVITE.
    if (SipTransaction* tx = find_server_tx(ack.get(), "INVITE")) {
        if (tx->acked(sip_now_ms(), protocol_ == SipProtocol::udp)) return;
    }
    SipDialog* d = find_dialog_for(ack.get(), true);
    if (d && d->waiting_ack()) {
        bool bye = d->stop_waiting_ack();
        d->ok.wire.clear();
        queue_call_event(call_ack, d->cid, d->did, ack.get());
        if (bye) send_bye(*d);
    }
}

void SipContext::on_cancel(MessagePtr req, const sockaddr_in& from, int conn) {
    SipTransaction* inv = find_server_tx(req.get(), "INVITE");
    if (!inv) {
        send_stateless_response(*req, 481, from, conn, nullptr);
        return;
    }
    // A copy of a CANCEL already answered gets that answer again.
    if (SipTransaction* done = find_server_tx(req.get(), "CANCEL")) {
        if (!done->out.wire.empty()) send_wire(done->out.dest, done->out.wire, done->conn, done->host);
        return;
    }
    SipTransaction* tx = new_server_tx(std::move(req), from, conn);
    Clock now = sip_now_ms();
    bool udp = protocol_ == SipProtocol::udp;
    send_response(*tx, build_response(*tx->request, tx->did, tx->out.dest, 200));
    tx->answered(200, now, udp);
    if (!inv->finished()) {
        send_response(*inv, build_response(*inv->request, inv->did, inv->out.dest, 487));
        inv->answered(487, now, udp);
        if (SipDialog* d = find_dialog(inv->did)) d->end();
        queue_event(call_cancelled, inv, inv->request.get(), nullptr, inv->did);
        if (SipCall* c = find_call(inv->cid)) end_call_later(*c, 0);
    }
}

}  // namespace orvik::sip
