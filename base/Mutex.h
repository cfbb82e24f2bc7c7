// The one mutex type and its guard, and a recursive form for the locks whose holders call back
// into code that takes them again. Annotated for clang's thread-safety analysis; the order in
// which they nest is written down in base/LockOrder.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    friend class CondVar;
    std::mutex m_mutex;
};

class CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

// Holds a mutex for the life of a block.
template <class M>
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(M& m) ACQUIRE(m) : m_held(m) { m_held.lock(); }
    ~LockGuard() RELEASE() { m_held.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    M& m_held;
};

using MutexLock = LockGuard<Mutex>;
using RecursiveMutexLock = LockGuard<RecursiveMutex>;

// A condition waited for under a Mutex the caller holds.
class CondVar {
public:
    void notify_one() { m_cv.notify_one(); }
    void notify_all() { m_cv.notify_all(); }

    // Waits until done() holds; the mutex is let go while waiting and held again on return.
    template <class Pred>
    void wait(Mutex& m, Pred done) REQUIRES(m) {
        std::unique_lock<std::mutex> held(m.m_mutex, std::adopt_lock);
        m_cv.wait(held, done);
        held.release();
    }
    // As wait(), for at most timeout; what done() gives at the end.
    template <class Pred>
    bool wait_for(Mutex& m, std::chrono::milliseconds timeout, Pred done) REQUIRES(m) {
        std::unique_lock<std::mutex> held(m.m_mutex, std::adopt_lock);
        bool ok = m_cv.wait_for(held, timeout, done);
        held.release();
        return ok;
    }

private:
    std::condition_variable m_cv;
};
