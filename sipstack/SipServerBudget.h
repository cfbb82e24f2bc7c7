// What the server side of a context holds for the requests it received (their transactions
// and the events that carry them to the application), in bytes and in transactions, in total
// and by the address each request came from: a flood of big requests is refused before it
// runs the unit out of memory, and one host cannot take the room the others need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace orvik::sip {

// Bytes a context's server transactions and their events may hold, and the part of it one
// address may hold.
constexpr size_t sip_server_budget = 2 << 20;
// A message whose parse would hold more is dropped unread: thousands of header items, which
// no peer of this unit sends, and which oSIP takes time in proportion to their square to parse.
constexpr size_t sip_parse_limit = sip_server_budget / 8;
// Transactions a context keeps at most, of both sides.
constexpr size_t sip_max_transactions = 4096;

// About what oSIP keeps on the heap for the parsed request `data`: its text, and a few blocks
// for every item of its header (a header, a value of a list, a parameter), up to some 280
// bytes for a Contact (measured with oSIP 5.3). A copy (an event's) costs the same again.
size_t sip_parsed_size(const char* data, size_t len);

class SipServerBudget {
public:
    SipServerBudget(size_t max_bytes, size_t max_transactions)
        : max_bytes_(max_bytes), max_transactions_(max_transactions) {}

    // Whether a new transaction of `bytes` from `source` (an IPv4 address) fits: the total
    // stays within the budget, and one address holds at most half of the bytes and of the
    // transactions.
    bool admits(uint32_t source, size_t bytes) const;
    // A transaction from `source` holds `after` bytes where it held `before` (0 when new or
    // gone); `transactions` is +1 for a new one, -1 for one gone, else 0.
    void hold(uint32_t source, size_t before, size_t after, int transactions);
    // Events waiting for the application: counted in the total only.
    void queue(size_t bytes) { total_ += bytes; }
    void unqueue(size_t bytes) { total_ -= bytes; }

    size_t bytes() const { return total_; }

private:
    struct Share {
        size_t bytes = 0;
        size_t transactions = 0;
    };
    size_t max_bytes_;
    size_t max_transactions_;
    size_t total_ = 0;
    std::unordered_map<uint32_t, Share> by_source_;
};

}  // namespace orvik::sip
