// Received messages: parsing, and the server side of transactions and dialogs.
#include "sipstack/SipContext.h"

#include <arpa/inet.h>
#include <strings.h>

#include <osipparser2/osip_parser.h>

#include <cstring>

namespace orvik::sip {

namespace {

constexpr size_t max_transactions = 4096;
// Answered by the layer itself: nobody registers with this unit, and it offers no event package.

void debug(const std::string& text) {
    osip_trace(__FILE__, __LINE__, OSIP_INFO2, nullptr, "%s\n", text.c_str());
}

}  // namespace

void SipContext::handle_packet(const char* data, size_t len, const sockaddr_in& from, int conn) {
    // Keep-alives and stray line ends.
    size_t i = 0;
    while (i < len && (data[i] == '\r' || data[i] == '\n' || data[i] == ' ')) ++i;
    if (i == len) return;
    std::string text(data, len);
    osip_message_t* raw = nullptr;
    osip_message_init(&raw);
    MessagePtr m(raw);
    bool ok = osip_message_parse(raw, text.c_str(), text.size()) == 0 && raw->cseq &&
              raw->cseq->method && raw->cseq->number && raw->call_id && raw->from && raw->to &&
              raw->from->url && raw->to->url && osip_list_size(&raw->vias) > 0;
    if (ok && MSG_IS_REQUEST(raw)) ok = raw->sip_method && raw->req_uri && raw->req_uri->host;
    if (ok && MSG_IS_RESPONSE(raw)) ok = raw->status_code >= 100 && raw->status_code < 700;
    if (!ok) {
        ++dropped_;
        debug("sip: dropped a malformed message of " + std::to_string(len) + " bytes");
        return;
    }
    if (MSG_IS_RESPONSE(raw)) {
        on_response(std::move(m));
        return;
    }
    if (strcmp(raw->sip_method, raw->cseq->method) != 0) {
        ++dropped_;
        debug("sip: dropped a malformed message of " + std::to_string(len) + " bytes");
        return;
    }
    on_request(std::move(m), from, conn);
}

void SipContext::on_request(MessagePtr req, const sockaddr_in& from, int conn) {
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
        on_ack(std::move(req));
        return;
    }
    if (strcmp(method, "CANCEL") == 0) {
        on_cancel(std::move(req), from, conn);
        return;
    }
    // A retransmission gets the last response again.
    if (SipTransaction* tx = find_server_tx(req.get(), method)) {
        if (!tx->out.wire.empty()) send_wire(tx->out.dest, tx->out.wire, tx->conn, tx->host);
        return;
    }
    // A flood of new requests must not grow the tables without bound.
    if (txs_.size() >= max_transactions) {
        ++dropped_;
        send_stateless_response(*req, 503, from, conn, nullptr);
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
        tx->state = SipTxState::completed;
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
    SipTransaction* tx = new_server_tx(std::move(req), from, conn);
    const osip_message_t* r = tx->request.get();
    tx->cid = d->cid;
    tx->did = d->did;
    if (tx->method == "BYE") {
        send_response(*tx, build_response(*r, tx->did, tx->out.dest, 200));
        tx->state = SipTxState::completed;
        d->ended = true;
        d->waiting_ack = false;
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
    }
}

void SipContext::on_new_invite(MessagePtr req, const sockaddr_in& from, int conn) {
    SipTransaction* tx = new_server_tx(std::move(req), from, conn);
    const osip_message_t& r = *tx->request;
    auto call = std::make_unique<SipCall>();
    call->cid = next_cid_++;
    call->invite_tid = tx->tid;
    auto d = std::make_unique<SipDialog>(next_did_++, call->cid, false, r, nullptr, random_token(5));
    d->take_target(r, r.from->url);
    d->take_route_set(r);
    d->conn = conn;
    call->call_id = d->call_id;
    tx->cid = call->cid;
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
        if (tx->state == SipTxState::completed) {
            tx->state = SipTxState::confirmed;
            tx->out.next = 0;
            tx->expire = sip_now_ms() + (protocol_ == SipProtocol::udp ? 5000 : 0);
            return;
        }
    }
    SipDialog* d = find_dialog_for(ack.get(), true);
    if (d && d->waiting_ack) {
        d->waiting_ack = false;
        d->ok.wire.clear();
        queue_call_event(call_ack, d->cid, d->did, ack.get());
        if (d->bye_after_ack) send_bye(*d);
    }
}

void SipContext::on_cancel(MessagePtr req, const sockaddr_in& from, int conn) {
    SipTransaction* inv = find_server_tx(req.get(), "INVITE");
    if (!inv) {
        send_stateless_response(*req, 481, from, conn, nullptr);
        return;
    }
    SipTransaction* tx = find_server_tx(req.get(), "CANCEL");
    if (!tx) tx = new_server_tx(std::move(req), from, conn);
    send_response(*tx, build_response(*tx->request, tx->did, tx->out.dest, 200));
    tx->state = SipTxState::completed;
    if (!inv->finished()) {
        send_response(*inv, build_response(*inv->request, inv->did, inv->out.dest, 487));
        inv->state = SipTxState::completed;
        inv->out.arm(sip_now_ms(), protocol_ == SipProtocol::udp, sip_transaction_timeout);
        if (SipDialog* d = find_dialog(inv->did)) d->ended = true;
        queue_event(call_cancelled, inv, inv->request.get(), nullptr, inv->did);
        if (SipCall* c = find_call(inv->cid)) end_call_later(*c, 0);
    }
}

}  // namespace orvik::sip
