/*
 * Detects busy tones by running a 450 Hz Goertzel filter over 102-sample blocks and marking each
 * block as tone or no tone against a fixed power threshold, keeping up to 460 such flags. When the
 * history fills, it is grouped into runs of equal flags and checked for three cadences: repeated
 * runs of 26–30 blocks, repeated runs of 50–60 blocks, or a long on, long off, short on, short
 * off, short on, short off sequence. The filter state, history and count are file-level globals,
 * so there is one detector per process, and tone_busy_init must run before detection.
 */
#include "media/audio/tone_busy.h"

#include <cstdio>

#include <stdint.h>
#include <spandsp/telephony.h>
#include <spandsp/complex.h>
#include <spandsp/tone_detect.h>

namespace {

constexpr float kToneHz = 450.0f;
constexpr int kBlock = 102;       // 12.75 ms at 8 kHz
constexpr int kHistory = 460;     // 5865 ms
constexpr float kThreshold = 800000000.0f;

goertzel_descriptor_t g_desc;
goertzel_state_t g_state;
int g_flags[kHistory];
int g_count = 0;

struct Run {
    int length;
    int value;
};

bool in(int l, int lo, int hi) { return l >= lo && l <= hi; }

}  // namespace

int tone_busy_init() {
    make_goertzel_descriptor(&g_desc, kToneHz, kBlock);
    goertzel_init(&g_state, &g_desc);
    for (int& f : g_flags) f = 0;
    g_count = 0;
    return 0;
}

int tone_busy_detect(const int16_t* samples, int count) {
    if (!samples) return 0;
    int pos = 0;
    while (pos < count) {
        // A block can span calls because current_sample carries the partial block over. Feeding
        // 160 samples, for example, completes one 102-sample block and leaves 58 toward the next.
        int need = kBlock - g_state.current_sample;
        int take = count - pos < need ? count - pos : need;
        goertzel_update(&g_state, samples + pos, take);
        pos += take;
        if (g_state.current_sample < kBlock) continue;

        float power = goertzel_result(&g_state);
        // Fed again after a result that left a full history: start a fresh window.
        if (g_count >= kHistory) g_count = 0;
        g_flags[g_count++] = power > kThreshold ? 1 : 0;
        goertzel_reset(&g_state);
        if (g_count == kHistory) {
            int busy = tone_busy_result();
            // Each window is judged once; a busy one is not judged again.
            g_count = 0;
            if (busy) return 1;
        }
    }
    return 0;
}

int tone_busy_result() {
    // Static so the 460-entry array is not placed on the stack; the function is therefore not
    // reentrant.
    static Run runs[kHistory];
    int n = 0;
    for (int i = 0; i < g_count; ++i) {
        // A new run starts each time the flag changes, so n never exceeds g_count.
        if (n == 0 || runs[n - 1].value != g_flags[i]) runs[n++] = Run{0, g_flags[i]};
        runs[n - 1].length++;
    }

    // busy and busy2 count consecutive runs, tone and silence alike, that fall in their length
    // window, and any run outside the window resets the count. For example, 8 runs of 28 blocks in
    // a row (about 357 ms each) report busy.
    int busy = 0, busy2 = 0, state = 0;
    for (int i = 0; i < n; ++i) {
        int l = runs[i].length;
        bool on = runs[i].value == 1;

        if (in(l, 26, 30)) {
            if (++busy >= 8) {
                fprintf(stderr, "tone_busy_result busy\n");
                return 1;
            }
        } else {
            busy = 0;
        }

        if (in(l, 50, 60)) {
            if (++busy2 >= 4) {
                fprintf(stderr, "tone_busy_result busy2\n");
                return 1;
            }
        } else {
            busy2 = 0;
        }

        // One long tone, one long pause, then two short beeps.
        bool lng = in(l, 28, 34), shrt = in(l, 6, 10);
        // A run that does not fit the next expected step sends state back to 0, even a long tone
        // that could have started a new sequence. A run of 28–30 blocks counts both toward busy
        // and as long here.
        if (state == 0 && lng && on)
            state = 1;
        else if (state == 1 && lng && !on)
            state = 2;
        else if ((state == 2 || state == 4) && shrt && on)
            state++;
        else if (state == 3 && shrt && !on)
            state = 4;
        else if (state == 5 && shrt && !on) {
            fprintf(stderr, "tone_busy_result busy3\n");
            return 1;
        } else
            state = 0;
    }
    return 0;
}
