// Busy-tone detector: 450 Hz on/off cadences in the received call audio.
#pragma once

#include <cstdint>

// Resets the filter and the history; call at the start of each audio run.
int tone_busy_init();
// Feeds samples; 1 as soon as a busy cadence is recognised, else 0.
int tone_busy_detect(const int16_t* samples, int count);
// Judges the current 460-block history; 1 busy, 0 not.
int tone_busy_result();
