/*
 * Cancels echo with speexdsp. Each 160-sample near frame is paired with the oldest 160 far samples
 * queued by push_far, cancelled and denoised, then gated by activity. Running averages of quiet
 * far and residual activity decide when a far burst mutes the output and when the residual is
 * boosted as speech or cut. The global speex_echo_reset_flag makes any echo-state reset restart
 * the young-canceller count, and m_lock serializes the three entry points.
 */
#include "media/audio/SpeexAec.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/scoped_lock.h"

int speex_echo_reset_flag = 0;

namespace {
constexpr int kRate = 8000;
constexpr uint32_t kLoudFar = 3000;
}  // namespace

SpeexAec::SpeexAec(const int& panel)
    : m_far_sum(uint64_t(param3) * 80000), m_near_sum(uint64_t(param1) * 80000), m_panel(panel) {
    m_echo = speex_echo_state_init(kFrame, kFilter);
    if (m_echo) {
        int rate = kRate;
        speex_echo_ctl(m_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        int size = 0;
        speex_echo_ctl(m_echo, SPEEX_ECHO_GET_IMPULSE_RESPONSE_SIZE, &size);
        m_response.assign(size_t(std::max(size, 0)), 0);
        speex_echo_reset_flag = 0;
    }
    m_pre = speex_preprocess_state_init(kFrame, kRate);
    if (m_pre) {
        int on = 1;
        speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    }
}

SpeexAec::~SpeexAec() {
    if (m_echo) speex_echo_state_destroy(m_echo);
    if (m_pre) speex_preprocess_state_destroy(m_pre);
}

void SpeexAec::reset_echo_state() {
    speex_echo_state_reset(m_echo);
    speex_echo_reset_flag = 1;
    m_filter_learnt = false;
}

void SpeexAec::watch_divergence_reset() {
    if (m_response.empty()) return;
    speex_echo_ctl(m_echo, SPEEX_ECHO_GET_IMPULSE_RESPONSE, m_response.data());
    // Learnt means any non-zero weight; a change from learnt to all zero is taken as the library's
    // own reset.
    bool learnt = std::any_of(m_response.begin(), m_response.end(), [](int32_t w) { return w != 0; });
    if (m_filter_learnt && !learnt) speex_echo_reset_flag = 1;
    m_filter_learnt = learnt;
}

int SpeexAec::process(const int16_t* near, int16_t* out, int n) {
    scoped_lock lock(&m_lock);
    if (n <= 0) return 0;
    // A reset since the last frame restarts the young-canceller phase, so the next far bursts mute
    // again.
    if (speex_echo_reset_flag) {
        m_adapted = 0;
        speex_echo_reset_flag = 0;
    }
    // The library always works on whole frames of its own size.
    if (n != kFrame || m_far.used < n * 2 || !m_echo || !m_pre) {
        memset(out, 0, size_t(n) * sizeof(int16_t));
        return n;
    }
    int16_t far[kFrame];
    int16_t in[kFrame];
    int16_t result[kFrame];
    m_far.read(far, n * 2);
    memcpy(in, near, sizeof in);
    // The count rises by 160 per processed frame, so frames 1 to 19 (count 0 to 2880) run on
    // silence.
    if (m_processed < kWarmupSamples) {
        memset(far, 0, sizeof far);
        memset(in, 0, sizeof in);
    }
    speex_echo_cancellation(m_echo, in, far, result);
    speex_preprocess_run(m_pre, result);
    watch_divergence_reset();

    uint64_t far_diff = 0, near_diff = 0;
    const uint32_t far_act = aec_activity(far, n, &far_diff);
    const uint32_t res_act = aec_activity(result, n, &near_diff);
    const int far_bound = aec_bound(m_far_sum, m_far_count, param3, param4);
    const int near_bound = aec_bound(m_near_sum, m_near_count, param1, param2);
    // Only quiet frames, under three times the bound, feed the averages; adding n-1 matches
    // aec_activity's divisor.
    if (far_act < 3u * uint32_t(far_bound)) {
        m_far_sum += far_diff;
        m_far_count += n - 1;
    }
    if (res_act < 3u * uint32_t(near_bound)) {
        m_near_sum += near_diff;
        m_near_count += n - 1;
    }

    // Far activity of 3000 or more mutes 10 frames. Below it, each of the first param6 bursts over
    // 3x the bound mutes 5 frames and over 2x mutes 3; afterwards only over 4x mutes 5. With bound
    // 100, activity 350 is an early burst but later passes.
    if (far_act < kLoudFar) {
        if (m_adapted < param6) {
            if (far_act > 3u * uint32_t(far_bound)) {
                if (m_adapted == 0) {
                    reset_echo_state();
                    speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_ECHO_STATE, m_echo);
                    // Cleared at once, or the next call would see the flag and drop m_adapted back
                    // to 0.
                    speex_echo_reset_flag = 0;
                }
                ++m_adapted;
                m_suppress = std::max(m_suppress, 5);
                fprintf(stderr, "adapted: %d %u %d\n", m_adapted, far_act, far_bound);
            } else if (far_act > 2u * uint32_t(far_bound)) {
                m_suppress = std::max(m_suppress, 3);
            }
        } else if (far_act > 4u * uint32_t(far_bound)) {
            m_suppress = std::max(m_suppress, 5);
        }
    } else {
        m_suppress = std::max(m_suppress, 10);
    }

    if (m_suppress > 0) {
        --m_suppress;
        m_speech_hold = 0;
        memset(result, 0, sizeof result);
    } else {
        // With near bound 40 and param5 1.5, a residual above 60 holds speech for 6 frames; one
        // above 40 lifts a hold of 2 or 3 back to 4.
        if (float(near_bound) * param5 < float(res_act)) {
            m_speech_hold = std::max(m_speech_hold, 6);
        } else if (uint32_t(near_bound) < res_act && (m_speech_hold == 2 || m_speech_hold == 3)) {
            m_speech_hold = 4;
        }
        if (m_speech_hold > 0) {
            --m_speech_hold;
            // Held frames quieter than 1200 on a panel unit, 800 otherwise, are raised by 1.3 with
            // 16-bit clamping.
            const uint32_t limit = m_panel ? 1200 : 800;
            if (res_act < limit) {
                for (int i = 0; i < n; ++i) {
                    int v = int(float(result[i]) * 1.3f);
                    result[i] = int16_t(std::clamp(v, -32768, 32767));
                }
            }
        } else {
            for (int i = 0; i < n; ++i) result[i] = int16_t(result[i] >> 5);
        }
    }
    memcpy(out, result, size_t(n) * sizeof(int16_t));
    m_processed += n;
    return n;
}

void SpeexAec::push_far(const int16_t* far, int n) {
    scoped_lock lock(&m_lock);
    if (n > 0) m_far.write(far, n * 2);
}

void SpeexAec::reset() {
    scoped_lock lock(&m_lock);
    m_far.clear();
    m_processed = 0;
}
