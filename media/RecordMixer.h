// The recorder's audio input: the talk pipeline hands in both directions of every frame while
// a recording runs; the recorder takes their saturated sum.
#pragma once

#include <cstdint>

#include "base/ring_buffer.h"

class RecordMixer {
public:
    static constexpr int kQueueBytes = 8192;
    static constexpr int kMaxMix = 2048;

    // All or nothing: a full queue drops the block. len, or 0.
    int push_far(const void* pcm, int len) { return m_far.write(pcm, len); }
    int push_near(const void* pcm, int len) { return m_near.write(pcm, len); }
    // len bytes of far + near, or 0 (nothing taken) while either holds fewer.
    int mix(int16_t* out, int len);
    void clear();

    ring_buffer m_far{kQueueBytes};
    ring_buffer m_near{kQueueBytes};
};

extern RecordMixer g_record_mixer;
