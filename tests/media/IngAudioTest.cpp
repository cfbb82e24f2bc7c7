// The microphone and speaker wrappers on the paced device stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "media/audio/ing_ai.h"
#include "media/audio/ing_ao.h"
#include "platform/audio_sim.h"
#include "tests/harness/TestSupport.h"
#include "tests/media/AudioSignal.h"

using namespace audio_signal;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

class IngAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"ORVIK_AUDIO_MIC", "ORVIK_AUDIO_SPK", "ORVIK_AUDIO_ECHO", "ORVIK_AUDIO_MIC_TAP"})
            unsetenv(v);
        sim_audio_inject_failure(nullptr, 0);
    }
    // Reads `frames` captured frames through poll and read.
    std::vector<int16_t> capture(ing_ai& ai, int frames) {
        std::vector<int16_t> out;
        int16_t buf[160];
        for (int i = 0; i < frames; ++i) {
            EXPECT_EQ(ai.poll(100), 0);
            EXPECT_EQ(ai.read(buf, sizeof buf), 320);
            out.insert(out.end(), buf, buf + 160);
        }
        return out;
    }
    orvik::test::TempDir dir;
};

TEST_F(IngAudioTest, MicrophoneToneArrivesPacedAtTheFrameClock) {
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    ing_ai ai;
    ASSERT_EQ(ai.open(), 0);
    auto t0 = steady_clock::now();
    auto pcm = capture(ai, 25);
    auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
    // 25 frames of 20 ms each, the first one waited for.
    EXPECT_GE(ms, 470);
    EXPECT_LE(ms, 900);
    EXPECT_NEAR(zero_cross_hz(pcm.data(), pcm.size()), 1000.0, 5.0);
    EXPECT_NEAR(rms_dbfs(pcm), -13.0, 0.5);  // -10 dBFS peak is -13 dBFS RMS
    EXPECT_EQ(ai.close(), 0);
}

TEST_F(IngAudioTest, InputIsNeverReopenedAndClosedInputRefusesReads) {
    ing_ai ai;
    int16_t buf[160];
    EXPECT_EQ(ai.poll(10), -1);
    EXPECT_EQ(ai.read(buf, sizeof buf), -1);
    ASSERT_EQ(ai.open(), 0);
    EXPECT_EQ(ai.open(), -1);
    EXPECT_TRUE(ai.is_open());
    EXPECT_EQ(ai.close(), 0);
    EXPECT_EQ(ai.close(), 0);
    EXPECT_EQ(ai.read(buf, sizeof buf), -1);
    EXPECT_EQ(ai.set_volume(60, 22), -1);
}

TEST_F(IngAudioTest, ReadGivesTheFrameLengthOrCutsToTheBuffer) {
    setenv("ORVIK_AUDIO_MIC", "tone:500:-6", 1);
    ing_ai ai;
    ASSERT_EQ(ai.open(), 0);
    int16_t big[400];
    ASSERT_EQ(ai.poll(100), 0);
    EXPECT_EQ(ai.read(big, sizeof big), 320);
    uint8_t small[101];
    small[100] = 0xEE;
    ASSERT_EQ(ai.poll(100), 0);
    EXPECT_EQ(ai.read(small, 100), 100);
    EXPECT_EQ(small[100], 0xEE);
    EXPECT_EQ(ai.set_volume(70, 20), 0);
}

TEST_F(IngAudioTest, MicrophoneLoopsAWavFile) {
    auto src = tone(400, -12, 8000 * 3 / 10);  // 300 ms, looped
    write_wav(dir.file("mic.wav"), src);
    setenv("ORVIK_AUDIO_MIC", ("wav:" + dir.file("mic.wav")).c_str(), 1);
    ing_ai ai;
    ASSERT_EQ(ai.open(), 0);
    auto pcm = capture(ai, 30);  // 600 ms: the file twice
    ASSERT_EQ(pcm.size(), 2 * src.size());
    EXPECT_TRUE(std::equal(src.begin(), src.end(), pcm.begin()));
    EXPECT_TRUE(std::equal(src.begin(), src.end(), pcm.begin() + long(src.size())));
}

struct FailCase {
    const char* call;
    bool input;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.call; }

