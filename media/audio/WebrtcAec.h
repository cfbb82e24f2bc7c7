// The echo canceller the talk pipeline uses: WebRTC echo control, noise suppression, voice
// activity and gain control on 10 ms blocks, plus muting while the canceller is young.
#pragma once

#include "base/ring_buffer.h"
#include "media/audio/aec.h"
#include "media/audio/apm.h"

class WebrtcAec : public aec {
public:
    WebrtcAec();
    ~WebrtcAec() override;

    int process(const int16_t* near, int16_t* out, int samples) override;
    void push_far(const int16_t* far, int samples) override;
    void reset() override;
    int type() override { return 1; }

    static constexpr int kBlock = 80;  // 10 ms at 8000 Hz, the library's block

    apm_aec* m_aec = nullptr;
    apm_agc* m_agc = nullptr;
    apm_ns* m_ns = nullptr;
    apm_vad* m_vad = nullptr;
    int m_voice_hold = 0;
    ring_buffer m_near{8192};
    ring_buffer m_far{8192};
    int m_adapted = 0;
    int m_suppress = 0;
    uint64_t m_far_sum = 0;
    int m_far_count = 1;
};
