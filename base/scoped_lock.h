// Holds a mutex for the life of a block; a NULL mutex makes it do nothing.
#pragma once

#include <pthread.h>

class scoped_lock {
public:
    explicit scoped_lock(pthread_mutex_t* m) : mutex(m) {
        if (mutex) pthread_mutex_lock(mutex);
    }
    ~scoped_lock() {
        if (mutex) pthread_mutex_unlock(mutex);
    }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

private:
    pthread_mutex_t* mutex;
};
