/*
 * Keeps a transport's connections in a map ordered by id and answers each cap as a list of ids for
 * the caller to close; apart from erase and clear nothing here removes a connection. Each rule
 * counts queued bytes or per-address connections afresh from the map on every call, so the answers
 * reflect the table as it stands.
 */
#include "sipstack/SipConnectionTable.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace orvik::sip {

SipConnection* SipConnectionTable::find(int id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
}

SipConnection* SipConnectionTable::find_peer(const sockaddr_in& peer) {
    SipConnection* found = nullptr;
    for (auto& [id, c] : conns_)
        if (c->peer.sin_addr.s_addr == peer.sin_addr.s_addr && c->peer.sin_port == peer.sin_port) found = c.get();
    return found;
}

void SipConnectionTable::add(std::unique_ptr<SipConnection> c) {
    int id = c->id;
    conns_[id] = std::move(c);
}

size_t SipConnectionTable::queued_bytes() const {
    size_t n = 0;
    for (auto& [id, c] : conns_) n += c->queued();
    return n;
}

bool SipConnectionTable::accepts(const sockaddr_in& peer) const {
    size_t n = 0;
    for (auto& [id, c] : conns_)
        if (c->origin == SipConnection::Origin::accepted && c->peer.sin_addr.s_addr == peer.sin_addr.s_addr) ++n;
    return n < max_peer_connections;
}

std::vector<int> SipConnectionTable::make_room(const SipConnection& to, size_t more) const {
    // A connection past its own cap is named alone, whatever room the total has.
    if (to.queued() + more > max_queued) return {to.id};
    size_t total = queued_bytes();
    if (total + more <= max_total_queued) return {};
    // The peers that leave most unread go first: a next hop that reads keeps little queued.
    std::vector<std::pair<size_t, int>> by_size;
    for (auto& [id, c] : conns_)
        if (c->queued()) by_size.emplace_back(c->queued(), id);
    // Reverse sort: largest queues first, ties going to the higher id.
    std::sort(by_size.rbegin(), by_size.rend());
    std::vector<int> out;
    for (auto& [size, id] : by_size) {
        // With total 10 KiB under 4 MiB, 20 KiB more for a 5 KiB queue and a largest queue of 200
        // KiB: that one is named, total becomes 4 MiB minus 210 KiB, and with the 20 KiB it fits,
        // so the loop ends.
        if (total + more <= max_total_queued) break;
        out.push_back(id);
        total -= size;
        // Once `to` is named its bytes will not be queued, so nothing more needs freeing for it.
        if (id == to.id) break;
    }
    return out;
}

std::vector<int> SipConnectionTable::over_caps(const std::function<bool(int conn)>& busy, long now) {
    std::map<uint32_t, size_t> per_peer;
    bool over = conns_.size() > max_connections;
    // Every connection counts toward its address, ours too; the whole map is counted before
    // deciding, and `over` stays true once set.
    for (auto& [id, c] : conns_) over = ++per_peer[c->peer.sin_addr.s_addr] > max_peer_connections || over;
    if (!over) return {};
    std::vector<std::pair<long, int>> idle;
    for (auto& [id, c] : conns_)
        if (c->evictable()) idle.emplace_back(c->active, id);
    // Longest idle first, ties going to the lower id.
    std::sort(idle.begin(), idle.end());
    size_t total = conns_.size();
    std::vector<int> out;
    for (auto& [active, id] : idle) {
        SipConnection& c = *conns_[id];
        size_t& of_peer = per_peer[c.peer.sin_addr.s_addr];
        // Names one only while its address or the total is still over; counts fall as earlier ones
        // are named, so the recently active survive.
        if (of_peer <= max_peer_connections && total <= max_connections) continue;
        if (busy && busy(id)) {
            // A busy one is kept and its activity refreshed, so it sorts as recent on the next
            // check.
            c.active = now;
            continue;
        }
        out.push_back(id);
        --of_peer;
        --total;
    }
    return out;
}

}  // namespace orvik::sip
