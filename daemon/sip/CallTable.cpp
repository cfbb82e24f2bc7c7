/*
 * Keeps four parallel arrays indexed by slot, where cid -1 marks a free slot. Every query is a
 * linear scan over the ten slots. set reuses the slot already holding a cid before taking a free
 * one, so a later event for the same dialog updates its slot instead of adding a second.
 */
#include "daemon/sip/CallTable.h"

void CallTable::clear() {
    for (int i = 0; i < kSlots; ++i) {
        cid[i] = -1;
        tid[i] = -1;
        did[i] = -1;
        ctx[i] = nullptr;
    }
}

// Example: with slots 0 and 2 in use and a new cid 7, the first scan finds nothing and the second
// picks slot 1.
void CallTable::set(int c, int t, int d, orvik::sip::SipContext* x) {
    int slot = -1;
    for (int i = 0; i < kSlots && slot < 0; ++i)
        if (cid[i] == c) slot = i;
    for (int i = 0; i < kSlots && slot < 0; ++i)
        if (cid[i] == -1) slot = i;
    // With a full table and a new cid, the dialog is not recorded and nothing reports it.
    if (slot < 0) return;
    cid[slot] = c;
    tid[slot] = t;
    did[slot] = d;
    ctx[slot] = x;
}

// Clears every slot holding c, not only the first one found.
void CallTable::remove(int c) {
    for (int i = 0; i < kSlots; ++i) {
        if (cid[i] != c) continue;
        cid[i] = -1;
        tid[i] = -1;
        did[i] = -1;
        ctx[i] = nullptr;
    }
}

bool CallTable::contains(int c) const {
    for (int i = 0; i < kSlots; ++i)
        if (cid[i] == c) return true;
    return false;
}

bool CallTable::any() const {
    for (int i = 0; i < kSlots; ++i)
        if (cid[i] != -1) return true;
    return false;
}

int CallTable::first_tid() const {
    for (int i = 0; i < kSlots; ++i)
        if (tid[i] != -1) return tid[i];
    return -1;
}

// Scans downward, so among several ringing forks the most recently filled higher slot wins.
int CallTable::last_with_tid() const {
    for (int i = kSlots - 1; i >= 0; --i)
        if (tid[i] != -1) return i;
    return -1;
}
