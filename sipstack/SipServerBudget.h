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
// Kept for the unit's servers (its talk server and registrars) beside the budget, when the
// application says who they are: nobody else can take it. A talk server's 40 requests a second,
// each kept 32 s once answered (some 1.4 kB), fit with a fifth to spare.
constexpr size_t sip_reserved_budget = 2 << 20;
// Kept for the unit's other known peers (its family, the far end of its call), split among
// their addresses as the budget is: one of them cannot take it from the others.
constexpr size_t sip_peers_budget = 2 << 20;
// Events waiting for the application, in each share: past it, a new request from that share
// waits for none and is refused.
constexpr size_t sip_max_backlog = 32;

// Who sent a request, as the application knows the address it came from.
enum class SipSender : uint8_t { stranger, peer, server };

// About what oSIP keeps on the heap for the parsed request `data`: its text, and a few blocks
// for every item of its header (a header, a value of a list, a parameter), up to some 280
// bytes for a Contact (measured with oSIP 5.3). A copy (an event's) costs the same again.
size_t sip_parsed_size(const char* data, size_t len);

class SipServerBudget {
public:
    // Where a transaction and its event are charged: nowhere (refused), the room everybody
    // shares, the known peers' share, or the servers'.
    enum class Share : uint8_t { none, common, peers, servers };

    SipServerBudget(size_t max_bytes, size_t max_transactions);

    // Bytes kept beside the common room for the servers and for the other known peers (0:
    // none). Strangers never use them.
    void set_reserved(size_t servers, size_t peers);
    // Events each share may have waiting.
    void set_max_events(size_t events) { max_events_ = events; }

    // Where a new transaction of `bytes` from `source` (an IPv4 address) fits, if anywhere: a
    // server's in its share, a known peer's in theirs, while it has room for the bytes and one
    // more waiting event. Else, as anybody's, in the common room. The common room and the
    // peers' share each split by address: one address holds at most half of its bytes and of
    // the transactions.
    Share admits(uint32_t source, size_t bytes, SipSender sender) const;
    // A transaction from `source` holds `after` bytes of `share` where it held `before` (0 when
    // new or gone); `transactions` is +1 for a new one, -1 for one gone, else 0.
    void hold(Share share, uint32_t source, size_t before, size_t after, int transactions);
    // An event waiting for the application, holding `bytes` for a request from `source`.
    void queue(Share share, uint32_t source, size_t bytes);
    void unqueue(Share share, uint32_t source, size_t bytes);

    size_t bytes() const;
    size_t bytes(Share share) const { return room(share).total; }
    size_t events(Share share) const { return room(share).events; }

private:
    struct Held {
        size_t bytes = 0;
        size_t transactions = 0;
    };
    struct Room {
        size_t max = 0;
        bool split = false;  // per address
        size_t total = 0;
        size_t events = 0;
        std::unordered_map<uint32_t, Held> by_source;
    };
    Room& room(Share share) { return rooms_[share == Share::none ? 0 : static_cast<int>(share) - 1]; }
    const Room& room(Share share) const { return rooms_[share == Share::none ? 0 : static_cast<int>(share) - 1]; }
    bool fits(const Room& r, uint32_t source, size_t bytes) const;
    // `source` holds `bytes` more (or less) in `r`, and as many more transactions.
    static void add(Room& r, uint32_t source, long bytes, int transactions);

    size_t max_transactions_;
    size_t max_events_ = sip_max_backlog;
    Room rooms_[3];  // common, peers, servers
};

}  // namespace orvik::sip
