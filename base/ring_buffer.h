// Fixed-capacity circular byte queue with its own mutex. Every write and read is
// all-or-nothing, so a record written in one call is read back whole by one call.
#pragma once

#include <pthread.h>
#include <cstdint>

#include "base/Mutex.h"

class ring_buffer {
public:
    explicit ring_buffer(int capacity);
    ~ring_buffer();
    ring_buffer(const ring_buffer&) = delete;
    ring_buffer& operator=(const ring_buffer&) = delete;

    // Sets a new capacity and empties the queue; the contents are lost.
    void resize(int capacity);
    // len when all len bytes went in, else 0 and nothing written.
    int write(const void* src, int len);
    // len when len bytes came out into dst, else 0 and nothing removed.
    int read(void* dst, int len);
    // As read, but the bytes stay in the queue.
    int peek(void* dst, int len);
    void clear();
    // Bytes held now, read under the mutex: the thread at the other end may be writing it.
    int queued() const;

    uint8_t* data;
    int size;
    int rpos;
    int wpos;
    // Changed under the mutex; another thread reads it through queued().
    int used;
    mutable Mutex mutex;
};
