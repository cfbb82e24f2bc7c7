// The monotonic clock, which steps neither with the wall clock nor with NTP: for timeouts,
// pacing and media timestamps.
#pragma once

#include <time.h>

#include <cstdint>

inline int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline int64_t monotonic_ms() { return monotonic_us() / 1000; }
