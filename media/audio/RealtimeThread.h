// A media component's worker thread: started once, registered in the thread registry under
// its name, and run at the highest round-robin priority when the system allows it (a call's
// audio must not wait behind ordinary work).
#pragma once

#include <pthread.h>

#include <functional>

class RealtimeThread {
public:
    RealtimeThread() = default;
    // Joins a thread still running; its owner must have told its body to return first.
    ~RealtimeThread();
    RealtimeThread(const RealtimeThread&) = delete;
    RealtimeThread& operator=(const RealtimeThread&) = delete;

    // Starts body on a new thread named name (kept as given, a literal). False when the
    // thread could not be created; true also when it already runs.
    bool start(const char* name, std::function<void()> body);
    // Waits for the body to return; nothing when not started.
    void join();
    bool started() const { return m_started; }
    // True on the thread itself.
    bool is_current() const;

private:
    static void* main(void* arg);

    pthread_t m_thread{};
    bool m_started = false;
    const char* m_name = "";
    std::function<void()> m_body;
};
