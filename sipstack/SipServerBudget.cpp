/*
 * Charges a context's server side in three rooms (common, peers, servers), each with a byte total,
 * a count of waiting events and, where split, a tally per source address. admits only chooses a
 * room; hold, queue and unqueue then charge it, so callers must charge the same share they were
 * admitted to.
 */
#include "sipstack/SipServerBudget.h"

#include <cstring>

namespace orvik::sip {

namespace {

// oSIP's blocks for one item of a header, at most (a Contact: its record, its URI's, the
// strings and list nodes).
constexpr size_t item_size = 288;

}  // namespace

size_t sip_parsed_size(const char* data, size_t len) {
    // The head ends at the first blank line; with none, the whole message is counted.
    const char* end = static_cast<const char*>(memmem(data, len, "\n\r\n", 3));
    size_t head = end ? static_cast<size_t>(end - data) : len;
    size_t items = 1;
    for (size_t i = 0; i < head; ++i)
        if (data[i] == '\n' || data[i] == ',' || data[i] == ';') ++items;
    return len + items * item_size;
}

SipServerBudget::SipServerBudget(size_t max_bytes, size_t max_transactions) : max_transactions_(max_transactions) {
    // Only the common room gets a limit here; the servers' and peers' limits stay 0 until
    // set_reserved, so before then fits refuses any non-zero charge there.
    room(Share::common).max = max_bytes;
    room(Share::common).split = true;
    room(Share::peers).split = true;
}

void SipServerBudget::set_reserved(size_t servers, size_t peers) {
    room(Share::servers).max = servers;
    room(Share::peers).max = peers;
}

bool SipServerBudget::fits(const Room& r, uint32_t source, size_t bytes) const {
    if (r.total + bytes > r.max || r.events >= max_events_) return false;
    if (!r.split) return true;
    auto it = r.by_source.find(source);
    Held h = it == r.by_source.end() ? Held{} : it->second;
    // With 2 << 20 bytes and 4096 transactions, one address holds at most 1048576 bytes and fewer
    // than 2048 transactions.
    return h.bytes + bytes <= r.max / 2 && h.transactions < max_transactions_ / 2;
}

SipServerBudget::Share SipServerBudget::admits(uint32_t source, size_t bytes, SipSender sender) const {
    if (sender == SipSender::server && fits(room(Share::servers), source, bytes)) return Share::servers;
    if (sender == SipSender::peer && fits(room(Share::peers), source, bytes)) return Share::peers;
    // A server or peer whose share is full falls back to the common room; a stranger goes straight
    // there.
    return fits(room(Share::common), source, bytes) ? Share::common : Share::none;
}

void SipServerBudget::add(Room& r, uint32_t source, long bytes, int transactions) {
    r.total += bytes;
    if (!r.split) return;
    Held& h = r.by_source[source];
    h.bytes += bytes;
    if (transactions > 0) ++h.transactions;
    // Never below zero.
    if (transactions < 0 && h.transactions > 0) --h.transactions;
    // An address holding nothing leaves the map.
    if (h.transactions == 0 && h.bytes == 0) r.by_source.erase(source);
}

void SipServerBudget::hold(Share share, uint32_t source, size_t before, size_t after, int transactions) {
    add(room(share), source, static_cast<long>(after) - static_cast<long>(before), transactions);
}

void SipServerBudget::queue(Share share, uint32_t source, size_t bytes) {
    Room& r = room(share);
    add(r, source, static_cast<long>(bytes), 0);
    ++r.events;
}

void SipServerBudget::unqueue(Share share, uint32_t source, size_t bytes) {
    Room& r = room(share);
    add(r, source, -static_cast<long>(bytes), 0);
    --r.events;
}

size_t SipServerBudget::bytes() const {
    size_t n = 0;
    for (const Room& r : rooms_) n += r.total;
    return n;
}

}  // namespace orvik::sip
