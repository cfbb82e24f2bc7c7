// Responses to our requests, the owners' reactions to a finished client transaction, and the
// timers of transactions, dialogs and calls.
#include "base/Mutex.h"
#include "sipstack/SipContext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace orvik::sip {

void SipContext::on_response(MessagePtr res) {
    const char* b = top_branch(res.get());
    SipTransaction* tx = nullptr;
    if (b) {
        auto range = by_branch_.equal_range(b);
        for (auto it = range.first; it != range.second && !tx; ++it) {
            SipTransaction* t = find_tx(it->second);
            if (t && !t->server() && t->method == res->cseq->method) tx = t;
        }
    }
    if (!tx) {
        // A 2xx of a dialog whose INVITE transaction is gone: ACK it again.
        if (MSG_IS_STATUS_2XX(res.get()) && strcmp(res->cseq->method, "INVITE") == 0) {
            SipDialog* d = find_dialog_for(res.get(), false);
            if (d && !d->ack.wire.empty()) send_wire(d->ack.dest, d->ack.wire, d->conn, d->host);
        }
        return;
    }
    if (tx->owner == SipTxOwner::detached) {
        // Nobody wants its answers, but a final one still ends the transaction so the request
        // is not resent for the rest of its life.
        if (res->status_code >= 200) tx->heard(res->status_code, sip_now_ms(), protocol_ == SipProtocol::udp);
        return;
    }
    if (tx->invite()) on_invite_response(*tx, std::move(res));
    else on_non_invite_response(*tx, std::move(res));
}

void SipContext::on_non_invite_response(SipTransaction& tx, MessagePtr res) {
    int status = res->status_code;
    if (!tx.heard(status, sip_now_ms(), protocol_ == SipProtocol::udp)) return;
    keep_response(tx, std::move(res));
    if (status < 200) {
        int type = finished_event(tx.owner, status);
        if (type >= 0) queue_event(type, &tx, tx.request.get(), tx.response.get(), 0);
        return;
    }
    finish_client(tx, status);
}

void SipContext::keep_response(SipTransaction& tx, MessagePtr res) {
    if (res->status_code == 401 || res->status_code == 407) challenged_.insert(tx.tid);
    tx.response = std::move(res);
}

// The owner's reaction to a final response (`status`) or to a time-out or broken connection
// (status 0) of a client transaction; the INVITE's final responses are handled with the call.
void SipContext::finish_client(SipTransaction& tx, int status) {
    const osip_message_t* res = status ? tx.response.get() : nullptr;
    int type = finished_event(tx.owner, status);
    switch (tx.owner) {
    case SipTxOwner::call: {
        SipCall* c = find_call(tx.cid);
        bool answered = false;
        for (auto& [did, d] : dialogs_)
            if (d->cid == tx.cid && d->established()) answered = true;
        if (!c || answered) return;
        if (!c->cancelled) queue_event(type, &tx, tx.request.get(), res, 0);
        end_call_later(*c, 0);
        return;
    }
    case SipTxOwner::bye:
        if (SipCall* c = find_call(tx.cid)) end_call_later(*c, 0);
        return;
    default:
        if (type >= 0) queue_event(type, &tx, tx.request.get(), res, 0);
        return;
    }
}

