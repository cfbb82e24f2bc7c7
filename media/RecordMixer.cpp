#include "media/RecordMixer.h"


int RecordMixer::mix(int16_t* out, int len) {
    if (len <= 0 || len > kMaxMix || (len & 1)) return 0;
    if (m_far.queued() < len || m_near.queued() < len) return 0;
    int16_t far[kMaxMix / 2], near[kMaxMix / 2];
    // The audio thread only adds: once both hold len bytes, both reads succeed.
    if (m_far.read(far, len) != len) return 0;
    if (m_near.read(near, len) != len) return 0;
    for (int i = 0; i < len / 2; ++i) {
        int v = far[i] + near[i];
        out[i] = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    return len;
}

void RecordMixer::clear() {
    m_far.clear();
    m_near.clear();
}
