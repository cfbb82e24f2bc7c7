// Bytes held in a ring_buffer, read under its mutex: the counter is written by the thread at
// the other end of the queue, and a plain read of it races with that write.
#pragma once

#include "base/ring_buffer.h"
#include "base/scoped_lock.h"

inline int ring_queued(ring_buffer& q) {
    scoped_lock hold(&q.mutex);
    return q.used;
}
