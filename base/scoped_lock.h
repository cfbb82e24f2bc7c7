// Holds a mutex for the life of a block; a NULL mutex makes it do nothing. Takes the one
// Mutex type, or a bare C mutex where one is handed in from outside.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "base/Mutex.h"

class SCOPED_CAPABILITY scoped_lock {
public:
    explicit scoped_lock(Mutex* m) ACQUIRE(m) : mutex(m) {
        if (mutex) mutex->lock();
    }
    explicit scoped_lock(pthread_mutex_t* m) : c_mutex(m) {
        if (c_mutex) pthread_mutex_lock(c_mutex);
    }
    explicit scoped_lock(std::nullptr_t) {}
    ~scoped_lock() RELEASE() {
        if (mutex) mutex->unlock();
        if (c_mutex) pthread_mutex_unlock(c_mutex);
    }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

private:
    Mutex* mutex = nullptr;
    pthread_mutex_t* c_mutex = nullptr;
};
