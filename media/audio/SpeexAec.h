// Second echo canceller over speexdsp's echo canceller and preprocessor, with the same
// interface and the same young-canceller muting as WebrtcAec. The pipeline does not use it.
#pragma once

#include <pthread.h>

#include <vector>

#include "base/Mutex.h"
#include "base/ring_buffer.h"
#include "media/audio/aec.h"

struct SpeexEchoState_;
struct SpeexPreprocessState_;

// 1 after the echo state was reset (by us or by the library on a diverging filter) and
// not yet seen by SpeexAec; 0 after a state is created.
extern int speex_echo_reset_flag;

class SpeexAec : public aec {
public:
    // `panel` is 1 on a panel unit; it is read at each frame.
    explicit SpeexAec(const int& panel);
    ~SpeexAec() override;

    int process(const int16_t* near, int16_t* out, int samples) override;
    void push_far(const int16_t* far, int samples) override;
    void reset() override;

    static constexpr int kFrame = 160;
    static constexpr int kFilter = 1024;
    static constexpr int kWarmupSamples = 3000;

    SpeexEchoState_* m_echo = nullptr;
    SpeexPreprocessState_* m_pre = nullptr;
    ring_buffer m_far{8192};
    int m_adapted = 0;
    int m_suppress = 0;
    int m_processed = 0;
    int m_speech_hold = 0;
    uint64_t m_far_sum;
    int m_far_count = 80000;
    uint64_t m_near_sum;
    int m_near_count = 80000;
    Mutex m_lock;

private:
    void reset_echo_state();
    // Notices the library's own reset of a diverged filter: its weights fall back to zero.
    void watch_divergence_reset();
    const int& m_panel;
    std::vector<int32_t> m_response;
    bool m_filter_learnt = false;
};
