// Registry of the daemon's threads, so that a crash can name the thread it happened on.
// Every thread calls add() once at its start. log_signal() runs inside a signal handler.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "base/Mutex.h"
#include "base/Thread.h"

class ThreadNames {
public:
    explicit ThreadNames(const char* log_path = "/var/talk.txt");
    ~ThreadNames();
    ThreadNames(const ThreadNames&) = delete;
    ThreadNames& operator=(const ThreadNames&) = delete;

    // Registers the calling thread under name (kept whole).
    void add(const char* name);
    // Appends the crash line of the calling thread to the crash log and to standard error.
    // Async-signal-safe: no locks, no allocation, no stdio.
    void log_signal(int sig);

    // Name registered first for thread, or nullptr. Safe against concurrent add().
    const char* find(pthread_t thread) const;
    int count() const { return count_.load(std::memory_order_acquire); }

    // The crash log is deleted before a write once it holds this many bytes.
    static constexpr long kLogLimit = 16385;

private:
    struct Entry {
        pthread_t thread;
        std::string name;
        std::atomic<Entry*> next{nullptr};
    };

    // Entries form a list that only grows; each is published with one atomic store after
    // it is complete, so the signal handler can walk it without the mutex.
    std::atomic<Entry*> head_{nullptr};
    Entry* tail_ GUARDED_BY(mutex_) = nullptr;
    std::atomic<int> count_{0};
    bool closed_ GUARDED_BY(mutex_) = false;  // set by the destructor
    Mutex mutex_;
    char log_path_[128];
    long utc_offset_ = 0;  // seconds east of UTC, taken outside the handler
};

// Kernel id of the calling thread.
int sys_gettid();

extern ThreadNames g_thread_names;

// A thread setup that registers the new thread in names and gives it its kernel name.
inline ThreadSetup registered_in(ThreadNames& names) {
    ThreadSetup setup;
    setup.registry = [&names](const char* name) { names.add(name); };
    return setup;
}
