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
// Kept for the unit's known peers (its servers, its family, the far end of its call) beside
// the budget, when the application says who they are: strangers, from however many addresses,
// cannot take it. A talk server's 40 requests a second, each kept 32 s once answered (some
// 1.4 kB), fit with a fifth to spare.
constexpr size_t sip_reserved_budget = 2 << 20;

// About what oSIP keeps on the heap for the parsed request `data`: its text, and a few blocks
// for every item of its header (a header, a value of a list, a parameter), up to some 280
// bytes for a Contact (measured with oSIP 5.3). A copy (an event's) costs the same again.
size_t sip_parsed_size(const char* data, size_t len);

class SipServerBudget {
public:
    // Where a transaction and its event are charged: nowhere (refused), the room everybody
    // shares, or the share kept for the unit's known peers.
    enum class Share : uint8_t { none, common, reserved };

    SipServerBudget(size_t max_bytes, size_t max_transactions)
        : max_bytes_(max_bytes), max_transactions_(max_transactions) {}

    // Bytes kept for known peers beside the common room (0: none). Strangers never use them.
    void set_reserved(size_t bytes) { max_reserved_ = bytes; }

    // Where a new transaction of `bytes` from `source` (an IPv4 address) fits, if anywhere. A
    // known peer's goes to the reserved share while that has room. Else, as anybody's, to the
    // common room: its total stays within the budget, and one address holds at most half of its
    // bytes and of the transactions.
    Share admits(uint32_t source, size_t bytes, bool known) const;
    // A transaction from `source` holds `after` bytes of `share` where it held `before` (0 when
    // new or gone); `transactions` is +1 for a new one, -1 for one gone, else 0.
    void hold(Share share, uint32_t source, size_t before, size_t after, int transactions);
    // Events waiting for the application: counted in their share's total only.
    void queue(Share share, size_t bytes) { total(share) += bytes; }
    void unqueue(Share share, size_t bytes) { total(share) -= bytes; }

    size_t bytes() const { return total_ + reserved_; }
    size_t reserved_bytes() const { return reserved_; }

private:
    struct Held {
        size_t bytes = 0;
        size_t transactions = 0;
    };
    size_t& total(Share share) { return share == Share::reserved ? reserved_ : total_; }

    size_t max_bytes_;
    size_t max_transactions_;
    size_t max_reserved_ = 0;
    size_t total_ = 0;     // the common room's
    size_t reserved_ = 0;  // the known peers' share's
    std::unordered_map<uint32_t, Held> by_source_;  // in the common room
};

}  // namespace orvik::sip
