// Echo figures of the talk pipeline's canceller with speech (espeak-ng voices resampled to
// 8 kHz by sox) on a synthetic echo path of 40 ms and -6 dB, then with no echo path:
//   echo suppression        far end talking alone: microphone power over output power
//   near end, far silent     level of the near-end speech in the output, against the input
//   near end, double talk    the same while the far end talks too
// Level figures are the near-end component of the output found by projection onto the
// near-end signal, so residual echo does not count as near-end speech. Gains are in dB.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "media/audio/WebrtcAec.h"

namespace {

constexpr int kRate = 8000;
constexpr int kFrame = 160;
constexpr int kEchoDelay = kRate * 40 / 1000;

std::vector<int16_t> speak(const std::string& dir, const char* voice, const char* text) {
    std::string wav = dir + "/" + voice + ".wav", raw = dir + "/" + voice + ".raw";
    std::string cmd = std::string("espeak-ng -v ") + voice + " -s 150 -w " + wav + " \"" + text +
                      "\" && sox " + wav + " -r 8000 -c 1 -b 16 -e signed-integer -t raw " + raw;
    std::vector<int16_t> out;
    if (std::system(cmd.c_str()) != 0) return out;
    FILE* f = fopen(raw.c_str(), "rb");
    if (!f) return out;
    int16_t buf[4096];
    size_t n;
    while ((n = fread(buf, 2, 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// Repeats speech to fill n samples.
std::vector<int16_t> fill(const std::vector<int16_t>& s, size_t n) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n && !s.empty(); ++i) out[i] = s[i % s.size()];
    return out;
}

double power(const std::vector<int16_t>& s, size_t from, size_t to) {
    double p = 0;
    for (size_t i = from; i < to && i < s.size(); ++i) p += double(s[i]) * s[i];
    return p / double(to > from ? to - from : 1);
}

// Gain of the near-end component in out (out lags near by `lag`), in dB.
double near_gain_db(const std::vector<int16_t>& out, const std::vector<int16_t>& near, size_t from, size_t to,
                    int lag) {
    double cross = 0, self = 0;
    for (size_t i = from; i < to && i + size_t(lag) < out.size(); ++i) {
        cross += double(out[i + size_t(lag)]) * near[i];
        self += double(near[i]) * near[i];
    }
    return self > 0 && cross > 0 ? 20 * std::log10(cross / self) : -99.0;
}

int best_lag(const std::vector<int16_t>& out, const std::vector<int16_t>& near, size_t from, size_t to) {
    int best = 0;
    double best_c = -1e300;
    for (int lag = 0; lag <= 400; ++lag) {
        double c = 0;
        for (size_t i = from; i < to && i + size_t(lag) < out.size(); ++i) c += double(out[i + size_t(lag)]) * near[i];
        if (c > best_c) best_c = c, best = lag;
    }
    return best;
}

struct Figures {
    double suppression, near_alone, near_double;
};

// Timeline: far alone 0-6 s, near alone 6-10 s, both 10-16 s.
Figures run(const std::vector<int16_t>& far_voice, const std::vector<int16_t>& near_voice, bool echo_path) {
    const size_t a = 6 * kRate, b = 10 * kRate, end = 16 * kRate;
    std::vector<int16_t> far(end, 0), near(end, 0), mic(end, 0), out(end, 0);
    auto f = fill(far_voice, end), n = fill(near_voice, end);
    for (size_t i = 0; i < end; ++i) {
        far[i] = i < a || i >= b ? f[i] : 0;
        near[i] = i >= a ? n[i] : 0;
    }
    for (size_t i = 0; i < end; ++i) {
        int echo = echo_path && i >= size_t(kEchoDelay) ? far[i - size_t(kEchoDelay)] / 2 : 0;
        int v = near[i] + echo;
        mic[i] = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    auto canceller = std::make_unique<WebrtcAec>();
    for (size_t i = 0; i + kFrame <= end; i += kFrame) {
        canceller->push_far(&far[i], kFrame);
        canceller->process(&mic[i], &out[i], kFrame);
    }
    int lag = best_lag(out, near, a + kRate, b);
    Figures fig{};
    // The first two seconds let the canceller converge.
    double p_out = power(out, 2 * kRate, a);
    fig.suppression = p_out > 0 ? 10 * std::log10(power(mic, 2 * kRate, a) / p_out) : 99.0;
    fig.near_alone = near_gain_db(out, near, a + kRate, b, lag);
    fig.near_double = near_gain_db(out, near, b + kRate, end - size_t(lag), lag);
    return fig;
}

}  // namespace

int main() {
    char dir[] = "/tmp/orvik_echo_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    auto far_voice = speak(dir, "en-us", "Hello, this is the front door. I have a parcel for you, can you open please?");
    auto near_voice = speak(dir, "en+f3", "Yes, just a moment, I am coming down the stairs right now.");
    std::system((std::string("rm -rf ") + dir).c_str());
    if (far_voice.empty() || near_voice.empty()) {
        fprintf(stderr, "media_echo_bench: espeak-ng or sox missing\n");
        return 1;
    }
    Figures echo = run(far_voice, near_voice, true);
    Figures none = run(far_voice, near_voice, false);
    printf("echo path 40 ms / -6 dB: echo suppression %.1f dB, near end with far silent %+.1f dB, "
           "near end in double talk %+.1f dB\n",
           echo.suppression, echo.near_alone, echo.near_double);
    printf("no echo path:            near end with far silent %+.1f dB, near end in double talk %+.1f dB\n",
           none.near_alone, none.near_double);
    printf("double-talk loss against near end alone: %.1f dB with echo path, %.1f dB without\n",
           echo.near_alone - echo.near_double, none.near_alone - none.near_double);
    return 0;
}
