/*
 * Builds a LAN of two namespaces on a hub, named from the process id, and runs peer programs in
 * the peer namespace; up() sets the names in_peer() and down() use, and down() drops the peers
 * before deleting the namespaces.
 */
#include "tests/harness/UnitPeerLan.h"

#include <unistd.h>

#include "tools/sandbox_unit.h"

namespace orvik::test {

bool UnitPeerLan::up(const std::string& prefix, const std::string& net) {
    std::string tag = std::to_string(getpid());
    hub = prefix + "hub-" + tag;
    unit_ns = prefix + "u-" + tag;
    peer_ns = prefix + "p-" + tag;
    up_ = true;  // removal is harmless for a half-made LAN
    return orvik::sandbox::lan_add(hub, unit_ns, net + ".2/24") == 0 &&
           orvik::sandbox::lan_add(hub, peer_ns, net + ".3/24") == 0;
}

void UnitPeerLan::down() {
    peers_.clear();
    if (!up_) return;
    up_ = false;
    orvik::sandbox::lan_del(hub, {unit_ns, peer_ns});
}

Process& UnitPeerLan::in_peer(std::vector<std::string> argv, const std::string& out) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", peer_ns});
    peers_.push_back(std::make_unique<Process>(argv, out));
    return *peers_.back();
}

}  // namespace orvik::test
