// The connections of one transport and the bounds over them together: how many in all, how
// many to or from one peer address, how many bytes queued for peers to read. Each bound has
// its rule here, which names the connections to close when it is passed.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "sipstack/SipConnection.h"

namespace orvik::sip {

class SipConnectionTable {
public:
    static constexpr size_t max_connections = 256;
    // To or from one address, ours included: a talk server, registrar or proxy uses a few.
    static constexpr size_t max_peer_connections = 16;
    static constexpr size_t max_queued = 256 * 1024;  // bytes waiting for one peer to read
    static constexpr size_t max_total_queued = 4 * 1024 * 1024;  // for all peers together

    using Map = std::map<int, std::unique_ptr<SipConnection>>;

    SipConnection* find(int id);
    // One to this address and port, if any.
    SipConnection* find_peer(const sockaddr_in& peer);
    void add(std::unique_ptr<SipConnection> c);
    void erase(int id) { conns_.erase(id); }
    void clear() { conns_.clear(); }
    size_t size() const { return conns_.size(); }
    Map::iterator begin() { return conns_.begin(); }
    Map::iterator end() { return conns_.end(); }
    size_t queued_bytes() const;

    // A new connection from `peer` may be accepted: those it holds are fewer than
    // max_peer_connections. Ones we opened to it do not refuse it; they make room instead.
    bool accepts(const sockaddr_in& peer) const;
    // What to close so `more` bytes can be queued on `to`: `to` itself when its own queue
    // would pass max_queued, else those holding most until all fit within max_total_queued
    // (`to` among them when it holds most).
    std::vector<int> make_room(const SipConnection& to, size_t more) const;
    // What to close so each address is back within max_peer_connections and all within
    // max_connections: evictable connections, the longest idle first. One that `busy` sees in
    // use stays and counts as active now.
    std::vector<int> over_caps(const std::function<bool(int conn)>& busy, long now);

private:
    Map conns_;
};

}  // namespace orvik::sip
