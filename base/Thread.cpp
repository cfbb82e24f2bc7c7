/*
 * Starts named worker threads that set themselves up on the new thread before their body runs.
 * start() hands a heap Launch record to pthread_create; main() takes ownership of it, records the
 * owner for is_current(), and applies the registry, kernel name and priority in that order. join()
 * and detach() clear the joinable flag, so the destructor's join then does nothing.
 */
#include "base/Thread.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {
// The Thread whose body runs on this thread, if any.
thread_local const Thread* t_current = nullptr;

void set_priority(const char* name, const ThreadSetup& setup) {
    if (setup.rr_below_max < 0) return;
    sched_param param{};
    // rr_below_max 0, as realtime() sets, asks for the highest round-robin priority; 2 asks for
    // two steps below it.
    param.sched_priority = sched_get_priority_max(SCHED_RR) - setup.rr_below_max;
    int err = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    if (err == 0 || !setup.say_refused) return;
    // Tests and unprivileged runs get this every call: say it once.
    static std::atomic<int> logged{0};
    if (!logged.exchange(1))
        fprintf(stderr, "%s: real-time scheduling refused (%s), running at normal priority\n", name, strerror(err));
}
}  // namespace

// Everything the new thread needs, owned by it: a detached thread may outlive its Thread.
struct Thread::Launch {
    const Thread* owner;
    const char* name;
    std::function<void()> body;
    ThreadSetup setup;
};

void set_thread_system_name(const char* name) {
    char cut[16];
    snprintf(cut, sizeof(cut), "%s", name ? name : "");
    pthread_setname_np(pthread_self(), cut);
}

Thread::~Thread() { join(); }

int Thread::start(const char* name, std::function<void()> body, const ThreadSetup& setup) {
    // A thread that was started and then detached keeps m_started, so a second start returns 0 and
    // runs nothing.
    if (m_started) return 0;
    auto launch = std::make_unique<Launch>(Launch{this, name, std::move(body), setup});
    int err = pthread_create(&m_thread, nullptr, main, launch.get());
    if (err != 0) return err;
    // The record is released only once creation succeeds; on failure the unique_ptr frees it and
    // both flags stay false.
    launch.release();
    m_started = true;
    m_joinable = true;
    return 0;
}

void Thread::join() {
    if (!m_joinable) return;
    pthread_join(m_thread, nullptr);
    m_joinable = false;
    m_started = false;
}

void Thread::detach() {
    if (!m_joinable) return;
    pthread_detach(m_thread);
    m_joinable = false;
}

bool Thread::is_current() const { return t_current == this; }

void* Thread::main(void* arg) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
    // This is set before the setup calls, so is_current() already holds inside the registry hook
    // and the body.
    t_current = launch->owner;
    const char* name = launch->name;
    if (name) {
        if (launch->setup.registry) launch->setup.registry(name);
        if (launch->setup.kernel_name) set_thread_system_name(name);
    }
    set_priority(name ? name : "", launch->setup);
    launch->body();
    return nullptr;
}
