// The SIP agent run in the test's own process: the fake user interface taking its notices, a
// clock the test moves, and the event loop on a thread of its own. The call and registration
// tests share it; each prepares its own network and files before the world starts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "daemon/sip/OrvikSipTalk.h"
#include "tests/harness/FakeUi.h"

namespace orvik::test {

// The agent's clock in these tests: the wall clock plus what the test added.
time_t agent_clock();
// Moves the agent's clock forwards only: a step back counts as time passed for the agent.
void advance_agent_clock(long seconds);
void reset_agent_clock();

class AgentWorld {
public:
    AgentWorld() = default;
    ~AgentWorld() { stop(); }
    AgentWorld(const AgentWorld&) = delete;
    AgentWorld& operator=(const AgentWorld&) = delete;

    // Fake user interface, the media and the test's clock, the stacks, optionally the
    // registrations, then the loop. False when a step failed.
    bool start(CallMedia* media, bool start_registrations);
    void stop();
    // Waits until the loop has run `passes` more passes than when called: long enough for
    // anything that was going to happen to have happened.
    bool wait_passes(unsigned passes, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    FakeUi ui;
    OrvikSipTalk agent;

private:
    std::atomic<bool> quit_{false};
    std::thread loop_;
};

// Global test environment owning one world; a test file derives to prepare the unit's network
// and files first (prepare) and to remove what it made last (clean_up).
class AgentEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    static AgentWorld& world() { return *s_world; }

protected:
    virtual void prepare() {}
    virtual CallMedia* media() = 0;
    virtual void configure(OrvikSipTalk&) {}
    virtual bool start_registrations() const { return true; }
    virtual void clean_up() {}

private:
    static AgentWorld* s_world;
    std::unique_ptr<AgentWorld> owned_;
};

}  // namespace orvik::test
