// Base of the RTP video payload formats. The sending side turns one Annex-B NAL unit into RTP
// payloads, each in a packet buffer whose pointer goes into a caller's queue; the RTP session
// writes the header later from the marker flag (reserved1) and the media time in ms
// (reserved2) left in the buffer.
#pragma once

#include <pthread.h>

#include <cstdint>

class ring_buffer;
class MediaWriter;
struct msgb;
typedef struct msgb mblk_t;

class Media {
public:
    static const uint8_t start_code[4];
    // Payload limit of both formats, fragment headers included.
    static constexpr int kPayloadMax = 1300;

    Media();
    virtual ~Media();
    Media(const Media&) = delete;
    Media& operator=(const Media&) = delete;

    // One NAL unit behind a 4-byte start code: one packet, or fragments with the marker on
    // the last. False when a packet was lost to a full queue: then the rest of the unit is
    // dropped too, and the caller should ask for a key frame.
    virtual bool pack_frame(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len);
    // One NAL unit as one packet whatever its size; false when it was not queued.
    virtual bool pack(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len, int marker);
    virtual int process(mblk_t* packet);
    virtual void reserved() {}

    // Queue entries are the packet pointers' own bytes.
    static mblk_t* pop(ring_buffer* queue);
    static void free_packet(mblk_t* packet);
    // Empties a queue, freeing its packets; the number freed.
    static int drain(ring_buffer* queue);

    int m_idr = 0;
    MediaWriter* m_writer = nullptr;
    pthread_mutex_t m_mutex;

protected:
    // Refuses input without the 4-byte start code, with a hex dump of its first 16 bytes.
    static bool has_start_code(const uint8_t* data, int len);
    // A filled packet: marker and time set before the pointer is pushed. False (packet freed)
    // when the queue is full.
    static bool push(ring_buffer* out, const uint8_t* head, int head_len, const uint8_t* body, int body_len,
                     int marker, uint32_t timestamp_ms);
};
