// Cost of ten seconds of recorder mixing, prompt decoding and mixing, and decoding a 44.1 kHz
// stereo file for the player (16-bit at its own rate and channels) and for a prompt (talk
// format), each as a ratio to moving the same ten seconds of talk PCM through a byte queue
// frame by frame, measured in the same run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/ring_buffer.h"
#include "media/files/AudioPrompt.h"
#include "media/files/RecordMixer.h"
#include "media/files/ff_audio_file.h"
#include "tests/media/AudioSignal.h"

namespace {

constexpr int kFrames = 500;  // ten seconds of 20 ms frames
const std::string kDir = "/var/tmp/orvik_media_bench";

std::string make_file(const std::string& name, const std::string& format) {
    mkdir(kDir.c_str(), 0755);
    std::string path = kDir + "/" + name;
    std::string cmd = "sox -n " + format + " '" + path + "' synth 10 sine 440 vol 0.3";
    if (system(cmd.c_str()) != 0) return "";
    return path;
}

void queue_ten_seconds(ring_buffer& q, const std::vector<int16_t>& pcm, int16_t* out) {
    for (int i = 0; i < kFrames; ++i) {
        q.write(pcm.data(), 320);
        q.read(out, 320);
    }
    benchmark::DoNotOptimize(out[0]);
}

double ns_baseline() {
    static double ns = [] {
        ring_buffer q(8192);
        auto pcm = audio_signal::tone(440, -10, 160);
        int16_t out[160];
        const int n = 2000;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) queue_ten_seconds(q, pcm, out);
        auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
    }();
    return ns;
}

// Times the loop itself so the ratios come from the same measurement as the report.
template <typename Body>
void timed(benchmark::State& state, Body body) {
    ns_baseline();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    auto t1 = std::chrono::steady_clock::now();
    double per = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
    state.counters["x_queue"] = per / ns_baseline();
    state.counters["x_realtime"] = per / 10e9;
}

void BM_Baseline_QueueTenSeconds(benchmark::State& state) {
    ring_buffer q(8192);
    auto pcm = audio_signal::tone(440, -10, 160);
    int16_t out[160];
    timed(state, [&] { queue_ten_seconds(q, pcm, out); });
}
BENCHMARK(BM_Baseline_QueueTenSeconds);

void BM_RecordMixerTenSeconds(benchmark::State& state) {
    RecordMixer m;
    auto near = audio_signal::tone(1000, -10, 160), far = audio_signal::tone(600, -10, 160);
    int16_t out[320];
    timed(state, [&] {
        for (int i = 0; i < kFrames; i += 2) {
            for (int k = 0; k < 2; ++k) {
                m.push_near(near.data(), 320);
                m.push_far(far.data(), 320);
            }
            m.mix(out, 640);
        }
        benchmark::DoNotOptimize(out[0]);
    });
}
BENCHMARK(BM_RecordMixerTenSeconds);

void BM_PromptTenSeconds(benchmark::State& state) {
    std::string path = make_file("prompt.wav", "-r 8000 -c 1 -b 16");
    if (path.empty()) {
        state.SkipWithError("sox failed");
        return;
    }
    timed(state, [&] {
        AudioPrompt p;
        p.start(path.c_str());
        int16_t frame[160] = {0};
        for (int i = 0; i < kFrames; ++i) {
            while (p.process() == 1) {
            }
            p.mix(frame, 320);
        }
        benchmark::DoNotOptimize(frame[0]);
    });
}
BENCHMARK(BM_PromptTenSeconds);

void BM_PlayerDecodeTenSeconds44kStereo(benchmark::State& state) {
    std::string path = make_file("music.wav", "-r 44100 -c 2 -b 16");
    if (path.empty()) {
        state.SkipWithError("sox failed");
        return;
    }
    ring_buffer pcm(32768);
    timed(state, [&] {
        ff_audio_file f;
        f.open(path.c_str(), "bench", ff_audio_file::kFileFormat);
        while (f.decode_packet(pcm) >= 0) pcm.clear();
    });
}
BENCHMARK(BM_PlayerDecodeTenSeconds44kStereo)->Unit(benchmark::kMillisecond);

// The same file resampled and mixed down to the talk format, as a prompt takes it.
void BM_TalkFormatDecodeTenSeconds44kStereo(benchmark::State& state) {
    std::string path = make_file("music.wav", "-r 44100 -c 2 -b 16");
    if (path.empty()) {
        state.SkipWithError("sox failed");
        return;
    }
    ring_buffer pcm(32768);
    timed(state, [&] {
        ff_audio_file f;
        f.open(path.c_str(), "bench");
        while (f.decode_packet(pcm) >= 0) pcm.clear();
    });
}
BENCHMARK(BM_TalkFormatDecodeTenSeconds44kStereo)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
