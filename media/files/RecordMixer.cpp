/*
 * Each talk direction fills its own ring through push. mix takes equal whole blocks from both, and
 * mix_rest empties what is left, padding the shorter direction with silence. Every output sample
 * is the clamped sum of the two.
 */
#include "media/files/RecordMixer.h"

#include <algorithm>
#include <cstring>

namespace {
void add_saturated(const int16_t* far, const int16_t* near, int16_t* out, int samples) {
    for (int i = 0; i < samples; ++i) {
        // The sum is taken in int and clamped, so 30000 + 10000 gives 32767 rather than wrapping.
        int v = far[i] + near[i];
        out[i] = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
}
}  // namespace

int RecordMixer::push(ring_buffer& q, const void* pcm, int len) {
    int n = q.write(pcm, len);
    // A short write counts all len bytes as dropped.
    if (n != len && len > 0) m_dropped += len;
    return n;
}

int RecordMixer::mix(int16_t* out, int len) {
    // Odd lengths are refused, since a block must hold whole 16-bit samples.
    if (len <= 0 || len > kMaxMix || (len & 1)) return 0;
    if (m_far.queued() < len || m_near.queued() < len) return 0;
    int16_t far[kMaxMix / 2], near[kMaxMix / 2];
    // The audio thread only adds: once both hold len bytes, both reads succeed.
    if (m_far.read(far, len) != len) return 0;
    if (m_near.read(near, len) != len) return 0;
    add_saturated(far, near, out, len / 2);
    return len;
}

int RecordMixer::mix_rest(int16_t* out, int len) {
    if (len <= 0 || len > kMaxMix) return 0;
    len &= ~1;
    // Zeroed so that the direction holding less reads as silence past its data: with 300 far bytes
    // and 100 near, output samples 50 to 149 carry far alone.
    int16_t far[kMaxMix / 2] = {}, near[kMaxMix / 2] = {};
    int f = std::min(m_far.queued() & ~1, len);
    int n = std::min(m_near.queued() & ~1, len);
    if (f > 0 && m_far.read(far, f) != f) f = 0;
    if (n > 0 && m_near.read(near, n) != n) n = 0;
    int got = std::max(f, n);
    add_saturated(far, near, out, got / 2);
    return got;
}

void RecordMixer::clear() {
    m_far.clear();
    m_near.clear();
}
