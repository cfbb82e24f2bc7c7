// Calls: the INVITE from both sides, the dialogs of its forks, ACK, CANCEL and BYE.
#include "base/Mutex.h"
#include "sipstack/SipContext.h"

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <cstring>

namespace orvik::sip {

int SipContext::call_build_initial_invite(MessagePtr* invite, const char* to,
                                          const char* from, const char* route,
                                          const char* subject) {
    RecursiveMutexLock lock(mutex_);
    if (!invite) return -1;
    // Builds only; the caller may change the INVITE before call_send_initial_invite.
    MessagePtr m = build_request("INVITE", to, from, route, nullptr);
    *invite = nullptr;
    if (!m) return -1;
    if (subject && *subject) osip_message_set_header(m.get(), "Subject", subject);
    // The Contact's user is the From user. Its host may be the loopback placeholder, which
    // settle_contact replaces once the hop is known.
    set_contact(m.get(), m->from->url->username, local_ip_of(m.get()));
    osip_message_set_allow(m.get(), sip_allowed_methods);
    *invite = std::move(m);
    return 0;
}

int SipContext::call_send_initial_invite(MessagePtr invite) {
    RecursiveMutexLock lock(mutex_);
    MessagePtr m = std::move(invite);
    if (!m || !MSG_IS_INVITE(m.get())) return -1;
    // The call is recorded before sending, so the transaction can refer to its cid; it is erased
    // again if the send fails.
    auto call = std::make_unique<SipCall>();
    call->cid = next_cid_++;
    call->outgoing = true;
    call->cseq = cseq_number(m.get());
    int cid = call->cid;
    calls_[cid] = std::move(call);
    int tid = send_client_request(std::move(m), cid, 0, 0, 0);
    if (tid < 0) {
        calls_.erase(cid);
        return -1;
    }
    calls_[cid]->invite_tid = tid;
    return cid;
}

int SipContext::call_build_answer(int tid, int status, MessagePtr* answer) {
    RecursiveMutexLock lock(mutex_);
    if (!answer) return -1;
    *answer = nullptr;
    SipTransaction* tx = find_tx(tid);
    // Without its request: one left unanswered for good.
    if (!tx || !tx->server() || tx->finished() || !tx->request || status < 100 || status > 699) return -1;
    *answer = build_response(*tx->request, tx->did, tx->out.dest, status);
    return *answer ? 0 : -1;
}

int SipContext::call_send_answer(int tid, int status, MessagePtr answer) {
    RecursiveMutexLock lock(mutex_);
    MessagePtr res = std::move(answer);
    SipTransaction* tx = find_tx(tid);
    if (!tx || !tx->server() || tx->finished() || !tx->request) return -1;
    if (!res) {
        if (status < 100 || status > 699) return -1;
        res = build_response(*tx->request, tx->did, tx->out.dest, status);
    }
    // When an answer is given, its own status code replaces the status argument.
    status = res->status_code;
    if (send_response(*tx, std::move(res)) < 0) return -1;
    Clock now = sip_now_ms();
    bool udp = protocol_ == SipProtocol::udp;
    tx->answered(status, now, udp);
    // At once, not at the next sweep: a flood's answered requests would stand against the
    // budget until then.
    if (tx->finished()) let_go_of_request(*tx);
    // A provisional answer, or any answer to a non-INVITE, needs no dialog work.
    if (status < 200 || !tx->invite()) return 0;
    SipDialog* d = find_dialog(tx->did);
    // A 2xx confirms the dialog and makes it wait for the ACK. The dialog keeps the 2xx wire text
    // and destination and resends it on its own timer.
    if (status < 300) {
        if (d) {
            d->confirm();
            d->await_ack();
            d->ok.wire = tx->out.wire;
            d->ok.dest = tx->out.dest;
            d->conn = tx->conn;
            // Resent over connections too: a proxy may carry it on over UDP, and proxies do
            // not resend a 2xx.
            d->ok.arm(now, true, sip_transaction_timeout);
        }
        return 0;
    }
    SipCall* c = find_call(tx->cid);
    if (c && c->invite_tid == tid) {  // initial INVITE refused: the call is over
        if (d) d->end();
        // A delay of 0 releases the call at once; a refused re-INVITE leaves the call alone.
        end_call_later(*c, 0);
    }
    return 0;
}

namespace {

// Only the caller ACKs, and only a confirmed dialog.
bool may_ack(const SipDialog& d) { return d.uac && d.confirmed(); }

// A request in a dialog that has not ended: the callee may send one while it is early.
bool may_request(const SipDialog& d) { return !d.ended() && (d.confirmed() || !d.uac); }

}  // namespace

// Builds only when the dialog exists and passes the given rule; otherwise *out is null and -1 is
// returned.
int SipContext::build_for_dialog(int did, const char* method, bool (*may)(const SipDialog&),
                                 MessagePtr* out) {
    RecursiveMutexLock lock(mutex_);
    if (!out || !method) return -1;
    SipDialog* d = find_dialog(did);
    *out = d && may(*d) ? build_in_dialog(*d, method) : nullptr;
    return *out ? 0 : -1;
}

int SipContext::call_build_ack(int did, MessagePtr* ack) {
    return build_for_dialog(did, "ACK", may_ack, ack);
}

int SipContext::call_send_ack(int did, MessagePtr ack) {
    RecursiveMutexLock lock(mutex_);
    MessagePtr m = std::move(ack);
    SipDialog* d = find_dialog(did);
    if (!d || !may_ack(*d)) return -1;
    if (!m) m = build_in_dialog(*d, "ACK");
    if (!m) return -1;
    std::string host;
    // d->ack keeps the destination. While the name resolves, the ACK waits in waiting_acks_ under
    // its dialog id and 0 is returned.
    int where = request_destination(m.get(), d->ack.dest, host);
    if (where < 0) return -1;
    if (where > 0) {
        waiting_acks_.push_back({did, std::move(m)});
        return 0;
    }
    return send_ack_now(*d, std::move(m), host);
}

// The ACK has no transaction. Its wire text stays in d.ack, so on_invite_response can resend it
// when a 2xx repeats. Only the Via host is rewritten, not the port.
int SipContext::send_ack_now(SipDialog& d, MessagePtr ack, const std::string& host) {
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&ack->vias, 0));
    if (via) replace_text(via->host, local_ip(d.ack.dest).c_str());
    d.ack.wire = wire_of(ack.get());
    d.host = host;
    int used = send_wire(d.ack.dest, d.ack.wire, d.conn, host);
    if (used < 0) return -1;
    d.conn = used;
    return 0;
}

