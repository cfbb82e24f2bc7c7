#include "sipstack/SipServerBudget.h"

#include <cstring>

namespace orvik::sip {

namespace {

// oSIP's blocks for one item of a header, at most (a Contact: its record, its URI's, the
// strings and list nodes).
constexpr size_t item_size = 288;

}  // namespace

size_t sip_parsed_size(const char* data, size_t len) {
    const char* end = static_cast<const char*>(memmem(data, len, "\n\r\n", 3));
    size_t head = end ? static_cast<size_t>(end - data) : len;
    size_t items = 1;
    for (size_t i = 0; i < head; ++i)
        if (data[i] == '\n' || data[i] == ',' || data[i] == ';') ++items;
    return len + items * item_size;
}

SipServerBudget::Share SipServerBudget::admits(uint32_t source, size_t bytes, bool known) const {
    if (known && reserved_ + bytes <= max_reserved_) return Share::reserved;
    if (total_ + bytes > max_bytes_) return Share::none;
    auto it = by_source_.find(source);
    Held h = it == by_source_.end() ? Held{} : it->second;
    bool fits = h.bytes + bytes <= max_bytes_ / 2 && h.transactions < max_transactions_ / 2;
    return fits ? Share::common : Share::none;
}

void SipServerBudget::hold(Share share, uint32_t source, size_t before, size_t after, int transactions) {
    total(share) = total(share) - before + after;
    if (share != Share::common) return;
    Held& h = by_source_[source];
    h.bytes = h.bytes - before + after;
    if (transactions > 0) ++h.transactions;
    if (transactions < 0 && h.transactions > 0) --h.transactions;
    if (h.transactions == 0) by_source_.erase(source);
}

}  // namespace orvik::sip
