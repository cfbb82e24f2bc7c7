#include "sipstack/SipTransaction.h"

#include "base/monotonic_clock.h"
#include "sipstack/SipEvent.h"

#include <utility>

namespace orvik::sip {

SipClock sip_now_ms() { return monotonic_ms(); }

SipTransaction::SipTransaction(int id, SipTxKind k, SipTxOwner o, MessagePtr req)
    : tid(id), kind(k), owner(o),
      state(k == SipTxKind::invite_client ? SipTxState::calling
            : k == SipTxKind::invite_server ? SipTxState::proceeding : SipTxState::trying),
      request(std::move(req)) {
    method = request && request->sip_method ? request->sip_method : "";
    const char* b = request ? top_branch(request.get()) : nullptr;
    branch = b ? b : "";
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

int finished_event(SipTxOwner owner, int status) {
    for (const auto& row : owner_events) {
        if (row.owner != owner) continue;
        if (status == 0) return row.timeout;
        if (status == 100) return row.trying;
        if (status < 200) return row.provisional;
        if (status < 300) return row.final_base;
        if (row.one_failure) return row.failure;
        int cls = status < 400 ? 1 : status < 500 ? 2 : status < 600 ? 3 : 4;
        return row.final_base + cls;
    }
    return none;
}

}  // namespace orvik::sip
