#pragma once
// SIPp peers of one test, each tracing its errors and messages to numbered files, so a test
// can tell whether a scenario held and read what the peer received.
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "tests/harness/TestSupport.h"

namespace orvik::test {

class SippPeers {
public:
    // The trace files go to `dir`, which must outlive this.
    explicit SippPeers(const TempDir& dir) : dir_(dir) {}

    // Starts `argv` (sipp, its scenario and options) with tracing added, behind `wrapper`
    // (e.g. "ip netns exec <ns>") when one is given. Peer i's files are errors<i>.log,
    // messages<i>.log and sipp<i>.out.
    Process& start(std::vector<std::string> argv, const std::vector<std::string>& wrapper = {});
    size_t size() const { return peers_.size(); }

    // Waits for peer `i` to end; every step of its scenario must have held.
    void expect_passed(size_t i, std::chrono::milliseconds timeout = std::chrono::seconds(25));
    // What peer `i` sent and received.
    std::string log(size_t i) const;
    // Messages peer `i` received whose text begins with `start`, oldest first.
    std::vector<std::string> received(size_t i, const std::string& start) const;

private:
    std::string file(const char* name, size_t i, const char* ext) const;

    const TempDir& dir_;
    std::deque<Process> peers_;  // a deque: references handed out stay valid
};

}  // namespace orvik::test
