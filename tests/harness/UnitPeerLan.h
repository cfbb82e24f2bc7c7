#pragma once
// A unit's network namespace and one peer's on a private LAN, for tests that face a unit with
// programs nobody here wrote (SIPp, ffmpeg) run in the peer's namespace.
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/TestSupport.h"

namespace orvik::test {

class UnitPeerLan {
public:
    // Namespaces named from `prefix` and our pid (so parallel runs do not meet); the unit
    // gets <net>.2/24, the peer <net>.3/24. False if either could not be made.
    bool up(const std::string& prefix, const std::string& net);
    // Stops the peer programs, then removes the namespaces.
    void down();
    ~UnitPeerLan() { down(); }

    // argv started in the peer's namespace, its output to `out`; lives until down().
    Process& in_peer(std::vector<std::string> argv, const std::string& out);

    std::string hub, unit_ns, peer_ns;

private:
    std::vector<std::unique_ptr<Process>> peers_;
    bool up_ = false;
};

}  // namespace orvik::test
