// The recorder's audio input: the talk pipeline hands in both directions of every frame while
// a recording runs; the recorder takes their saturated sum.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/ring_buffer.h"

class RecordMixer {
public:
    // About a second of each direction: the audio thread never waits, and on a loaded unit the
    // recorder's thread can be kept from running for longer than a quarter of a second.
    static constexpr int kQueueBytes = 32768;
    static constexpr int kMaxMix = 2048;

    // All or nothing: a full queue drops the block (counted). len, or 0.
    int push_far(const void* pcm, int len) { return push(m_far, pcm, len); }
    int push_near(const void* pcm, int len) { return push(m_near, pcm, len); }
    // len bytes of far + near, or 0 (nothing taken) while either holds fewer.
    int mix(int16_t* out, int len);
    // What is left, up to len bytes: the direction that holds less adds silence. 0 when both
    // are empty.
    int mix_rest(int16_t* out, int len);
    void clear();
    // Bytes dropped by full queues since the last call.
    int take_dropped() { return m_dropped.exchange(0); }

    ring_buffer m_far{kQueueBytes};
    ring_buffer m_near{kQueueBytes};

private:
    int push(ring_buffer& q, const void* pcm, int len);

    std::atomic<int> m_dropped{0};
};
