/*
 * Moves a SIP transaction through its states as responses are heard or sent, as it gives up, or as
 * an ACK arrives, and maps a finished client transaction's status to the event its owner gets.
 * Each step sets state_, stops or arms the resend record `out`, and sets `expire`, when a finished
 * transaction may leave the table. Over a datagram transport a finished transaction stays longer
 * to absorb copies; over a connection it stays sip_linger or not at all. finished_event reads a
 * fixed table with one row per reporting owner.
 */
#include "sipstack/SipTransaction.h"

#include "base/monotonic_clock.h"
#include "sipstack/SipEvent.h"

#include <utility>

namespace orvik::sip {

SipClock sip_now_ms() { return monotonic_ms(); }

SipTransaction::SipTransaction(int id, SipTxKind k, SipTxOwner o, MessagePtr req)
    : tid(id), kind(k), owner(o), request(std::move(req)),
      state_(k == SipTxKind::invite_client ? SipTxState::calling
             : k == SipTxKind::invite_server ? SipTxState::proceeding : SipTxState::trying) {
    // A request without a method, a top branch or a Call-ID number leaves the matching string
    // empty rather than null.
    method = request && request->sip_method ? request->sip_method : "";
    const char* b = request ? top_branch(request.get()) : nullptr;
    branch = b ? b : "";
    if (request && request->call_id && request->call_id->number) call_id = request->call_id->number;
}

// How long an ACKed server INVITE stays to absorb copies of the ACK (RFC 3261 timer I, T4).
constexpr SipClock sip_t4 = 5000;

bool SipTransaction::heard(int status, SipClock now, bool datagram) {
    if (kind == SipTxKind::invite_client) {
        out.next = 0;  // no more retransmissions once the peer is heard
        if (status < 200) {
            out.deadline = now + sip_ringing_timeout;  // a ringing callee is given minutes
            if (finished()) return false;
            state_ = SipTxState::proceeding;
            return true;
        }
        if (status < 300) {
            state_ = SipTxState::accepted;
            // Only the first 2xx sets the expiry, so retransmitted 2xx responses keep the original
            // time and cannot hold the transaction open.
            if (!expire) expire = now + sip_transaction_timeout;
            return true;
        }
        if (finished()) return false;
        state_ = SipTxState::completed;
        // Over a datagram it stays 32000 ms (64 × T1) to absorb copies of the final answer; over a
        // connection it stays 5000 ms.
        expire = now + (datagram ? sip_transaction_timeout : sip_linger);
        return true;
    }
    if (finished()) return false;
    if (status < 200) {
        state_ = SipTxState::proceeding;
        // A provisional answer stretches the resend interval to T2 (4000 ms). A pending copy moves
        // to now + 4000, while a next of 0 (not resending) stays 0.
        out.interval = sip_t2;
        if (out.next) out.next = now + sip_t2;
        return true;
    }
    state_ = SipTxState::completed;
    out.next = 0;
    expire = now + (datagram ? sip_t2 * 2 : sip_linger);
    return true;
}

void SipTransaction::give_up(SipClock now) {
    state_ = SipTxState::terminated;
    out.next = 0;
    expire = now;
}

void SipTransaction::answered(int status, SipClock now, bool datagram) {
    if (status < 200) {
        if (!invite()) state_ = SipTxState::proceeding;
        return;
    }
    if (!invite()) {
        state_ = SipTxState::completed;
        return;
    }
    if (status < 300) {
        // The dialog resends the 2xx from now on; the transaction stays to absorb late copies
        // of the INVITE, which would otherwise look like a new call.
        state_ = SipTxState::accepted;
        expire = now + (datagram ? sip_transaction_timeout : sip_linger);
        return;
    }
    state_ = SipTxState::completed;  // resent until ACKed
    // The failure is resent from T1 only over a datagram. Either way, the wait for the ACK ends
    // after 32000 ms.
    out.arm(now, datagram, sip_transaction_timeout);
}

bool SipTransaction::acked(SipClock now, bool datagram) {
    if (state_ != SipTxState::completed) return false;
    state_ = SipTxState::confirmed;
    out.next = 0;
    // Over a datagram it stays T4 (5000 ms) to absorb repeated ACKs; over a connection expire is
    // now.
    expire = now + (datagram ? sip_t4 : 0);
    return true;
}

namespace {

struct OwnerEvents {
    SipTxOwner owner;
    int trying;       // 100
    int provisional;  // 101-199
    int final_base;   // 2xx; 3xx..6xx follow in the event numbering
    bool one_failure; // every non-2xx gives the same event
    int failure;      // with one_failure
    int timeout;
};

constexpr int none = -1;

constexpr OwnerEvents owner_events[] = {
    {SipTxOwner::call, call_proceeding, call_ringing, call_answered, false, none, call_noanswer},
    {SipTxOwner::dialog_request, call_message_proceeding, call_message_proceeding,
     call_message_answered, false, none, call_message_requestfailure},
    {SipTxOwner::request, message_proceeding, message_proceeding, message_answered, false, none,
     message_requestfailure},
    {SipTxOwner::registration, none, none, registration_success, true, registration_failure,
     registration_failure},
};

}  // namespace

// Owners with no row (server, bye, cancel, detached) fall through to -1, and so do a
// registration's 1xx, whose columns are none.
int finished_event(SipTxOwner owner, int status) {
    for (const auto& row : owner_events) {
        if (row.owner != owner) continue;
        if (status == 0) return row.timeout;
        if (status == 100) return row.trying;
        if (status < 200) return row.provisional;
        if (status < 300) return row.final_base;
        if (row.one_failure) return row.failure;
        // Non-2xx finals count by class after final_base: 486 gives final_base + 2, 603 gives
        // final_base + 4, and any status of 600 or more counts as 6xx.
        int cls = status < 400 ? 1 : status < 500 ? 2 : status < 600 ? 3 : 4;
        return row.final_base + cls;
    }
    return none;
}

}  // namespace orvik::sip
