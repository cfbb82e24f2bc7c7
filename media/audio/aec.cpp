/*
 * Two helpers for the cancellers: a loudness measure and its clamped running average.
 */
#include "media/audio/aec.h"

#include <cstdlib>

uint32_t aec_activity(const int16_t* s, int samples, uint64_t* sum) {
    uint64_t d = 0;
    // Example: samples 0, 10, 4 give differences 10 and 6, sum 16, result 8.
    for (int i = 0; i + 1 < samples; ++i) d += uint64_t(std::abs(int(s[i]) - int(s[i + 1])));
    if (sum) *sum = d;
    return samples > 1 ? uint32_t(d / uint64_t(samples - 1)) : 0;
}

int aec_bound(uint64_t sum, int count, int lo, int hi) {
    uint64_t avg = count > 0 ? sum / uint64_t(count) : 0;
    if (avg < uint64_t(lo)) return lo;
    return avg < uint64_t(hi) ? int(avg) : hi;
}
