// The one thread type: a named worker that sets itself up (registry, kernel name, real-time
// priority) before its body runs, and is joined when its owner goes unless it was detached.
#pragma once

#include <pthread.h>

#include <functional>

// What a new thread does on itself, in this order, before its body.
struct ThreadSetup {
    // Told the name (the daemon's thread registry). A plain call, not a virtual one: threads
    // may still start while the registry's static object is being destroyed at exit.
    std::function<void(const char*)> registry;
    bool kernel_name = true;             // the name in /proc too, cut to 15 characters
    // Round-robin real-time priority this many steps below the highest; negative keeps the
    // starter's policy. Without the privilege the thread runs at normal priority.
    int rr_below_max = -1;
    bool say_refused = false;  // say once per process that real-time scheduling was refused

    // This setup at the highest round-robin priority when allowed (a call's media loops).
    ThreadSetup realtime() const {
        ThreadSetup s = *this;
        s.rr_below_max = 0;
        s.say_refused = true;
        return s;
    }
};

class Thread {
public:
    Thread() = default;
    // Joins a thread still running and not detached; its owner must have told the body to return.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts body on a new thread named name (kept as given, a literal; nullptr: no name).
    // 0, or the error number when the thread could not be created. 0 also when it already runs.
    int start(const char* name, std::function<void()> body, const ThreadSetup& setup = {});
    // Waits for the body to return; nothing when not started or detached.
    void join();
    // Lets the thread run on its own, for threads that live as long as the process.
    void detach();
    bool started() const { return m_started; }
    // True on the thread itself.
    bool is_current() const;

private:
    struct Launch;
    static void* main(void* arg);

    pthread_t m_thread{};
    bool m_started = false;
    bool m_joinable = false;
};

// Gives the calling thread its system name, cut to the 15 characters the kernel keeps.
void set_thread_system_name(const char* name);
