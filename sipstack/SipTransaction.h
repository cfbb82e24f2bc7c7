// One SIP transaction of a context, as one of RFC 3261's four machines (17.1.1, 17.1.2, 17.2.1,
// 17.2.2; RFC 6026's Accepted state for a 2xx to an INVITE), the record that resends a message
// with doubling intervals, and the table that says which event a finished client transaction
// gives its owner.
#pragma once

#include "sipstack/SipMessage.h"
#include "sipstack/SipServerBudget.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvik::sip {

using SipClock = int64_t;  // ms of the steady clock
SipClock sip_now_ms();

constexpr SipClock sip_t1 = 500;
constexpr SipClock sip_t2 = 4000;
constexpr SipClock sip_transaction_timeout = 64 * sip_t1;
// How long an outgoing INVITE waits for its final answer after each provisional response.
constexpr SipClock sip_ringing_timeout = 180000;
// A finished client transaction stays this long so a challenge can still be answered.
constexpr SipClock sip_linger = 5000;

// A message resent with doubling intervals until it is answered or its deadline passes.
struct SipRetransmit {
    std::string wire;
    sockaddr_in dest{};
    SipClock next = 0;  // 0: not resent (a request or refusal over a connection, or answered)
    SipClock interval = sip_t1;
    SipClock deadline = 0;

    // Starts resending at T1 when `resend`; the deadline holds either way.
    void arm(SipClock now, bool resend, SipClock timeout) {
        interval = sip_t1;
        next = resend ? now + sip_t1 : 0;
        deadline = now + timeout;
    }
    bool due(SipClock now) const { return next && now >= next; }
    // After the copy due at `next`: the next one twice the interval later, at most `cap` (0: no
    // cap). Counted from when this one was due, so a late loop does not delay all that follow;
    // the times a stalled loop missed are skipped, not sent in a burst.
    void back_off(SipClock now, SipClock cap) {
        do {
            interval = cap && interval * 2 > cap ? cap : interval * 2;
            next += interval;
        } while (next <= now);
    }
};

enum class SipTxKind { invite_client, invite_server, non_invite_client, non_invite_server };

// The states the four machines pass through, each moved only by SipTransaction's own steps:
//   INVITE client:     calling -> proceeding -> accepted (2xx) | completed (3xx-6xx) | terminated
//   non-INVITE client: trying -> proceeding -> completed | terminated
//   INVITE server:     proceeding -> accepted (2xx) | completed (3xx-6xx) -> confirmed (ACK)
//   non-INVITE server: trying -> proceeding -> completed
enum class SipTxState { calling, trying, proceeding, completed, accepted, confirmed, terminated };

// Whom a client transaction reports to. A registration that was removed or refreshed leaves
// its transactions detached: they finish quietly.
enum class SipTxOwner { server, call, dialog_request, bye, cancel, registration, request, detached };

// The event a client transaction's owner gets for `status` (1xx..6xx), or for a time-out when
// status is 0; -1 when the owner gets none.
int finished_event(SipTxOwner owner, int status);

struct SipTransaction {
    SipTransaction(int id, SipTxKind k, SipTxOwner o, MessagePtr req);

    bool server() const { return kind == SipTxKind::invite_server || kind == SipTxKind::non_invite_server; }
    bool invite() const { return kind == SipTxKind::invite_client || kind == SipTxKind::invite_server; }
    // A final response was received or sent (or the transaction timed out).
    bool finished() const {
        return state_ == SipTxState::completed || state_ == SipTxState::accepted ||
               state_ == SipTxState::confirmed || state_ == SipTxState::terminated;
    }
    SipTxState state() const { return state_; }

    // Client: a response with `status` was heard. False when it came too late to move the
    // transaction (after the final answer); a 2xx to an INVITE always moves it, as its
    // retransmissions must reach the dialog.
    bool heard(int status, SipClock now, bool datagram);
    // Client: no answer in time, the connection broke, or the next hop has no address.
    void give_up(SipClock now);
    // Server: a response with `status` was sent.
    void answered(int status, SipClock now, bool datagram);
    // Server INVITE: the ACK of its final failure; false when none was waited for.
    bool acked(SipClock now, bool datagram);

    int tid;
    SipTxKind kind;
    SipTxOwner owner;
    std::string method;
    std::string branch;
    std::string call_id;  // number part, kept when a server transaction lets go of its request
    std::string key;      // server, outside a dialog: what makes a copy of its request the same
    // A server transaction lets go of both once its final answer is sent: `out` resends it.
    MessagePtr request;
    MessagePtr response;  // last received (client) or sent (server)
    SipRetransmit out;    // request (client) or last response (server)
    std::string host;
    int conn = 0;
    int cid = 0, did = 0, rid = 0;
    bool retried = false;    // credentials or redirect already tried
    bool resolving = false;  // client: not sent yet, its next hop is being looked up
    std::string auth_nonce;  // nonce the request answered
    std::string ack_wire;    // client INVITE: ACK of a non-2xx final
    SipClock expire = 0;     // when a finished transaction leaves the table (0: not yet set)
    SipClock sweep_at = 0;   // when the context's timers look at it next (0: not before it changes)
    uint32_t source = 0;     // server: the address its request came from (network order)
    uint16_t source_port = 0;  // server: ... and its port (network order)
    size_t held = 0;         // server: the bytes it counts against its context's budget
    SipServerBudget::Share share = SipServerBudget::Share::common;  // server: the part it counts in

private:
    SipTxState state_;
};

}  // namespace orvik::sip