int SipContext::call_build_request(int did, const char* method, MessagePtr* request) {
    return build_for_dialog(did, method, may_request, request);
}

int SipContext::call_send_request(int did, MessagePtr request) {
    RecursiveMutexLock lock(mutex_);
    MessagePtr m = std::move(request);
    SipDialog* d = find_dialog(did);
    if (!d || !m) return -1;
    // Unlike call_build_request, this sends without checking may_request. It uses the dialog's
    // call, id and connection.
    return send_client_request(std::move(m), d->cid, d->did, 0, d->conn);
}

// CANCEL while early, 603 to an unanswered incoming call, BYE once confirmed.
int SipContext::call_terminate(int cid, int did) {
    RecursiveMutexLock lock(mutex_);
    SipCall* call = find_call(cid);
    if (!call) return -1;
    SipDialog* d = did > 0 ? find_dialog(did) : nullptr;
    if (d && d->cid != cid) d = nullptr;
    // When did is missing or belongs to another call, the call's established dialog is used; with
    // several, the last one in map order wins.
    if (!d) {
        for (auto& [id, dd] : dialogs_)
            if (dd->cid == cid && dd->established()) d = dd.get();
    }
    SipTransaction* inv = find_tx(call->invite_tid);
    if (call->outgoing) {
        if (d && d->established()) {
            send_bye(*d);
            return 0;
        }
        if (inv && !inv->finished() && !call->cancelled) {
            call->cancelled = true;
            // CANCEL may go only once a provisional has arrived (proceeding). Before that it is
            // marked pending, and on_invite_response sends it on the first provisional.
            if (inv->state() == SipTxState::proceeding) send_cancel(*inv);
            else call->cancel_pending = true;
            return 0;
        }
        return -1;
    }
    if (inv && inv->server() && !inv->finished()) {
        // An incoming call not yet answered is declined with 603.
        call_send_answer(inv->tid, 603, nullptr);
        return 0;
    }
    if (d && d->established()) {
        if (d->waiting_ack()) {  // a BYE must not overtake the ACK of our 2xx
            d->defer_bye();
            return 0;
        }
        send_bye(*d);
        return 0;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Our INVITE's responses

// The dialog a provisional or 2xx response with a To-tag belongs to; a new fork makes one.
SipDialog* SipContext::dialog_of_response(SipTransaction& tx, const osip_message_t& res) {
    // Among this call's caller-side dialogs, the one with the same remote tag is chosen; a To-tag
    // not seen before, a new fork, gets a new dialog. Target and route set are taken again on
    // every such response.
    std::string to_tag = tag_of(res.to);
    SipDialog* d = nullptr;
    for (auto& [id, dd] : dialogs_)
        if (dd->cid == tx.cid && dd->uac && dd->remote_tag == to_tag) d = dd.get();
    if (!d) {
        auto nd = std::make_unique<SipDialog>(next_did_++, tx.cid, true, *tx.request, &res, "");
        nd->conn = tx.conn;
        nd->host = tx.host;
        d = nd.get();
        dialogs_[nd->did] = std::move(nd);
    }
    d->take_target(res, tx.request->req_uri);
    d->take_route_set(res);
    look_ahead(*d);
    d->invite_cseq = cseq_number(tx.request.get());
    return d;
}

void SipContext::on_invite_response(SipTransaction& tx, MessagePtr owned) {
    const osip_message_t* res = owned.get();
    int status = res->status_code;
    SipCall* call = find_call(tx.cid);
    SipDialog* d = nullptr;
    // Only responses with a To-tag and a status below 300 get a dialog, so a 100 without a tag
    // gets none.
    if (!tag_of(res->to).empty() && status < 300) d = dialog_of_response(tx, *res);
    Clock now = sip_now_ms();
    bool udp = protocol_ == SipProtocol::udp;
    if (status < 200) {
        // Read before heard() changes the state, so a pending CANCEL goes out only on the first
        // provisional.
        bool first = tx.state() == SipTxState::calling;
        if (!tx.heard(status, now, udp)) return;
        keep_response(tx, std::move(owned));
        if (call && call->cancel_pending && first) {
            call->cancel_pending = false;
            send_cancel(tx);
        }
        // Once cancelled, provisionals are no longer reported.
        if (call && call->cancelled) return;
        queue_event(finished_event(tx.owner, status), &tx, tx.request.get(), res, d ? d->did : 0);
        return;
    }
    if (status < 300) {
        // Read before confirm() below, so only a 2xx to a dialog that was already confirmed counts
        // as a repeat.
        bool repeat = d && d->confirmed();
        tx.heard(status, now, udp);
        keep_response(tx, std::move(owned));
        if (!d) return;
        if (repeat) {  // retransmitted 2xx: our ACK got lost
            if (!d->ack.wire.empty()) send_wire(d->ack.dest, d->ack.wire, d->conn, d->host);
            return;
        }
        d->confirm();
        if (call && call->cancelled) {  // answered although we cancelled: ACK, then BYE
            call_send_ack(d->did, nullptr);
            send_bye(*d);
            return;
        }
        queue_event(finished_event(tx.owner, status), &tx, tx.request.get(), res, d->did);
        return;
    }
    // Final failure: the transaction ACKs it itself.
    if (!tx.heard(status, now, udp)) {
        if (!tx.ack_wire.empty()) send_wire(tx.out.dest, tx.ack_wire, tx.conn, tx.host);
        return;
    }
    keep_response(tx, std::move(owned));
    // The ACK carries the response's To, with its tag.
    tx.ack_wire = wire_of(request_of_invite(*tx.request, "ACK", res->to).get());
    send_wire(tx.out.dest, tx.ack_wire, tx.conn, tx.host);
    // Forks that were never confirmed end here; confirmed dialogs stay.
    for (auto& [id, dd] : dialogs_)
        if (dd->cid == tx.cid && !dd->confirmed()) dd->end();
    if (call) {
        // 401, 407 and 3xx hold the call for 2000 ms, so retry_with_credentials or follow_redirect
        // can reuse it. They reset release_at. This holds only when nothing was retried yet and
        // the call was not cancelled.
        bool may_retry = (status == 401 || status == 407 || (status >= 300 && status < 400)) &&
                         !tx.retried && !call->cancelled;
        end_call_later(*call, may_retry ? 2000 : 0);
        if (call->cancelled) return;
    }
    queue_event(finished_event(tx.owner, status), &tx, tx.request.get(), res, 0);
}

// ---------------------------------------------------------------------------------------------
// Ending

void SipContext::end_call_later(SipCall& call, Clock delay) {
    Clock at = sip_now_ms() + delay;
    // A delay always replaces the release time. An immediate release replaces it only when none is
    // set or the new one is earlier. So a call held with release_at = now+2000 is released at once
    // by end_call_later(call, 0). next_release_ keeps the earliest time over all calls.
    if (!call.release_at || at < call.release_at || delay > 0) call.release_at = at;
    if (!next_release_ || at < next_release_) next_release_ = at;
}

void SipContext::send_cancel(SipTransaction& inv) {
    // The CANCEL is its own non-INVITE client transaction, on the INVITE's connection; its result
    // is not checked.
    MessagePtr c = request_of_invite(*inv.request, "CANCEL", inv.request->to);
    add_common_headers(c.get());
    send_client_request(std::move(c), inv.cid, 0, 0, inv.conn);
}

void SipContext::send_bye(SipDialog& d) {
    if (d.ended()) return;
    MessagePtr bye = build_in_dialog(d, "BYE");
    // The dialog is ended before sending, so a second call returns at once. The dialog and call
    // end even when no BYE could be built.
    d.end();
    d.stop_waiting_ack();
    if (bye) send_client_request(std::move(bye), d.cid, d.did, 0, d.conn);
    if (SipCall* c = find_call(d.cid)) end_call_later(*c, 0);
}

}  // namespace orvik::sip
