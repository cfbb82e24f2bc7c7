/*
 * Wraps WebRTC's AudioProcessing behind a C-style handle API. Each create builds a separate
 * instance, switches on one component (echo control, noise suppression, gain control or voice
 * detection), initializes it mono at one rate and returns null on any failure. Processing calls
 * copy one 10 ms block into the handle's frame, run it as the forward stream or the reverse
 * (far-end) stream, and copy the result out. Null handles and wrong-size blocks are refused, and a
 * refused block with an output buffer passes through unchanged.
 */
#include "media/audio/apm.h"

#include <cstring>
#include <memory>

#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

using webrtc::AudioFrame;
using webrtc::AudioProcessing;

// Each handle is one processing instance with only its own component switched on.
struct apm_base {
    std::unique_ptr<AudioProcessing> apm;
    int rate = 8000;
    AudioFrame frame;

    // All three stream rates are set to r and all channels to mono; only kNoError counts as
    // success.
    bool init(int r) {
        rate = r;
        return apm->Initialize(r, r, r, AudioProcessing::kMono, AudioProcessing::kMono,
                               AudioProcessing::kMono) == AudioProcessing::kNoError;
    }
    // Loads one 10 ms block; false when the count does not fit the library's block.
    bool load(const int16_t* s, int samples) {
        // rate/100 is 10 ms: 80 samples at 8000 Hz. A null pointer is refused too.
        if (!s || samples != rate / 100) return false;
        // This overwrites the handle's single frame, so forward and reverse calls on one handle
        // take turns on it.
        frame.UpdateFrame(0, 0, s, size_t(samples), rate, AudioFrame::kNormalSpeech,
                          AudioFrame::kVadUnknown, 1);
        return true;
    }
    void store(int16_t* out, int samples) const {
        // Called only after a successful load, so samples matches what the frame holds.
        memcpy(out, frame.data_, size_t(samples) * sizeof(int16_t));
    }
};

struct apm_aec : apm_base {};
struct apm_ns : apm_base {};
struct apm_agc : apm_base {
    int mic_mode = 2;  // virtual microphone
    int32_t level = 0;
    float far_weight = 3.0f;
};
struct apm_vad : apm_base {};

namespace {

template <typename T>
T* make(int rate) {
    auto* h = new T;
    h->apm.reset(AudioProcessing::Create());
    // Null when the library gives no instance; every create checks for this before use.
    if (!h->apm) {
        delete h;
        return nullptr;
    }
    h->rate = rate;
    return h;
}

// Passes a block the library refuses through unchanged, so the caller never reads garbage.
int copy_through(const int16_t* in, int16_t* out, int samples) {
    // Nothing is copied in place, where out already holds the input.
    if (in && out && in != out && samples > 0) memcpy(out, in, size_t(samples) * sizeof(int16_t));
    return AudioProcessing::kBadDataLengthError;
}

}  // namespace

// ---- echo control ----

apm_aec* apm_aec_create(int rate) {
    apm_aec* h = make<apm_aec>(rate);
    if (!h) return nullptr;
    // Any failing step, enabling or init, frees the handle and yields null.
    if (h->apm->echo_cancellation()->Enable(true) != 0 || !h->init(rate)) {
        delete h;
        return nullptr;
    }
    return h;
}

int apm_aec_set_config(apm_aec* h, apm_aec_config c) {
    if (!h) return kApmNullHandle;
    auto* ec = h->apm->echo_cancellation();
    // nlpMode 0 or less selects low suppression, 1 moderate, and 2 or more high.
    webrtc::EchoCancellation::SuppressionLevel level =
        c.nlpMode <= 0 ? webrtc::EchoCancellation::kLowSuppression
        : c.nlpMode == 1 ? webrtc::EchoCancellation::kModerateSuppression
                         : webrtc::EchoCancellation::kHighSuppression;
    // Stops at the first failing setting and returns its code; later settings keep their values.
    int ret = ec->set_suppression_level(level);
    if (ret == 0) ret = ec->enable_drift_compensation(c.skewMode != 0);
    if (ret == 0) ret = ec->enable_metrics(c.metricsMode != 0);
    if (ret == 0) ret = ec->enable_delay_logging(c.delay_logging != 0);
    return ret;
}

int apm_aec_process(apm_aec* h, const int16_t* near, int16_t* out, int samples, int delay_ms) {
    if (!h) return kApmNullHandle;
    if (!h->load(near, samples)) return copy_through(near, out, samples);
    // The delay is set anew for every block before processing.
    h->apm->set_stream_delay_ms(delay_ms);
    int ret = h->apm->ProcessStream(&h->frame);
    // The frame is copied out even when processing reports an error.
    h->store(out, samples);
    return ret;
}

int apm_aec_buffer_farend(apm_aec* h, const int16_t* far, int samples) {
    if (!h) return kApmNullHandle;
    // Far blocks only feed the analysis; nothing is written back.
    if (!h->load(far, samples)) return AudioProcessing::kBadDataLengthError;
    return h->apm->AnalyzeReverseStream(&h->frame);
}

