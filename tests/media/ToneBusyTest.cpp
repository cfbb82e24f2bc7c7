#include "media/audio/tone_busy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

struct Segment {
    int ms;
    bool on;
};

// Plays a repeating cadence of a 450 Hz tone in 20 ms frames, as the audio pipeline does.
// Returns the ms of audio after which the detector fired, or -1.
int play(const std::vector<Segment>& cadence, int total_ms, double dbfs, double hz = 450.0) {
    tone_busy_init();
    const double amp = 32767.0 * std::pow(10.0, dbfs / 20.0);
    std::vector<int16_t> all;
    for (size_t i = 0; int(all.size()) < total_ms * 8; i = (i + 1) % cadence.size()) {
        for (int s = 0; s < cadence[i].ms * 8; ++s) {
            double t = double(all.size()) / 8000.0;
            all.push_back(cadence[i].on ? int16_t(amp * std::sin(2 * M_PI * hz * t)) : 0);
        }
    }
    for (int pos = 0; pos + 160 <= int(all.size()); pos += 160)
        if (tone_busy_detect(&all[pos], 160)) return (pos + 160) / 8;
    return -1;
}

struct CadenceCase {
    const char* name;
    std::vector<Segment> cadence;
    double dbfs;
    bool busy;
};

class ToneBusyTest : public ::testing::TestWithParam<CadenceCase> {};

TEST_P(ToneBusyTest, JudgesCadence) {
    const CadenceCase& c = GetParam();
    // Two windows of history: a pattern is judged in each one separately.
    int at = play(c.cadence, 2 * 5865 + 40, c.dbfs);
    if (c.busy) {
        EXPECT_GT(at, 0) << c.name;
        EXPECT_LE(at, 5865 + 20) << c.name << ": should fire at the end of the first window";
    } else {
        EXPECT_EQ(at, -1) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cadences, ToneBusyTest,
    ::testing::Values(
        CadenceCase{"350/350", {{350, true}, {350, false}}, -10, true},
        CadenceCase{"700/700", {{700, true}, {700, false}}, -10, true},
        CadenceCase{"400/400/100x4",
                    {{400, true}, {400, false}, {100, true}, {100, false}, {100, true}, {100, false}},
                    -10, true},
        CadenceCase{"steady", {{1000, true}}, -10, false},
        CadenceCase{"silence", {{1000, false}}, -10, false},
        CadenceCase{"350/350 at -45 dBFS", {{350, true}, {350, false}}, -45, false},
        CadenceCase{"500/500", {{500, true}, {500, false}}, -10, false},
        CadenceCase{"200/200", {{200, true}, {200, false}}, -10, false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ToneBusy, OtherFrequencyIsIgnored) {
    EXPECT_EQ(play({{350, true}, {350, false}}, 2 * 5865, -10, 1000.0), -1);
}

TEST(ToneBusy, SpeechLikeNoiseIsNotBusy) {
    // Noise bursts shaped like syllables of varying length.
    tone_busy_init();
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 3000.0);
    std::uniform_int_distribution<int> syllable(80, 450);
    std::vector<int16_t> all;
    while (all.size() < size_t(2 * 5865 * 8)) {
        int on = syllable(rng) * 8, off = syllable(rng) * 8;
        for (int i = 0; i < on; ++i) {
            double env = std::sin(M_PI * i / on);
            all.push_back(int16_t(std::clamp(noise(rng) * env, -32768.0, 32767.0)));
        }
        all.insert(all.end(), size_t(off), int16_t(0));
    }
    int fired = 0;
    for (size_t pos = 0; pos + 160 <= all.size(); pos += 160) fired |= tone_busy_detect(&all[pos], 160);
    EXPECT_EQ(fired, 0);
}

TEST(ToneBusy, BlocksSpanFrameBoundariesOfAnySize) {
    // Odd frame sizes must give the same verdict as 20 ms frames.
    tone_busy_init();
    std::vector<int16_t> all;
    for (int ms = 0; ms < 5865 + 100; ++ms)
        for (int s = 0; s < 8; ++s) {
            bool on = (ms / 350) % 2 == 0;
            all.push_back(on ? int16_t(10000 * std::sin(2 * M_PI * 450 * (ms * 8 + s) / 8000.0)) : 0);
        }
    int fired = 0;
    for (size_t pos = 0; pos < all.size() && !fired; pos += 37)
        fired = tone_busy_detect(&all[pos], int(std::min<size_t>(37, all.size() - pos)));
    EXPECT_EQ(fired, 1);
}

TEST(ToneBusy, InitClearsHalfFilledHistory) {
    tone_busy_init();
    std::vector<int16_t> frame(160);
    // Half a window of busy cadence, then a restart and silence for a full window.
    for (int f = 0; f < 150; ++f) {
        bool on = (f * 20 / 350) % 2 == 0;
        for (int i = 0; i < 160; ++i)
            frame[i] = on ? int16_t(10000 * std::sin(2 * M_PI * 450 * (f * 160 + i) / 8000.0)) : 0;
        ASSERT_EQ(tone_busy_detect(frame.data(), 160), 0);
    }
    tone_busy_init();
    std::fill(frame.begin(), frame.end(), 0);
    for (int f = 0; f < 300; ++f) ASSERT_EQ(tone_busy_detect(frame.data(), 160), 0);
}

// The detector is fed on after it reported a busy tone (the call is still ending): it judges
// a fresh window, never writes past its history.
TEST(ToneBusy, FedAfterBusyStartsAFreshWindow) {
    const double amp = 32767.0 * std::pow(10.0, -10 / 20.0);
    std::vector<int16_t> cadence;  // 700 ms on, 700 ms off
    for (int s = 0; s < 1400 * 8; ++s)
        cadence.push_back(s < 700 * 8 ? int16_t(amp * std::sin(2 * M_PI * 450.0 * s / 8000.0)) : 0);
    tone_busy_init();
    std::vector<int> fired_ms;
    for (int frame = 0; frame < 3 * 5865 / 20 + 10; ++frame) {
        std::vector<int16_t> pcm(160);
        for (int i = 0; i < 160; ++i) pcm[size_t(i)] = cadence[size_t(frame * 160 + i) % cadence.size()];
        if (tone_busy_detect(pcm.data(), 160)) fired_ms.push_back((frame + 1) * 20);
    }
    ASSERT_EQ(fired_ms.size(), 3u) << "once per window of 5865 ms";
    EXPECT_NEAR(fired_ms[1] - fired_ms[0], 5865, 20);
    EXPECT_NEAR(fired_ms[2] - fired_ms[1], 5865, 20);
}

}  // namespace
