// One event of a SIP context: what happened, the messages involved and the ids the caller
// uses to answer (tid), to act in a dialog (did), on a call (cid) or a registration (rid).
#pragma once

#include <netinet/in.h>

#include "sipstack/SipMessage.h"

namespace orvik::sip {

// The numbering is part of the interface: callers compare type numbers, and every type from
// message_serverfailure on is handled as "other". Keep new types at the end.
enum SipEventType : int {
    registration_success = 0,      // 2xx to a REGISTER (rid, request, response)
    registration_failure = 1,      // failure response or time-out of a REGISTER
    call_invite = 2,               // new incoming INVITE, already answered 100 (tid, did, cid)
    call_reinvite = 3,             // INVITE inside an existing dialog
    call_noanswer = 4,             // outgoing INVITE timed out without a final response
    call_proceeding = 5,           // 100 to an outgoing INVITE
    call_ringing = 6,              // 101-199 to an outgoing INVITE (did of the early dialog)
    call_answered = 7,             // 2xx to an outgoing INVITE (did of the confirmed dialog)
    call_redirected = 8,           // 3xx
    call_requestfailure = 9,       // 4xx
    call_serverfailure = 10,       // 5xx
    call_globalfailure = 11,       // 6xx
    call_ack = 12,                 // ACK of our 2xx received
    call_cancelled = 13,           // incoming INVITE cancelled by the peer (answered 487)
    call_message_new = 14,         // request other than INVITE/ACK/CANCEL/BYE inside a dialog
    call_message_proceeding = 15,  // responses to our own in-dialog requests
    call_message_answered = 16,
    call_message_redirected = 17,
    call_message_requestfailure = 18,
    call_message_serverfailure = 19,
    call_message_globalfailure = 20,
    call_closed = 21,              // BYE received (already answered 200)
    call_released = 22,            // the call is gone from the context
    message_new = 23,              // request outside any dialog (MESSAGE, OPTIONS, INFO, ...)
    message_proceeding = 24,       // responses to our out-of-dialog requests
    message_answered = 25,
    message_redirected = 26,
    message_requestfailure = 27,
    message_serverfailure = 28,
    message_globalfailure = 29,
};

const char* event_type_name(int type);

// Owns copies of its messages.
struct SipEvent {
    int type = -1;
    int tid = 0;   // transaction id, 0 when none
    int did = 0;   // dialog id, 0 when none
    int cid = 0;   // call id, 0 when none
    int rid = 0;   // registration id, 0 when none
    MessagePtr request;
    MessagePtr response;
    // A received request's sender as the socket saw it (the datagram's source, the
    // connection's peer); zero (family 0) for other events.
    sockaddr_in source{};
};

}  // namespace orvik::sip
