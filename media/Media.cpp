/*
 * Gives the payload formats a default packing that does nothing and reports success, plus the
 * shared queue helpers. push builds one packet from a header and a body, and the queue stores the
 * packet pointer's own bytes, which pop reads back and drain frees.
 */
#include "media/Media.h"

#include <cstdio>
#include <cstring>

#include "base/ring_buffer.h"

#include <ortp/str_utils.h>

const uint8_t Media::start_code[4] = {0, 0, 0, 1};

Media::Media() { pthread_mutex_init(&m_mutex, nullptr); }

Media::~Media() { pthread_mutex_destroy(&m_mutex); }

bool Media::pack_frame(ring_buffer*, uint32_t, const uint8_t*, int) { return true; }

bool Media::pack(ring_buffer*, uint32_t, const uint8_t*, int, int) { return true; }

int Media::process(mblk_t*) { return 0; }

bool Media::has_start_code(const uint8_t* data, int len) {
    if (data && len >= 4 && memcmp(data, start_code, 4) == 0) return true;
    // At most 16 bytes are dumped: len 3 prints 3 and len 40 prints 16. Null or empty input prints
    // only the newline.
    int n = data && len > 0 ? (len < 16 ? len : 16) : 0;
    for (int i = 0; i < n; ++i) fprintf(stderr, "%02X ", data[i]);
    fprintf(stderr, "\n");
    return false;
}

// Room is checked before allocb, so a full queue costs no allocation. A short write frees the
// packet, so after a false return the caller holds nothing.
bool Media::push(ring_buffer* out, const uint8_t* head, int head_len, const uint8_t* body, int body_len, int marker,
                 uint32_t timestamp_ms) {
    // A full queue costs no allocation.
    if (!out || out->used + int(sizeof(mblk_t*)) > out->size) return false;
    mblk_t* m = allocb(size_t(head_len + body_len), 0);
    if (!m) return false;
    if (head_len > 0) memcpy(m->b_wptr, head, size_t(head_len));
    m->b_wptr += head_len;
    if (body_len > 0) memcpy(m->b_wptr, body, size_t(body_len));
    m->b_wptr += body_len;
    m->reserved1 = marker ? 1 : 0;
    m->reserved2 = timestamp_ms;
    if (out->write(&m, int(sizeof(m))) == int(sizeof(m))) return true;
    freemsg(m);
    return false;
}

mblk_t* Media::pop(ring_buffer* queue) {
    mblk_t* m = nullptr;
    if (!queue || queue->read(&m, int(sizeof(m))) != int(sizeof(m))) return nullptr;
    return m;
}

void Media::free_packet(mblk_t* packet) {
    if (packet) freemsg(packet);
}

int Media::drain(ring_buffer* queue) {
    int n = 0;
    while (mblk_t* m = pop(queue)) {
        freemsg(m);
        ++n;
    }
    return n;
}
