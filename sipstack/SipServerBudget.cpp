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

bool SipServerBudget::admits(uint32_t source, size_t bytes) const {
    if (total_ + bytes > max_bytes_) return false;
    auto it = by_source_.find(source);
    Share s = it == by_source_.end() ? Share{} : it->second;
    return s.bytes + bytes <= max_bytes_ / 2 && s.transactions < max_transactions_ / 2;
}

void SipServerBudget::hold(uint32_t source, size_t before, size_t after, int transactions) {
    Share& s = by_source_[source];
    total_ = total_ - before + after;
    s.bytes = s.bytes - before + after;
    if (transactions > 0) ++s.transactions;
    if (transactions < 0 && s.transactions > 0) --s.transactions;
    if (s.transactions == 0) by_source_.erase(source);
}

}  // namespace orvik::sip