class IngAudioFailTest : public IngAudioTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(IngAudioFailTest, FailedOpenLeavesTheDeviceClosed) {
    sim_audio_inject_failure(GetParam().call, -1);
    if (GetParam().input) {
        ing_ai ai;
        EXPECT_EQ(ai.open(), -1);
        EXPECT_FALSE(ai.is_open());
        sim_audio_inject_failure(nullptr, 0);
        EXPECT_EQ(ai.open(), 0);
    } else {
        ing_ao ao;
        EXPECT_EQ(ao.open(ing_ao::kUserTalk), -1);
        EXPECT_FALSE(ao.is_open());
        int16_t frame[160] = {};
        EXPECT_EQ(ao.write(frame, sizeof frame), -1);
        sim_audio_inject_failure(nullptr, 0);
        EXPECT_EQ(ao.open(ing_ao::kUserTalk), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, IngAudioFailTest,
                         ::testing::Values(FailCase{"ai_set_attr", true}, FailCase{"ai_enable", true},
                                           FailCase{"ao_set_attr", false}, FailCase{"ao_enable_chn", false}),
                         [](const auto& info) { return std::string(info.param.call); });

TEST_F(IngAudioTest, InjectedReadFailuresCountDownThenReadsWork) {
    ing_ai ai;
    ASSERT_EQ(ai.open(), 0);
    sim_audio_inject_failure("ai_get_frame", 2);
    int16_t buf[160];
    ASSERT_EQ(ai.poll(100), 0);
    EXPECT_EQ(ai.read(buf, sizeof buf), -1);
    EXPECT_EQ(ai.read(buf, sizeof buf), -1);
    EXPECT_EQ(ai.read(buf, sizeof buf), 320);
}

TEST_F(IngAudioTest, SharedSpeakerClosesOnlyWithItsLastUser) {
    ing_ao ao;
    ASSERT_EQ(ao.open(ing_ao::kUserTalk), 0);
    EXPECT_EQ(ao.open(ing_ao::kUserPlayer), 0);
    EXPECT_EQ(ao.m_users, ing_ao::kUserTalk | ing_ao::kUserPlayer);
    EXPECT_EQ(ao.close(ing_ao::kUserTalk), 0);
    EXPECT_TRUE(ao.is_open());
    int16_t frame[160] = {};
    EXPECT_EQ(ao.write(frame, sizeof frame), 320);
    EXPECT_EQ(ao.close(ing_ao::kUserPlayer), 0);
    EXPECT_FALSE(ao.is_open());
    EXPECT_EQ(ao.write(frame, sizeof frame), -1);
}

// The player holds the speaker in a file's format when a talk asks for its own: the talk's
// format follows as soon as the player lets go, and the WAV output starts anew in it.
TEST_F(IngAudioTest, SpeakerTakesTheFormatOfTheUserThatStays) {
    setenv("ORVIK_AUDIO_SPK", ("wav:" + dir.file("spk.wav")).c_str(), 1);
    ing_ao ao;
    ao.set_format(44100, 2);
    ASSERT_EQ(ao.open(ing_ao::kUserPlayer), 0);
    auto stereo = tone(500, -6, 160);  // 80 sample pairs
    ASSERT_EQ(ao.write(stereo.data(), 320), 320);
    EXPECT_EQ(ao.write(stereo.data(), 318), -1) << "half a sample pair";
    int rate = 0, channels = 0;
    ASSERT_TRUE(wav_format(dir.file("spk.wav"), &rate, &channels));
    EXPECT_EQ(44100, rate);
    EXPECT_EQ(2, channels);
    ao.set_format(8000, 1);
    EXPECT_EQ(ao.open(ing_ao::kUserTalk), 0);
    EXPECT_EQ(44100, ao.m_open_rate) << "not taken from the player";
    EXPECT_EQ(ao.close(ing_ao::kUserPlayer), 0);
    EXPECT_TRUE(ao.is_open());
    EXPECT_EQ(8000, ao.m_open_rate);
    EXPECT_EQ(1, ao.m_open_channels);
    auto mono = tone(800, -6, 160);
    ASSERT_EQ(ao.write(mono.data(), 320), 320);
    EXPECT_EQ(ao.close(ing_ao::kUserTalk), 0);
    ASSERT_TRUE(wav_format(dir.file("spk.wav"), &rate, &channels));
    EXPECT_EQ(8000, rate);
    EXPECT_EQ(1, channels);
    EXPECT_EQ(read_wav(dir.file("spk.wav")), mono);
    // The device plays mono and stereo only.
    ao.set_format(8000, 3);
    EXPECT_EQ(ao.open(ing_ao::kUserPlayer), -1);
    ao.close(ing_ao::kUserPlayer);
}

// A file's format is taken only by a speaker its player opens: one the talk holds plays on in
// the talk's. apply_format reopens an open speaker in the format set, and only when it differs.
TEST_F(IngAudioTest, PlayerJoinsInTheOpenFormatAndApplyReopensInTheOneSet) {
    const std::string wav = dir.file("spk.wav");
    setenv("ORVIK_AUDIO_SPK", ("wav:" + wav).c_str(), 1);
    ing_ao ao;
    int rate = 0, channels = 0;
    EXPECT_FALSE(ao.open_format(&rate, &channels));
    EXPECT_EQ(0, ao.apply_format());
    EXPECT_FALSE(ao.is_open()) << "nothing to apply on a closed speaker";
    ASSERT_EQ(0, ao.open(ing_ao::kUserTalk));
    ASSERT_EQ(0, ao.open(ing_ao::kUserPlayer, 44100, 2));
    ASSERT_TRUE(ao.open_format(&rate, &channels));
    EXPECT_EQ(8000, rate);
    EXPECT_EQ(1, channels);
    EXPECT_EQ(0, ao.close(ing_ao::kUserPlayer));
    auto mono = tone(800, -6, 160);
    ASSERT_EQ(320, ao.write(mono.data(), 320));
    EXPECT_EQ(0, ao.apply_format());
    EXPECT_EQ(160, ao.m_used) << "reopened in the format it plays";
    ao.set_format(16000, 1);
    EXPECT_EQ(0, ao.apply_format());
    ASSERT_TRUE(ao.open_format(&rate, &channels));
    EXPECT_EQ(16000, rate);
    ASSERT_TRUE(wav_format(wav, &rate, &channels));
    EXPECT_EQ(16000, rate);
    EXPECT_TRUE(read_wav(wav).empty()) << "the output starts anew";
    EXPECT_EQ(0, ao.close(ing_ao::kUserTalk));
    // Alone, the player opens the speaker in the file's format.
    ASSERT_EQ(0, ao.open(ing_ao::kUserPlayer, 44100, 2));
    ASSERT_TRUE(ao.open_format(&rate, &channels));
    EXPECT_EQ(44100, rate);
    EXPECT_EQ(2, channels);
    EXPECT_EQ(0, ao.close(ing_ao::kUserPlayer));
}

TEST_F(IngAudioTest, SpeakerWritesBlockAtPlayingSpeedAndReachTheWavFile) {
    setenv("ORVIK_AUDIO_SPK", ("wav:" + dir.file("spk.wav")).c_str(), 1);
    ing_ao ao;
    ASSERT_EQ(ao.open(ing_ao::kUserTalk), 0);
    auto src = tone(800, -6, 160 * 30);
    auto t0 = steady_clock::now();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(ao.write(src.data() + i * 160, 320), 320);
    auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
    // 600 ms of audio; the device queues a few frames, so the last writes return early.
    EXPECT_GE(ms, 520);
    EXPECT_LE(ms, 1000);
    EXPECT_EQ(ao.m_used, 160 * 30);
    EXPECT_EQ(ao.close(ing_ao::kUserTalk), 0);
    EXPECT_EQ(read_wav(dir.file("spk.wav")), src);
}

TEST_F(IngAudioTest, AheadWhileHandedAudioHasNotPlayed) {
    ing_ao ao;
    ASSERT_EQ(ao.open(ing_ao::kUserPlayer), 0);
    EXPECT_FALSE(ao.ahead());
    // 8000 samples at 8000 Hz: ahead until one second after the open.
    ao.m_used = 8000;
    EXPECT_TRUE(ao.ahead());
    std::this_thread::sleep_for(milliseconds(1020));
    EXPECT_FALSE(ao.ahead());
}

TEST_F(IngAudioTest, EchoPathAddsTheDelayedAttenuatedSpeakerToTheMicrophone) {
    setenv("ORVIK_AUDIO_ECHO", "40:-6", 1);
    ing_ao ao;
    ing_ai ai;
    ASSERT_EQ(ao.open(ing_ao::kUserTalk), 0);
    ASSERT_EQ(ai.open(), 0);
    auto src = tone(600, -6, 160 * 40);
    int16_t buf[160];
    // The echo follows the speaker in real time, as a device's does: a run in which this thread
    // fell behind (a dropped input frame or a speaker underrun on a loaded machine) shows the
    // gap, not the echo path, so only an unbroken run is measured.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::vector<int16_t> mic;
        sim_audio_stats before{}, after{};
        sim_audio_get_stats(&before);
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(ai.poll(100), 0);
            ASSERT_EQ(ai.read(buf, sizeof buf), 320);
            mic.insert(mic.end(), buf, buf + 160);
            ASSERT_EQ(ao.write(src.data() + i * 160, 320), 320);
        }
        sim_audio_get_stats(&after);
        if (after.ai_dropped != before.ai_dropped || after.ao_underruns != before.ao_underruns) continue;
        // Skip the start, while the echo of the first frames is still on its way.
        size_t from = 160 * 10;
        EXPECT_NEAR(tone_dbfs(mic.data() + from, mic.size() - from, 600), -6 - 3 - 6, 1.0);
        EXPECT_NEAR(zero_cross_hz(mic.data() + from, mic.size() - from), 600, 5);
        return;
    }
    FAIL() << "no unbroken 800 ms run of the audio devices in 20 attempts";
}

}  // namespace
