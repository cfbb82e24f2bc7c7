// Cost of one 20 ms talk-audio cycle with the WebRTC canceller, against the same cycle with
// the canceller bypassed (handset) as the baseline of this run; and the echo-return-loss
// enhancement on a synthetic echo path (40 ms, -6 dB).
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <chrono>
#include <memory>
#include <vector>

#include "daemon/Globals.h"
#include "media/audio/WebrtcAec.h"
#include "media/audio/tone_busy.h"
#include "tests/media/AudioSignal.h"

using namespace audio_signal;

namespace {

// Times one simulated 20 ms talk cycle through the global encoder, decoder, busy-tone and DTMF
// detectors, first with no canceller and then with a WebrtcAec, and measures how far the canceller
// lowers a synthetic echo. Cycle's constructor selects payload type 0 and opens the global encoder
// and decoder, and its destructor closes them, so each benchmark builds its own Cycle before
// running cycles. BM_CycleBaselineHandset leaves its time per cycle in g_baseline_ns, which
// BM_CycleWithWebrtcAec divides by only if the baseline ran earlier in the process. kFrame is 160
// samples, 20 ms at 8000 Hz.
constexpr int kFrame = 160;
// 20 ms in nanoseconds, so a budget_fraction of 0.5 means half a frame period is spent.
constexpr double kBudgetNs = 20e6;

struct Cycle {
    Cycle() : far(speech_like(8000 * 10, 3)), mic(far.size(), 0), decoded(new uint8_t[384000]) {
        // Echo path: each microphone sample is the far sample 320 samples (40 ms) earlier, halved,
        // which is about -6 dB; the first 320 samples stay silent.
        for (size_t i = 320; i < far.size(); ++i) mic[i] = int16_t(far[i - 320] / 2);
        far_g711 = ulaw_encode(far);
        auto* pd = new PayloadDesc;
        pd->type = 0;
        pd->set_rtpmap(nullptr);
        g_audio_decoder.clear_payloads();
        g_audio_decoder.add_payload(pd);
        g_audio_decoder.select_payload(0);
        g_audio_encoder.select(0);
        g_audio_encoder.open();
        g_audio_decoder.open();
        tone_busy_init();
        dtmf = dtmf_rx_init(nullptr, nullptr, nullptr);
    }
    ~Cycle() {
        dtmf_rx_free(dtmf);
        g_audio_encoder.close();
        g_audio_decoder.close();
    }
    // The steps of one talk cycle between the device calls: cancel, encode, queue; take,
    // decode, detect, attenuate, reference.
    void run(aec* canceller) {
        // Walks whole frames of the 80000-sample signal: 500 frames, k mod 499, so starts run 0 to
        // 79680 and the last frame is never used.
        const size_t at = (k++ % (far.size() / kFrame - 1)) * kFrame;
        int16_t frame[kFrame];
        std::copy(mic.begin() + long(at), mic.begin() + long(at) + kFrame, frame);
        int n = kFrame;
        // When the canceller returns 0 or fewer samples, nothing is encoded or queued this cycle.
        if (canceller) n = canceller->process(frame, frame, kFrame);
        if (n > 0) {
            int m = g_audio_encoder.encode(frame, g711, kFrame);
            if (m > 0) tx.write(g711, m);
        }
        // Each cycle reads back a frame from both rings, so their contents do not build up across
        // iterations.
        tx.read(g711, kFrame);
        rx.write(far_g711.data() + at, kFrame);
        rx.read(g711, kFrame);
        // d is a byte count, so d / 2 is the number of 16-bit samples.
        int d = g_audio_decoder.decode(g711, kFrame, decoded.get(), 384000);
        auto* pcm = reinterpret_cast<int16_t*>(decoded.get());
        tone_busy_detect(pcm, d / 2);
        dtmf_rx(dtmf, pcm, d / 2);
        char digits[129];
        dtmf_rx_get(dtmf, digits, 128);
        // The decoded far end is given to the canceller as its reference only after the microphone
        // frame has been processed.
        if (canceller) canceller->push_far(pcm, d / 2);
        benchmark::DoNotOptimize(pcm[0]);
    }
    std::vector<int16_t> far, mic;
    std::vector<uint8_t> far_g711;
    std::unique_ptr<uint8_t[]> decoded;
    uint8_t g711[kFrame];
    ring_buffer tx{8192}, rx{8192};
    dtmf_rx_state_t* dtmf = nullptr;
    size_t k = 0;
};

double g_baseline_ns = 0;

double ns_per_cycle(benchmark::State& state, Cycle& cycle, aec* canceller) {
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) cycle.run(canceller);
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    // With zero iterations this returns 0 instead of dividing by zero.
    return state.iterations() ? ns / double(state.iterations()) : 0;
}

void BM_CycleBaselineHandset(benchmark::State& state) {
    Cycle cycle;
    g_baseline_ns = ns_per_cycle(state, cycle, nullptr);
    state.counters["budget_fraction"] = g_baseline_ns / kBudgetNs;
}

void BM_CycleWithWebrtcAec(benchmark::State& state) {
    Cycle cycle;
    WebrtcAec canceller;
    double ns = ns_per_cycle(state, cycle, &canceller);
    state.counters["budget_fraction"] = ns / kBudgetNs;
    if (g_baseline_ns > 0) state.counters["vs_handset"] = ns / g_baseline_ns;
}

// Echo-return-loss enhancement after 5 s of speech-like far end, over the following 2 s.
void BM_EchoReturnLossEnhancement(benchmark::State& state) {
    double erle = 0;
    for (auto _ : state) {
        WebrtcAec canceller;
        auto far = speech_like(8000 * 7, 9);
        std::vector<int16_t> mic(far.size(), 0), sent(far.size(), 0);
        for (size_t i = 320; i < far.size(); ++i) mic[i] = int16_t(far[i - 320] / 2);
        for (size_t at = 0; at + kFrame <= far.size(); at += kFrame) {
            int16_t frame[kFrame];
            std::copy(mic.begin() + long(at), mic.begin() + long(at) + kFrame, frame);
            // Frames the canceller returns only in part are not copied and stay zero in sent.
            if (canceller.process(frame, frame, kFrame) == kFrame)
                std::copy(frame, frame + kFrame, sent.begin() + long(at));
            canceller.push_far(far.data() + at, kFrame);
        }
        size_t from = 8000 * 5;
        // Mic level minus sent level over samples 40000 to 56000; for example, -20 dBFS in and -45
        // dBFS out give an ERLE of 25 dB.
        erle = rms_dbfs(mic.data() + from, far.size() - from) - rms_dbfs(sent.data() + from, far.size() - from);
    }
    state.counters["erle_db"] = erle;
}

}  // namespace

BENCHMARK(BM_CycleBaselineHandset);
BENCHMARK(BM_CycleWithWebrtcAec);
// A single iteration, because each one builds a fresh canceller and runs 7 s of audio through it.
BENCHMARK(BM_EchoReturnLossEnhancement)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
