// A dialog of a SIP context (RFC 3261 12), one call (an INVITE and the dialogs of its forks)
// and one registration.
#pragma once

#include "sipstack/SipDigest.h"
#include "sipstack/SipTransaction.h"

#include <string>
#include <vector>

namespace orvik::sip {

// Life of a dialog: early until a 2xx confirms it, then ended by BYE, CANCEL or a failure. An
// ended dialog remembers whether it was confirmed: its caller still ACKs a repeated 2xx.
enum class SipDialogState { early, confirmed, ended_early, ended };
// Our 2xx (to an INVITE or re-INVITE) waiting for its ACK; a BYE asked for meanwhile waits too.
enum class SipAckWait { none, waiting, waiting_then_bye };

struct SipDialog {
    // Both sides from the INVITE: as its callee (uac false, `response` null) our tag is
    // `local_tag` and the peer is the From; as its caller the peer is the To of `response`.
    SipDialog(int did, int cid, bool uac, const osip_message_t& invite,
              const osip_message_t* response, const std::string& local_tag);

    // Remote target from the message's Contact, else `fallback` when none is known yet.
    void take_target(const osip_message_t& m, const osip_uri_t* fallback);
    // Route set from the Record-Route of `m`: in order as callee, reversed as caller.
    void take_route_set(const osip_message_t& m);

    bool confirmed() const {
        return state_ == SipDialogState::confirmed || state_ == SipDialogState::ended;
    }
    bool ended() const {
        return state_ == SipDialogState::ended_early || state_ == SipDialogState::ended;
    }
    // Confirmed and not ended: a BYE is what ends it.
    bool established() const { return state_ == SipDialogState::confirmed; }
    void confirm();
    void end();

    bool waiting_ack() const { return ack_wait_ != SipAckWait::none; }
    void await_ack();
    // Only while waiting: the BYE goes once the ACK came.
    void defer_bye();
    // The wait is over (ACK, BYE or given up); true when a BYE was held for the ACK.
    bool stop_waiting_ack();

    int did, cid;
    bool uac;
    std::string call_id, local_tag, remote_tag;
    FromPtr local;   // our side, with tag
    FromPtr remote;  // peer side, with tag
    std::string remote_target;
    std::vector<std::string> routes;
    unsigned local_cseq = 1;
    unsigned invite_cseq = 0;  // CSeq of the INVITE the current 2xx answers
    int conn = 0;
    std::string host;
    // Callee: our 2xx resent until the ACK.
    SipRetransmit ok;
    // Caller: the ACK, sent again for each retransmitted 2xx.
    SipRetransmit ack;

private:
    SipDialogState state_ = SipDialogState::early;
    SipAckWait ack_wait_ = SipAckWait::none;
};

struct SipCall {
    int cid = 0;
    bool outgoing = false;
    int invite_tid = 0;
    std::string call_id;
    unsigned cseq = 20;
    bool cancel_pending = false;
    bool cancelled = false;
    SipClock release_at = 0;  // 0: alive
};

struct SipRegistration {
    int rid = 0;
    MessagePtr last;
    int expires = 3600;
    SipDigest challenge;
    unsigned nc = 0;
};

}  // namespace orvik::sip