int apm_aec_get_echo_status(apm_aec* h) {
    if (!h) return 0;
    return h->apm->echo_cancellation()->stream_has_echo() ? 1 : 0;
}

void apm_aec_free(apm_aec* h) { delete h; }

// ---- noise suppression ----

apm_ns* apm_ns_create(int rate) {
    apm_ns* h = make<apm_ns>(rate);
    if (!h) return nullptr;
    if (h->apm->noise_suppression()->Enable(true) != 0 || !h->init(rate)) {
        delete h;
        return nullptr;
    }
    return h;
}

int apm_ns_set_policy(apm_ns* h, int policy) {
    if (!h) return kApmNullHandle;
    // Checked before the cast, so only the four levels reach the library.
    if (policy < 0 || policy > 3) return AudioProcessing::kBadParameterError;
    return h->apm->noise_suppression()->set_level(static_cast<webrtc::NoiseSuppression::Level>(policy));
}

void apm_ns_process(apm_ns* h, const int16_t* in, int16_t* out, int samples) {
    if (!h) return;
    if (!h->load(in, samples)) {
        copy_through(in, out, samples);
        return;
    }
    // The result code is dropped; the frame is copied out either way.
    h->apm->ProcessStream(&h->frame);
    h->store(out, samples);
}

void apm_ns_free(apm_ns* h) { delete h; }

// ---- gain control ----

apm_agc* apm_agc_create(int rate, int max_level, float far_weight) {
    apm_agc* h = make<apm_agc>(rate);
    if (!h) return nullptr;
    auto* gc = h->apm->gain_control();
    if (gc->set_mode(webrtc::GainControl::kAdaptiveDigital) != 0 ||
        gc->set_analog_level_limits(0, max_level) != 0 || gc->Enable(true) != 0 || !h->init(rate)) {
        delete h;
        return nullptr;
    }
    h->far_weight = far_weight;
    return h;
}

int apm_agc_set_config(apm_agc* h, apm_agc_config c) {
    if (!h) return kApmNullHandle;
    auto* gc = h->apm->gain_control();
    // The same first-failure rule as the echo settings.
    int ret = gc->set_target_level_dbfs(c.targetLevelDbfs);
    if (ret == 0) ret = gc->set_compression_gain_db(c.compressionGaindB);
    if (ret == 0) ret = gc->enable_limiter(c.limiterEnable != 0);
    return ret;
}

int apm_agc_add_farend(apm_agc* h, const int16_t* far, int samples) {
    if (!h) return kApmNullHandle;
    if (!h->load(far, samples)) return AudioProcessing::kBadDataLengthError;
    return h->apm->AnalyzeReverseStream(&h->frame);
}

int apm_agc_process(apm_agc* h, const int16_t* in, int echo, int16_t* out, int samples) {
    if (!h) return kApmNullHandle;
    if (!h->load(in, samples)) return copy_through(in, out, samples);
    auto* gc = h->apm->gain_control();
    // In digital mode the library runs the virtual microphone itself; the level it reports
    // is kept for a caller that switches to a real one.
    if (h->mic_mode == 1) gc->set_stream_analog_level(h->level);
    int ret = h->apm->ProcessStream(&h->frame);
    // Read back after every block, whatever the mode.
    h->level = gc->stream_analog_level();
    h->store(out, samples);
    return ret;
}

void apm_agc_free(apm_agc* h) { delete h; }

// ---- voice activity ----

apm_vad* apm_vad_create(int rate, int mode) {
    apm_vad* h = make<apm_vad>(rate);
    if (!h) return nullptr;
    auto* vd = h->apm->voice_detection();
    // The detector's aggressiveness 0..3 runs opposite to the interface's likelihood.
    if (mode < 0) mode = 0;
    if (mode > 3) mode = 3;
    // Example: mode 1 gives likelihood 2; clamping first makes -1 act as 0 and 5 as 3.
    auto likelihood = static_cast<webrtc::VoiceDetection::Likelihood>(3 - mode);
    // The 10 ms frame size matches the only block length load accepts.
    if (vd->Enable(true) != 0 || vd->set_likelihood(likelihood) != 0 || vd->set_frame_size_ms(10) != 0 ||
        !h->init(rate)) {
        delete h;
        return nullptr;
    }
    return h;
}

int apm_vad_process(apm_vad* h, const int16_t* frame, int samples) {
    if (!h) return 0;
    // Returns -1 for a refused block or failed processing, 1 for voice, and 0 for none or a null
    // handle; WebrtcAec counts only values above 0 as voice.
    if (!h->load(frame, samples)) return -1;
    if (h->apm->ProcessStream(&h->frame) != 0) return -1;
    return h->apm->voice_detection()->stream_has_voice() ? 1 : 0;
}

void apm_vad_free(apm_vad* h) { delete h; }
