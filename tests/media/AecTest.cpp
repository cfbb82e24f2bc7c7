// Echo cancellers and the audio-processing wrapper, driven offline frame by frame.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/SysConfig.h"
#include "media/audio/SpeexAec.h"
#include "media/audio/WebrtcAec.h"
#include "media/audio/apm.h"
#include "tests/media/AudioSignal.h"

using namespace audio_signal;

namespace {

// Frames are 160 samples. The tests run at 8000 Hz, as measure_erle's 50 frames per second and its
// two-second window of 2 * 8000 samples show, so each frame is 20 ms.
constexpr int kFrame = 160;

// Far-end frame whose activity (mean absolute step) is 2 * amp.
std::vector<int16_t> alternating(int amp, int n = kFrame) {
    // The samples start at -amp and alternate in sign, so every step between neighbours is 2 *
    // amp. For example, amp 2000 gives steps of 4000, the activity the tests compare against the
    // cancellers' thresholds.
    std::vector<int16_t> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s[size_t(i)] = int16_t(i % 2 ? amp : -amp);
    return s;
}

// Each wrapper entry point gets a null handle. The status calls must return kApmNullHandle and the
// query calls must return 0. apm_ns_process must leave out untouched: out[0] stays 0 although
// in[0] is 1. The free calls must accept null.
TEST(ApmWrapperTest, NullHandlesAreRefusedWithoutTouchingBuffers) {
    int16_t in[80] = {1, 2, 3};
    int16_t out[80] = {};
    EXPECT_EQ(apm_aec_set_config(nullptr, apm_aec_config{2, 0, 0, 0}), kApmNullHandle);
    EXPECT_EQ(apm_aec_process(nullptr, in, out, 80, 0), kApmNullHandle);
    EXPECT_EQ(apm_aec_buffer_farend(nullptr, in, 80), kApmNullHandle);
    EXPECT_EQ(apm_aec_get_echo_status(nullptr), 0);
    EXPECT_EQ(apm_ns_set_policy(nullptr, 2), kApmNullHandle);
    EXPECT_EQ(apm_agc_set_config(nullptr, apm_agc_config{3, 9, 1}), kApmNullHandle);
    EXPECT_EQ(apm_agc_add_farend(nullptr, in, 80), kApmNullHandle);
    EXPECT_EQ(apm_agc_process(nullptr, in, 0, out, 80), kApmNullHandle);
    EXPECT_EQ(apm_vad_process(nullptr, in, 80), 0);
    apm_ns_process(nullptr, in, out, 80);
    EXPECT_EQ(out[0], 0);
    apm_aec_free(nullptr);
    apm_ns_free(nullptr);
    apm_agc_free(nullptr);
    apm_vad_free(nullptr);
}

// At 8000 Hz a 100-sample block is not a size the noise suppressor takes, so the output must equal
// the input sample for sample.
TEST(ApmWrapperTest, BlocksOfTheWrongSizePassThroughUnchanged) {
    apm_ns* ns = apm_ns_create(8000);
    ASSERT_NE(ns, nullptr);
    auto in = tone(300, -10, 100);
    std::vector<int16_t> out(100);
    apm_ns_process(ns, in.data(), out.data(), 100);
    EXPECT_EQ(out, in);
    apm_ns_free(ns);
}

// Each block is 80 samples, 10 ms at 8000 Hz. More than 20 of the 100 speech blocks must be
// voiced. After 40 silent blocks the 41st must report 0, and a 79-sample block is refused with -1.
TEST(ApmWrapperTest, VoiceDetectorTellsSpeechFromSilence) {
    apm_vad* vad = apm_vad_create(8000, 1);
    ASSERT_NE(vad, nullptr);
    auto speech = speech_like(8000);
    std::vector<int16_t> silence(80, 0);
    int voiced = 0;
    for (int i = 0; i < 100; ++i) voiced += apm_vad_process(vad, speech.data() + i * 80, 80) > 0;
    EXPECT_GT(voiced, 20);
    // The detector holds its verdict for a while after speech ends.
    for (int i = 0; i < 40; ++i) apm_vad_process(vad, silence.data(), 80);
    EXPECT_EQ(apm_vad_process(vad, silence.data(), 80), 0);
    EXPECT_EQ(apm_vad_process(vad, silence.data(), 79), -1);
    apm_vad_free(vad);
}

// m_near.used counts bytes, two per sample. Trace: 40 samples give 80; another 40 give 160, still
// short of a 160-sample frame, so the call returns 0. Then 160 more make 240 samples held, 160 go
// out, and 80 samples (160 bytes) stay.
TEST(WebrtcAecTest, HeldSamplesNeverOverrunTheCallersBuffer) {
    WebrtcAec aec;
    auto near = tone(400, -20, 400);
    // Every call gets an output of exactly its own size, so ASan sees any overrun.
    auto out40 = std::make_unique<int16_t[]>(40);
    // Fewer than 160 samples are held, so nothing is written and the call returns 0.
    EXPECT_EQ(aec.process(near.data(), out40.get(), 40), 0);
    EXPECT_EQ(aec.m_near.used, 80);
    EXPECT_EQ(aec.process(near.data() + 40, out40.get(), 40), 0);  // 80 held, room for none
    EXPECT_EQ(aec.m_near.used, 160);
    auto out160 = std::make_unique<int16_t[]>(160);
    EXPECT_EQ(aec.process(near.data() + 80, out160.get(), 160), 160);
    EXPECT_EQ(aec.m_near.used, 160);  // 80 held + 160 in - 160 out
}

// 40 samples plus 160 make 200. One frame of 160 goes out and 40 samples, 80 bytes, stay for the
// next call.
TEST(WebrtcAecTest, FortyHeldSamplesJoinTheNextFrame) {
    WebrtcAec aec;
    auto near = tone(400, -20, 200);
    std::vector<int16_t> out(160);
    EXPECT_EQ(aec.process(near.data(), out.data(), 40), 0);
    EXPECT_EQ(aec.process(near.data() + 40, out.data(), 160), 160);
    EXPECT_EQ(aec.m_near.used, 80);  // 40 samples kept
}

TEST(WebrtcAecTest, WithoutEchoControlTheFarEndHearsSilence) {
    WebrtcAec aec;
    // m_aec is nulled after the free so the object no longer holds the freed handle. With no echo
    // control, process must zero the whole frame, overwriting the 7s, and still report kFrame.
    apm_aec_free(aec.m_aec);
    aec.m_aec = nullptr;
    auto near = tone(400, -6, kFrame);
    std::vector<int16_t> out(kFrame, 7);
    EXPECT_EQ(aec.process(near.data(), out.data(), kFrame), kFrame);
    EXPECT_EQ(out, std::vector<int16_t>(kFrame, 0));
}

// No far end is ever pushed, so the far-end average keeps its starting state (sum 0, count 1), and
// nothing counts as a burst or starts muting.
TEST(WebrtcAecTest, FarEndSilenceLeavesTheAverageAndStartsNoMuting) {
    WebrtcAec aec;
    auto near = speech_like(kFrame * 50);
    std::vector<int16_t> out(kFrame);
    for (int k = 0; k < 50; ++k) ASSERT_EQ(aec.process(near.data() + k * kFrame, out.data(), kFrame), kFrame);
    EXPECT_EQ(aec.m_far_sum, 0u);
    EXPECT_EQ(aec.m_far_count, 1);
    EXPECT_EQ(aec.m_adapted, 0);
    EXPECT_EQ(aec.m_suppress, 0);
}

// Each loud far frame (activity 4000) is counted in m_adapted and sets m_suppress to 9 until
// m_adapted reaches param6. After that a loud frame neither counts nor mutes. The ten quiet frames
// after each burst must bring m_suppress back to 0, so every burst starts from a clear state.
TEST(WebrtcAecTest, LoudBurstsMuteUntilEightHaveBeenCounted) {
    WebrtcAec aec;
    std::vector<int16_t> near(kFrame, 0), out(kFrame);
    auto loud = alternating(2000);  // activity 4000
    auto quiet = alternating(10);   // activity 20
    for (int burst = 1; burst <= 10; ++burst) {
        aec.push_far(loud.data(), kFrame);
        ASSERT_EQ(aec.process(near.data(), out.data(), kFrame), kFrame);
        if (burst <= aec.param6) {
            EXPECT_EQ(aec.m_adapted, burst);
            EXPECT_EQ(aec.m_suppress, 9) << "burst " << burst;
        } else {
            EXPECT_EQ(aec.m_adapted, aec.param6);
            EXPECT_EQ(aec.m_suppress, 0) << "burst " << burst;
        }
        // Quiet far end lets the muting run out.
        for (int i = 0; i < 10; ++i) {
            aec.push_far(quiet.data(), kFrame);
            aec.process(near.data(), out.data(), kFrame);
        }
        EXPECT_EQ(aec.m_suppress, 0);
    }
}

TEST(WebrtcAecTest, FarEndAboveTheAverageMutesWithoutCountingABurst) {
    WebrtcAec aec;
    std::vector<int16_t> near(kFrame, 0), out(kFrame);
    auto medium = alternating(100);  // activity 200: above the bound 100, below three times it
    aec.push_far(medium.data(), kFrame);
    ASSERT_EQ(aec.process(near.data(), out.data(), kFrame), kFrame);
    // The far frame mutes for the same 9 as a burst but leaves m_adapted at 0.
    EXPECT_EQ(aec.m_adapted, 0);
    EXPECT_EQ(aec.m_suppress, 9);
}

// Runs a canceller on a synthetic room: the microphone hears only the far end, 40 ms late at
// -6 dB. Returns the echo-return-loss enhancement in dB over the last two seconds.
double measure_erle(aec& canceller, int seconds) {
    // 320 samples is 40 ms at 8000 Hz, two frames. There are 50 frames per second.
    const int delay = 320, frames = seconds * 50;
    auto far = speech_like(size_t(frames) * kFrame, 7);
    std::vector<int16_t> mic(far.size(), 0), sent(far.size(), 0);
    // The microphone hears the far signal 320 samples late and halved by integer division, about
    // -6 dB. The first 320 samples stay 0.
    for (size_t i = delay; i < far.size(); ++i) mic[i] = int16_t(far[i - delay] / 2);
    for (int k = 0; k < frames; ++k) {
        std::vector<int16_t> frame(mic.begin() + k * kFrame, mic.begin() + (k + 1) * kFrame);
        // The frame is processed in place. A call that does not return a whole frame leaves that
        // stretch of sent at 0.
        int n = canceller.process(frame.data(), frame.data(), kFrame);
        if (n == kFrame) std::copy(frame.begin(), frame.end(), sent.begin() + k * kFrame);
        // The far frame is pushed after the near frame of the same period. Its echo arrives two
        // frames later, so the canceller has each far sample before its echo.
        canceller.push_far(far.data() + k * kFrame, kFrame);
    }
    // The window is the last 16000 samples, two seconds. Enhancement is input level minus output
    // level: for example -26 dBFS in and -56 dBFS out gives 30 dB.
    size_t from = far.size() - 2 * 8000;
    double in = rms_dbfs(mic.data() + from, far.size() - from);
    double outl = rms_dbfs(sent.data() + from, far.size() - from);
    return in - outl;
}

TEST(WebrtcAecTest, EchoIsAtLeast25dBDownAfterFiveSecondsOfFarEndSpeech) {
    WebrtcAec aec;
    double erle = measure_erle(aec, 6);
    RecordProperty("erle_db", std::to_string(erle));
    printf("WebrtcAec echo-return-loss enhancement: %.1f dB\n", erle);
    EXPECT_GE(erle, 25.0);
}

TEST(WebrtcAecTest, NearEndSpeechGetsThrough) {
    WebrtcAec aec;
    auto talk = speech_like(8000 * 3, 11);
    std::vector<int16_t> out(talk.size());
    // No far end is pushed. 3 * 8000 divides by 160, so every sample goes through a whole frame.
    for (size_t k = 0; k + kFrame <= talk.size(); k += kFrame)
        aec.process(talk.data() + k, out.data() + k, kFrame);
    size_t from = 8000;
    // The first second is skipped. After it, the output level must stay within 10 dB of the
    // talker's level.
    EXPECT_NEAR(rms_dbfs(out.data() + from, out.size() - from), rms_dbfs(talk.data() + from, talk.size() - from), 10.0);
}

TEST(SpeexAecTest, WithoutFarEndOrWholeFramesItOutputsSilence) {
    // With no far end, a full frame is zeroed yet reported as kFrame. With far end but only 80
    // near samples, those 80 come back zeroed and the call returns 80.
    SpeexAec aec{g_panel};
    auto near = tone(500, -6, kFrame);
    std::vector<int16_t> out(kFrame, 9);
    EXPECT_EQ(aec.process(near.data(), out.data(), kFrame), kFrame);
    EXPECT_EQ(out, std::vector<int16_t>(kFrame, 0));
    aec.push_far(near.data(), kFrame);
    std::vector<int16_t> out80(80, 9);
    EXPECT_EQ(aec.process(near.data(), out80.data(), 80), 80);
    EXPECT_EQ(out80, std::vector<int16_t>(80, 0));
}

TEST(SpeexAecTest, ResetFlagRestartsTheBurstCount) {
    SpeexAec aec{g_panel};
    std::vector<int16_t> near(kFrame, 0), out(kFrame);
    auto far = alternating(50);
    aec.m_adapted = 5;
    // speex_echo_reset_flag is global. The next process must clear m_adapted and the flag itself,
    // so later tests start with the flag at 0.
    speex_echo_reset_flag = 1;
    aec.push_far(far.data(), kFrame);
    aec.process(near.data(), out.data(), kFrame);
    EXPECT_EQ(aec.m_adapted, 0);
    EXPECT_EQ(speex_echo_reset_flag, 0);
}

TEST(SpeexAecTest, FirstBurstResetsTheEchoStateAndMutes) {
    SpeexAec aec{g_panel};
    std::vector<int16_t> near(kFrame, 0), out(kFrame);
    auto quiet = alternating(10);
    // Past the 3000-sample warm-up, where far and near are zeroed.
    for (int i = 0; i < 20; ++i) {
        aec.push_far(quiet.data(), kFrame);
        aec.process(near.data(), out.data(), kFrame);
    }
    auto loud = alternating(400);  // activity 800: a burst, below the 3000 of a blast
    aec.push_far(loud.data(), kFrame);
    aec.process(near.data(), out.data(), kFrame);
    EXPECT_EQ(aec.m_adapted, 1);
    EXPECT_EQ(aec.m_suppress, 4);  // set to 5, one frame muted
    EXPECT_EQ(speex_echo_reset_flag, 0);
    // reset() must clear the processed count and the buffered far samples.
    aec.reset();
    EXPECT_EQ(aec.m_processed, 0);
    EXPECT_EQ(aec.m_far.used, 0);
}

TEST(SpeexAecTest, NearEndSpeechGetsThroughWhileTheFarEndIsQuiet) {
    SpeexAec aec{g_panel};
    auto talk = speech_like(8000 * 3, 11);
    std::vector<int16_t> far(kFrame, 0), out(talk.size());
    for (size_t k = 0; k + kFrame <= talk.size(); k += kFrame) {
        // A silent far frame is pushed before each near frame, so the canceller has far input but
        // nothing to cancel.
        aec.push_far(far.data(), kFrame);
        aec.process(talk.data() + k, out.data() + k, kFrame);
    }
    size_t from = 8000;
    EXPECT_NEAR(rms_dbfs(out.data() + from, out.size() - from), rms_dbfs(talk.data() + from, talk.size() - from), 10.0);
}

TEST(SpeexAecTest, ReducesEchoOnTheSyntheticRoom) {
    SpeexAec aec{g_panel};
    double erle = measure_erle(aec, 6);
    printf("SpeexAec echo-return-loss enhancement: %.1f dB\n", erle);
    // The bar is 15 dB here, lower than the 25 dB required of WebrtcAec on the same room.
    EXPECT_GE(erle, 15.0);
}

}  // namespace
