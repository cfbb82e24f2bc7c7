// The SIP agent's call slots: one per dialog of the current call (an outgoing call may ring
// on several targets at once). A call exists while any slot is used.
#pragma once

namespace orvik::sip {
class SipContext;
}

class CallTable {
public:
    static constexpr int kSlots = 10;

    CallTable() { clear(); }

    void clear();
    // Updates the slot of cid, or takes the lowest free one; a full table stays as it is.
    void set(int cid, int tid, int did, orvik::sip::SipContext* ctx);
    void remove(int cid);
    bool contains(int cid) const;
    bool any() const;
    // tid of the lowest slot that has one, else -1.
    int first_tid() const;
    // Highest slot whose tid is set (the one an answer or a refusal is for), else -1.
    int last_with_tid() const;

    int cid[kSlots];
    int tid[kSlots];
    int did[kSlots];
    orvik::sip::SipContext* ctx[kSlots];
};