// A connection that broke before it carried anything (a refused TLS handshake) fails the
// requests that waited on it now, not at their time-out.
void SipContext::fail_connection(int conn, const std::string& reason) {
    for (auto& [id, tx] : txs_) {
        SipTransaction& t = *tx;
        if (t.server() || t.finished() || t.conn != conn) continue;
        fprintf(stderr, "sip: %s to %s failed: %s\n", t.method.c_str(), t.host.c_str(),
                reason.c_str());
        t.give_up(sip_now_ms());
        sweep_at(t, 1);
        if (t.owner != SipTxOwner::detached) finish_client(t, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Names

// The resolver's answers: requests and ACKs that waited for a name go now, or fail as a
// request nobody answers would.
void SipContext::take_answers() {
    if (!resolver_->has_answers()) return;
    Clock now = sip_now_ms();
    for (const SipAnswer& a : resolver_->take_answers()) dns_.learn(a, now);
    std::vector<int> waiting;
    for (auto& [id, tx] : txs_)
        if (tx->resolving) waiting.push_back(id);
    for (int id : waiting) {
        SipTransaction* tx = find_tx(id);
        if (!tx) continue;
        int where = request_destination(tx->request.get(), tx->out.dest, tx->host);
        if (where > 0) continue;
        tx->resolving = false;
        if (where == 0) settle_contact(*tx);
        if (where == 0 && dispatch_client(*tx, tx->conn) == 0) continue;
        if (where < 0) fprintf(stderr, "sip: %s to %s failed: no address\n", tx->method.c_str(), tx->host.c_str());
        tx->give_up(now);
        if (tx->owner != SipTxOwner::detached) finish_client(*tx, 0);
    }
    std::vector<WaitingAck> acks;
    acks.swap(waiting_acks_);
    for (WaitingAck& w : acks) {
        SipDialog* d = find_dialog(w.did);
        if (!d) continue;
        std::string host;
        int where = request_destination(w.ack.get(), d->ack.dest, host);
        if (where > 0) waiting_acks_.push_back(std::move(w));
        else if (where == 0) send_ack_now(*d, std::move(w.ack), host);
    }
}

// A peer's next hop by name is looked up when it is learned, so that the dialog's later
// requests find it known.
void SipContext::look_ahead(const SipDialog& d) {
    if (!transport_) return;  // a context that cannot send needs no addresses
    std::vector<std::string> hops = d.routes;
    hops.push_back(d.remote_target);
    for (const std::string& text : hops) {
        std::string t = text;
        if (!t.empty() && t.front() == '<') t = t.substr(1, t.find('>') - 1);
        osip_uri_t* u = nullptr;
        if (osip_uri_init(&u) != 0) continue;
        if (osip_uri_parse(u, t.c_str()) == 0 && u->host) {
            sockaddr_in unused;
            if (dns_.find(u->host, 0, unused, sip_now_ms()) == SipLookup::unknown) resolver_->ask(u->host);
        }
        osip_uri_free(u);
    }
}

// ---------------------------------------------------------------------------------------------
// Timers

void SipContext::run_timers() {
    Clock now = sip_now_ms();
    // A call ended just now is released at once, not at the next sweep; one still busy (its
    // BYE unanswered) is looked at again when that ends, or by the sweeps.
    if (next_release_ && now >= next_release_) {
        next_release_ = 0;
        release_calls(now);
    }
    // Timers have a 500 ms grain; sweeping every table on each call would cost more than it gives.
    if (now < next_sweep_) return;
    next_sweep_ = now + 2;
    run_transaction_timers(now);
    run_dialog_timers(now);
    release_calls(now);
}

namespace {

// The earliest time at which the sweep has something to do for `t` by time alone, as `t`
// stands after a sweep at `now`: a resend, a time-out, its end, or (a server transaction done)
// setting its end; 0 when nothing until a message or the application changes it.
SipClock next_timer(const SipTransaction& t, SipClock now) {
    SipClock at = 0;
    auto take = [&at](SipClock when) {
        when = std::max<SipClock>(when, 1);  // a time already past: the next sweep
        if (!at || when < at) at = when;
    };
    if (t.server()) {
        if (t.kind == SipTxKind::invite_server && t.state() == SipTxState::completed && t.out.next)
            take(t.out.next);
        if (t.finished() && !t.expire)
            take(t.invite() && t.state() != SipTxState::confirmed ? t.out.deadline : now);
        if (t.expire) take(t.expire);
        if (!t.finished() && !t.invite()) take(t.out.deadline + sip_transaction_timeout);
        return at;
    }
    if (!t.finished()) {
        if (t.out.next) take(t.out.next);
        take(t.out.deadline);
    } else if (t.expire) {
        take(t.expire);
    }
    return at;
}

}  // namespace

void SipContext::sweep_at(SipTransaction& t, Clock at) {
    if (t.sweep_at == at) return;
    if (t.sweep_at) timers_.erase({t.sweep_at, t.tid});
    t.sweep_at = at;
    if (at) timers_.emplace(at, t.tid);
}

// Looks only at the transactions with something due, or changed since the last sweep, in the
// order of their ids: thousands linger after calls with nothing to do for seconds.
void SipContext::run_transaction_timers(Clock now) {
    bool udp = protocol_ == SipProtocol::udp;
    std::vector<int> due;
    while (!timers_.empty() && timers_.begin()->first <= now) {
        due.push_back(timers_.begin()->second);
        timers_.erase(timers_.begin());
    }
    std::sort(due.begin(), due.end());
    std::vector<int> gone;
    for (int id : due) {
        auto it = txs_.find(id);
        if (it == txs_.end()) continue;
        SipTransaction& t = *it->second;
        sweep_at(t, 0);  // this visit covers what changed since it was due
        if (run_transaction_timer(t, now, udp)) gone.push_back(id);
        else if (!t.sweep_at) sweep_at(t, next_timer(t, now));  // unless changed meanwhile
    }
    for (int id : gone) remove_transaction(id);
}

bool SipContext::run_transaction_timer(SipTransaction& t, Clock now, bool udp) {
    if (t.server()) {
        if (t.finished() && t.request) let_go_of_request(t);  // answered by the layer itself
        // Final non-2xx to an INVITE: resend until ACKed, never once timer H has run out.
        if (t.kind == SipTxKind::invite_server && t.state() == SipTxState::completed &&
            now < t.out.deadline && t.out.due(now)) {
            send_wire(t.out.dest, t.out.wire, t.conn, t.host);
            t.out.back_off(now, sip_t2);
        }
        bool done = t.finished() &&
                    (!t.invite() || t.state() == SipTxState::confirmed || now >= t.out.deadline);
        if (done && !t.expire) t.expire = now + (udp && !t.invite() ? sip_transaction_timeout : 0);
        // An INVITE may ring for minutes; it waits for its answer or its CANCEL.
        return (t.expire && now >= t.expire) ||
               (!t.finished() && !t.invite() && now >= t.out.deadline + sip_transaction_timeout);
    }
    // Timed out first: a copy due just before a time-out the loop reached late is not sent.
    if (!t.finished() && now >= t.out.deadline) {
        t.give_up(now);
        if (t.owner != SipTxOwner::detached) finish_client(t, 0);
    }
    if (!t.finished() && t.out.due(now)) {
        send_wire(t.out.dest, t.out.wire, t.conn, t.host);
        t.out.back_off(now, t.invite() ? 0 : sip_t2);
    }
    return t.finished() && t.expire && now >= t.expire;
}

void SipContext::run_dialog_timers(Clock now) {
    for (auto& [id, d] : dialogs_) {
        if (!d->waiting_ack()) continue;
        if (now >= d->ok.deadline) {
            // Never ACKed: give the call up.
            d->stop_waiting_ack();
            send_bye(*d);
            continue;
        }
        if (d->ok.due(now)) {
            send_wire(d->ok.dest, d->ok.wire, d->conn, d->host);
            d->ok.back_off(now, sip_t2);
        }
    }
}

void SipContext::release_calls(Clock now) {
    std::vector<int> released;
    for (auto& [cid, c] : calls_) {
        if (!c->release_at || now < c->release_at) continue;
        bool busy = false;
        auto own = by_call_.equal_range(cid);
        for (auto it = own.first; it != own.second && !busy; ++it) {
            const SipTransaction* t = peek_tx(it->second);
            busy = t && !t->server() && !t->finished();
        }
        for (auto& [did, d] : dialogs_)
            if (d->cid == cid && d->established()) busy = true;
        if (!busy) released.push_back(cid);
    }
    for (int cid : released) {
        queue_call_event(call_released, cid, 0, nullptr);
        calls_.erase(cid);
        for (auto it = dialogs_.begin(); it != dialogs_.end();)
            it = it->second->cid == cid ? dialogs_.erase(it) : std::next(it);
        auto own = by_call_.equal_range(cid);
        for (auto it = own.first; it != own.second; ++it)
            if (SipTransaction* t = find_tx(it->second)) t->cid = 0;
        by_call_.erase(own.first, own.second);
    }
}

void SipContext::automatic_action() {
    RecursiveMutexLock lock(mutex_);
    take_answers();
    run_timers();
    // Only a challenged transaction can be waiting for its retry; once looked at, one is either
    // retried below or will never be (retried, detached, gone or answered otherwise for good).
    std::set<int> challenged;
    challenged.swap(challenged_);
    std::vector<int> pending;
    for (int id : challenged) {
        const SipTransaction* tx = peek_tx(id);
        if (tx && !tx->server() && tx->finished() && !tx->retried && tx->owner != SipTxOwner::detached &&
            tx->response && (tx->response->status_code == 401 || tx->response->status_code == 407))
            pending.push_back(id);
    }
    for (int id : pending)
        if (SipTransaction* tx = find_tx(id)) retry_with_credentials(*tx);
}

int SipContext::default_action(const SipEvent& event) {
    RecursiveMutexLock lock(mutex_);
    if (!event.response || !event.tid) return -1;
    SipTransaction* tx = find_tx(event.tid);
    if (!tx || tx->server() || !tx->finished() || tx->retried) return -1;
    int status = event.response->status_code;
    if (status == 401 || status == 407) return retry_with_credentials(*tx);
    if (status >= 300 && status < 400 && tx->invite()) return follow_redirect(*tx);
    return -1;
}

}  // namespace orvik::sip
