/*
 * Gives the printable name of an event type number.
 */
#include "sipstack/SipEvent.h"

namespace orvik::sip {

const char* event_type_name(int type) {
    static const char* const names[] = {
        "registration_success", "registration_failure", "call_invite", "call_reinvite",
        "call_noanswer", "call_proceeding", "call_ringing", "call_answered", "call_redirected",
        "call_requestfailure", "call_serverfailure", "call_globalfailure", "call_ack",
        "call_cancelled", "call_message_new", "call_message_proceeding",
        "call_message_answered", "call_message_redirected", "call_message_requestfailure",
        "call_message_serverfailure", "call_message_globalfailure", "call_closed",
        "call_released", "message_new", "message_proceeding", "message_answered",
        "message_redirected", "message_requestfailure", "message_serverfailure",
        "message_globalfailure"};
    // Names are indexed by the SipEventType numbers, so any number outside 0 to 29, such as the -1
    // of a fresh SipEvent, gives "unknown".
    if (type < 0 || type >= static_cast<int>(sizeof names / sizeof names[0])) return "unknown";
    return names[type];
}

}  // namespace orvik::sip
