// Plain-function wrapper over the WebRTC audio processing library: echo control, noise
// suppression, gain control and voice activity, each behind its own handle so that a caller
// can run them in its own order on 10 ms blocks. Samples are int16, counts in samples.
// Functions given a null handle return -100 (or do nothing).
#pragma once

#include <cstdint>

struct apm_aec_config {
    int16_t nlpMode;      // 0 mild, 1 moderate, 2 aggressive non-linear processing
    int16_t skewMode;     // clock-drift compensation
    int16_t metricsMode;
    int32_t delay_logging;
};

struct apm_agc_config {
    int16_t targetLevelDbfs;
    int16_t compressionGaindB;
    uint8_t limiterEnable;
};

struct apm_aec;
struct apm_ns;
struct apm_agc;
struct apm_vad;

constexpr int kApmNullHandle = -100;

apm_aec* apm_aec_create(int rate);
int apm_aec_set_config(apm_aec* handle, apm_aec_config config);
int apm_aec_process(apm_aec* handle, const int16_t* near, int16_t* out, int samples, int delay_ms);
int apm_aec_buffer_farend(apm_aec* handle, const int16_t* far, int samples);
int apm_aec_get_echo_status(apm_aec* handle);
void apm_aec_free(apm_aec* handle);

apm_ns* apm_ns_create(int rate);
// 0 mild, 1 medium, 2 aggressive, 3 very aggressive.
int apm_ns_set_policy(apm_ns* handle, int policy);
void apm_ns_process(apm_ns* handle, const int16_t* in, int16_t* out, int samples);
void apm_ns_free(apm_ns* handle);

// Adaptive digital gain control on a virtual microphone. far_weight is how strongly its voice
// detector weighs the far end while that is active; the library fixes it at 3.
apm_agc* apm_agc_create(int rate, int max_level, float far_weight);
int apm_agc_set_config(apm_agc* holder, apm_agc_config config);
int apm_agc_add_farend(apm_agc* holder, const int16_t* far, int samples);
int apm_agc_process(apm_agc* holder, const int16_t* in, int echo, int16_t* out, int samples);
void apm_agc_free(apm_agc* holder);

// mode 0 (quality) to 3 (very aggressive), as the library's voice detector counts it.
apm_vad* apm_vad_create(int rate, int mode);
// 1 voice, 0 none, -1 error.
int apm_vad_process(apm_vad* holder, const int16_t* frame, int samples);
void apm_vad_free(apm_vad* holder);
