/*
 * Exercises Thread, which runs a callable on a new pthread and takes an optional ThreadSetup.
 * Before the body starts, the setup's registry callback receives the name on the new thread
 * itself, and kernel_name decides whether the kernel thread name is set. rr_below_max chooses a
 * SCHED_RR priority counted down from the maximum, and -1 keeps what the caller has. Destroying a
 * started Thread waits for its body unless detach() was called. A start while one is running runs
 * nothing new, and after join() the object may start again.
 */
#include "base/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/harness/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using orvik::test::wait_until;

// The registry runs on the new thread, so its entries are recorded under a mutex. Each name is
// kept together with the thread it came from.
struct Heard {
    void add(const char* name) {
        std::lock_guard<std::mutex> hold(lock);
        names.push_back(name);
        threads.push_back(pthread_self());
    }
    std::mutex lock;
    std::vector<std::string> names;
    std::vector<pthread_t> threads;
};

std::string own_comm() {
    // Reads the kernel name of the calling thread, not of the process, from its task entry in
    // /proc. The trailing newline is dropped.
    std::string comm = orvik::test::read_file("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

TEST(ThreadTest, NamesItselfBeforeItsBodyRuns) {
    // A thread that does not set its kernel name keeps the creator's name, so that is the expected
    // comm in those cases.
    const std::string inherited = own_comm();
    struct Case {
        const char* name;
        bool kernel_name;
        bool registered;
        std::string comm;
    } cases[] = {
        {"orvik_audio_thread", true, true, "orvik_audio_thr"},  // the kernel keeps 15 characters
        {"orvik_h264", false, true, inherited},                 // registered, kernel name untouched
        {nullptr, true, false, inherited},                      // no name at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(none)");
        Heard heard;
        ThreadSetup setup;
        setup.registry = [&heard](const char* name) { heard.add(name); };
        setup.kernel_name = c.kernel_name;
        std::string comm;
        pthread_t self{};
        std::vector<std::string> seen;
        {
            Thread t;
            // The body copies heard.names under the lock, so seen shows what the registry had
            // recorded before the body began. Leaving the block destroys t, which waits for the
            // body, so comm, self and seen are all set by the time they are checked.
            ASSERT_EQ(t.start(c.name, [&] {
                comm = own_comm();
                self = pthread_self();
                std::lock_guard<std::mutex> hold(heard.lock);
                seen = heard.names;
            }, setup), 0);
        }
        EXPECT_EQ(comm, c.comm);
        if (c.registered) {
            ASSERT_EQ(seen, std::vector<std::string>{c.name});
            // The registry call was made on the new thread, not on the caller's.
            EXPECT_TRUE(pthread_equal(heard.threads[0], self));
        } else {
            EXPECT_TRUE(seen.empty());
        }
    }
}

TEST(ThreadTest, OwnerWaitsForTheBodyUnlessDetached) {
    std::atomic<bool> go{false}, done{false};
    // The body spins until go is set, then sleeps 20 ms, so done can only be true here if the
    // owner waited.
    auto body = [&] {
        while (!go) sched_yield();
        // Long enough that an owner which did not wait would see done still false.
        usleep(20000);
        done = true;
    };
    {
        Thread t;
        ASSERT_EQ(t.start("joined", body), 0);
        EXPECT_TRUE(t.started());
        go = true;
    }
    EXPECT_TRUE(done);

    // A detached body runs on after its Thread is gone, with everything it was given.
    go = false;
    done = false;
    {
        Thread t;
        ASSERT_EQ(t.start("detached", body), 0);
        t.detach();
    }
    // go is set only after the detached Thread object is gone, so the body's whole run happens
    // after its destruction.
    go = true;
    EXPECT_TRUE(wait_until([&] { return done.load(); }, 5000ms));
}

TEST(ThreadTest, JoinEndsItAndAStartedThreadIsNotStartedTwice) {
    std::atomic<int> runs{0};
    std::atomic<bool> go{false};
    Thread t;
    ASSERT_EQ(t.start("once", [&] {
        ++runs;
        while (!go) sched_yield();
    }), 0);
    // The thread is still running, so this start returns 0 without running its body, and runs
    // stays at 1.
    EXPECT_EQ(t.start("twice", [&] { ++runs; }), 0);
    go = true;
    t.join();
    EXPECT_FALSE(t.started());
    EXPECT_EQ(runs, 1);
    // Joined, it may start again.
    ASSERT_EQ(t.start("again", [&] { ++runs; }), 0);
    t.join();
    EXPECT_EQ(runs, 2);
}

TEST(ThreadTest, KnowsWhetherItIsTheCallingThread) {
    Thread a, b;
    bool a_in_a = false, b_in_a = true;
    ASSERT_EQ(a.start("a", [&] {
        // is_current is true only inside the object's own thread. b was never started, and the
        // main thread is neither a nor b, so both of those checks give false.
        a_in_a = a.is_current();
        b_in_a = b.is_current();
    }), 0);
    a.join();
    EXPECT_TRUE(a_in_a);
    EXPECT_FALSE(b_in_a);
    EXPECT_FALSE(a.is_current());
}

TEST(ThreadTest, RunsAtTheRealTimePriorityAskedWhenAllowed) {
    bool allowed = orvik::test::realtime_allowed();
    // What a thread inherits when it asks for nothing.
    int mine = sched_getscheduler(0);
    sched_param old{};
    sched_getparam(0, &old);

    // The three cases ask for no change, the SCHED_RR maximum, and two below it. On Linux the
    // maximum is 99, so the last case gives 97.
    const int top = sched_get_priority_max(SCHED_RR);
    struct Case {
        int below_max;
        int policy;  // when allowed
        int priority;
    } cases[] = {{-1, mine, old.sched_priority}, {0, SCHED_RR, top}, {2, SCHED_RR, top - 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.below_max);
        ThreadSetup setup;
        setup.rr_below_max = c.below_max;
        int policy = -1;
        sched_param param{};
        {
            Thread t;
            ASSERT_EQ(t.start("rt", [&] { pthread_getschedparam(pthread_self(), &policy, &param); }, setup), 0);
        }
        // Without the right to real-time scheduling the thread still starts, and it keeps the
        // caller's policy. The priority is not checked in that case.
        if (allowed || c.below_max < 0) {
            EXPECT_EQ(policy, c.policy);
            EXPECT_EQ(param.sched_priority, c.priority);
        } else {
            EXPECT_EQ(policy, mine);
        }
    }
}

}  // namespace
