/*
 * Runs the agent inside the test process on a clock the test can shift, with its loop on a second
 * thread. AgentEnvironment::SetUp calls prepare, then builds the world, then configure, then
 * start, in that order. TearDown stops the loop before clean_up, and world() is only valid between
 * the two.
 */
#include "tests/harness/AgentWorld.h"

#include "base/SysConfig.h"
#include "tests/harness/TestSupport.h"

namespace orvik::test {

namespace {
// Atomic because the loop thread reads it through agent_clock while the test thread moves it.
std::atomic<long> g_offset{0};
}

time_t agent_clock() { return time(nullptr) + g_offset.load(); }
void advance_agent_clock(long seconds) { g_offset += seconds; }
void reset_agent_clock() { g_offset = 0; }

bool AgentWorld::start(CallMedia* media, bool start_registrations) {
    if (!ui.start()) return false;
    agent.set_media(media);
    agent.set_clock(&agent_clock);
    if (agent.init() != 0) return false;
    if (start_registrations && agent.start() != 0) return false;
    loop_ = std::thread([this] { agent.run_until(quit_); });
    return true;
}

void AgentWorld::stop() {
    quit_ = true;
    if (loop_.joinable()) loop_.join();
}

bool AgentWorld::wait_passes(unsigned passes, std::chrono::milliseconds timeout) {
    // The baseline is taken now: with 40 passes done and passes 3, the wait ends once 43 are
    // counted.
    unsigned long until = agent.passes() + passes;
    return wait_until([&] { return agent.passes() >= until; }, timeout);
}

AgentWorld* AgentEnvironment::s_world = nullptr;

void AgentEnvironment::SetUp() {
    prepare();
    if (::testing::Test::HasFatalFailure()) return;
    g_sys_config.load(1);
    owned_ = std::make_unique<AgentWorld>();
    s_world = owned_.get();
    configure(owned_->agent);
    ASSERT_TRUE(owned_->start(media(), start_registrations()));
}

void AgentEnvironment::TearDown() {
    if (owned_) owned_->stop();
    clean_up();
    owned_.reset();
    s_world = nullptr;
}

}  // namespace orvik::test
