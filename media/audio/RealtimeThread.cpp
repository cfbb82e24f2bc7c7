/*
 * Runs a body on its own POSIX thread. start stores the name and body and creates the thread. main
 * registers the name, marks itself current, asks for the top round-robin priority and then calls
 * the body. join waits for the body to return and allows a later start.
 */
#include "media/audio/RealtimeThread.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/ThreadNames.h"

namespace {
// The helper whose body runs on this thread, if any.
thread_local const RealtimeThread* t_current = nullptr;
}  // namespace

RealtimeThread::~RealtimeThread() { join(); }

bool RealtimeThread::start(const char* name, std::function<void()> body) {
    // A second start while running keeps the first name and body and ignores the new ones.
    if (m_started) return true;
    m_name = name ? name : "";
    m_body = std::move(body);
    // main gets this pointer, so the object must outlive the thread; m_started is set only on
    // success, so a failed start leaves join a no-op.
    int err = pthread_create(&m_thread, nullptr, main, this);
    if (err != 0) {
        fprintf(stderr, "%s: pthread_create: %s\n", m_name, strerror(err));
        return false;
    }
    m_started = true;
    return true;
}

void RealtimeThread::join() {
    if (!m_started) return;
    pthread_join(m_thread, nullptr);
    m_started = false;
}

bool RealtimeThread::is_current() const { return t_current == this; }

void* RealtimeThread::main(void* arg) {
    auto* self = static_cast<RealtimeThread*>(arg);
    t_current = self;
    g_thread_names.add(self->m_name);
    set_thread_system_name(self->m_name);
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    int err = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    if (err != 0) {
        // Tests and unprivileged runs get this every call: say it once.
        static std::atomic<int> logged{0};
        // The flag is static and shared by every helper, so only the first refused thread in the
        // process logs.
        if (!logged.exchange(1))
            fprintf(stderr, "%s: real-time scheduling refused (%s), running at normal priority\n", self->m_name,
                    strerror(err));
    }
    self->m_body();
    return nullptr;
}
