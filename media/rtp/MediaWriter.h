// Sink of the RTP video depacketizers: rebuilt Annex-B frames and the stream's parameter sets.
#pragma once

#include <cstdint>

class ring_buffer;

class MediaWriter {
public:
    virtual ~MediaWriter();
    // The parameter sets changed; params holds them, each behind a 4-byte start code,
    // contiguously from the start of its storage.
    virtual void set_params(ring_buffer* params);
    // One rebuilt frame (or one unit passed on alone); key is 1 for an IDR frame.
    virtual int write(const uint8_t* data, int len, int key);
};
