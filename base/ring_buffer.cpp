/*
 * Keeps bytes in one malloc'd block used circularly: wpos is where the next byte goes, rpos where
 * the next is read, and used the count between them, each change made under the mutex. write and
 * read refuse a request rather than move part of it.
 */
#include "base/ring_buffer.h"

#include <cstdlib>
#include <cstring>

#include "base/scoped_lock.h"

ring_buffer::ring_buffer(int capacity) : data(nullptr), size(0), rpos(0), wpos(0), used(0) {
    resize(capacity);
}

ring_buffer::~ring_buffer() {
    free(data);
}

void ring_buffer::resize(int capacity) {
    scoped_lock lock(&mutex);
    free(data);
    data = nullptr;
    size = 0;
    rpos = wpos = used = 0;
    if (capacity <= 0) return;
    data = static_cast<uint8_t*>(malloc(capacity));
    // When malloc fails, size stays 0 and every later write is refused.
    if (data) size = capacity;
}

int ring_buffer::write(const void* src, int len) {
    scoped_lock lock(&mutex);
    if (len <= 0 || !src || len > size - used) return 0;
    const uint8_t* in = static_cast<const uint8_t*>(src);
    // Size 8, wpos 6, len 4: first is 2, so bytes go to 6 and 7, then to 0 and 1, and wpos becomes
    // 2.
    int first = size - wpos;
    if (len > first) {
        memcpy(data + wpos, in, first);
        memcpy(data, in + first, len - first);
        wpos = len - first;
    } else {
        memcpy(data + wpos, in, len);
        wpos += len;
    }
    // A write that ends exactly at the end of the block leaves wpos equal to size; it wraps to 0
    // here.
    if (wpos == size) wpos = 0;
    used += len;
    return len;
}

namespace {
// Copies len bytes that start at pos out of the circular store, across its end if need be.
void copy_from(const uint8_t* data, int size, int pos, uint8_t* out, int len) {
    int first = size - pos;
    if (len > first) {
        memcpy(out, data + pos, first);
        memcpy(out + first, data, len - first);
    } else {
        memcpy(out, data + pos, len);
    }
}
}  // namespace

int ring_buffer::peek(void* dst, int len) {
    scoped_lock lock(&mutex);
    if (len <= 0 || !dst || len > used) return 0;
    copy_from(data, size, rpos, static_cast<uint8_t*>(dst), len);
    return len;
}

int ring_buffer::read(void* dst, int len) {
    scoped_lock lock(&mutex);
    if (len <= 0 || !dst || len > used) return 0;
    copy_from(data, size, rpos, static_cast<uint8_t*>(dst), len);
    rpos = (rpos + len) % size;
    used -= len;
    return len;
}

void ring_buffer::clear() {
    scoped_lock lock(&mutex);
    rpos = wpos = used = 0;
}

int ring_buffer::queued() const {
    scoped_lock lock(&mutex);
    return used;
}
