// Signal makers and measurements for the audio tests and benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace audio_signal {

// Peak amplitude is 32767 * 10^(dbfs / 20), so -20 dBFS gives about 3277. phase0 shifts the sample
// index, so a later block can continue the same sine.
inline std::vector<int16_t> tone(double hz, double dbfs, size_t n, int rate = 8000, size_t phase0 = 0) {
    std::vector<int16_t> s(n);
    const double amp = 32767.0 * std::pow(10.0, dbfs / 20.0);
    for (size_t i = 0; i < n; ++i) s[i] = int16_t(std::lround(amp * std::sin(2 * M_PI * hz * double(i + phase0) / rate)));
    return s;
}

// Speech-like far-end signal: noise through two formant resonators, switched on and off at a
// syllable rate with pauses, about -20 dBFS while active.
inline std::vector<int16_t> speech_like(size_t n, unsigned seed = 1, int rate = 8000) {
    // A fixed seed gives the same samples on every run, and different seeds (7, 11) give unrelated
    // signals.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int16_t> s(n);
    // The two-pole resonator has pole radius r = exp(-pi * bw / rate) and angle 2 * pi * f / rate.
    // a1 and a2 are the feedback coefficients 2r cos(angle) and -r squared.
    auto resonator = [rate](double f, double bw, double& a1, double& a2) {
        double r = std::exp(-M_PI * bw / rate);
        a1 = 2 * r * std::cos(2 * M_PI * f / rate);
        a2 = -r * r;
    };
    double a1, a2, b1, b2;
    resonator(500, 120, a1, a2);
    resonator(1500, 200, b1, b2);
    double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    for (size_t i = 0; i < n; ++i) {
        double t = double(i) / rate;
        // Syllables of ~200 ms, a pause every ~1.3 s.
        double env = std::max(0.0, std::sin(2 * M_PI * 2.5 * t)) * (std::fmod(t, 1.3) < 1.0 ? 1.0 : 0.05);
        double x = noise(rng);
        double y = x + a1 * y1 + a2 * y2;
        y2 = y1; y1 = y;
        double z = x + b1 * z1 + b2 * z2;
        z2 = z1; z1 = z;
        double v = env * (0.05 * y + 0.08 * z) * 18000.0;
        // Clamping before the cast keeps loud peaks at the int16 limits instead of wrapping.
        s[i] = int16_t(std::max(-32768.0, std::min(32767.0, v)));
    }
    return s;
}

inline double rms(const int16_t* s, size_t n) {
    // An empty block gives 0, which rms_dbfs turns into its -200 floor.
    if (n == 0) return 0;
    double e = 0;
    for (size_t i = 0; i < n; ++i) e += double(s[i]) * s[i];
    return std::sqrt(e / double(n));
}

inline double rms_dbfs(const int16_t* s, size_t n) {
    double r = rms(s, n);
    // Level is relative to 32767: a constant 32767 gives 0 dBFS, and silence gives -200.
    return r <= 0 ? -200.0 : 20 * std::log10(r / 32767.0);
}

inline double rms_dbfs(const std::vector<int16_t>& s) { return rms_dbfs(s.data(), s.size()); }

// Level in dBFS of the component at hz (Goertzel over the whole block).
inline double tone_dbfs(const int16_t* s, size_t n, double hz, int rate = 8000) {
    if (n == 0) return -200.0;
    // Goertzel recurrence at the bin for hz. power is the squared magnitude there. For a sine of
    // peak A over whole cycles, amp comes out near A, and dividing by sqrt 2 makes the result
    // comparable with rms_dbfs of that tone.
    const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
    double q1 = 0, q2 = 0;
    for (size_t i = 0; i < n; ++i) {
        double q0 = c * q1 - q2 + s[i];
        q2 = q1;
        q1 = q0;
    }
    double power = q1 * q1 + q2 * q2 - c * q1 * q2;
    double amp = 2.0 * std::sqrt(std::max(power, 0.0)) / double(n);  // peak amplitude
    double r = amp / std::sqrt(2.0);
    return r <= 0 ? -200.0 : 20 * std::log10(r / 32767.0);
}

// Frequency of a clean tone from its zero crossings.
inline double zero_cross_hz(const int16_t* s, size_t n, int rate = 8000) {
    // Only rising crossings count, from negative to zero or above. Frequency is (count - 1) cycles
    // over last - first samples. For example, 1000 Hz at 8000 Hz crosses every 8 samples, and 11
    // crossings over 80 samples give 10 * 8000 / 80 = 1000. Fewer than two crossings give 0.
    size_t first = 0, last = 0, count = 0;
    for (size_t i = 1; i < n; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    }
    if (count < 2) return 0;
    return double(count - 1) * rate / double(last - first);
}

// G.711 mu-law, the textbook form.
inline uint8_t ulaw_encode(int16_t pcm) {
    const int bias = 0x84, clip = 32635;
    int sign = (pcm >> 8) & 0x80;
    // Negating in int keeps -32768 from overflowing, and the clip then bounds it.
    int v = sign ? -int(pcm) : int(pcm);
    if (v > clip) v = clip;
    v += bias;
    int exponent = 7;
    // The exponent is the position of the highest set bit from bit 14 down, and the mantissa is
    // the four bits below it. The whole code is inverted on return.
    for (int mask = 0x4000; (v & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    int mantissa = (v >> (exponent + 3)) & 0x0F;
    return uint8_t(~(sign | (exponent << 4) | mantissa));
}

inline int16_t ulaw_decode(uint8_t u) {
    // The inversion is undone first, then the mantissa is rebuilt with the bias, shifted by the
    // exponent, and the bias is removed.
    u = uint8_t(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return int16_t((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

inline std::vector<uint8_t> ulaw_encode(const std::vector<int16_t>& s) {
    std::vector<uint8_t> out(s.size());
    for (size_t i = 0; i < s.size(); ++i) out[i] = ulaw_encode(s[i]);
    return out;
}

inline std::vector<int16_t> ulaw_decode(const std::vector<uint8_t>& u) {
    std::vector<int16_t> out(u.size());
    for (size_t i = 0; i < u.size(); ++i) out[i] = ulaw_decode(u[i]);
    return out;
}

// G.711 A-law, the textbook form.
inline int16_t alaw_decode(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    int segment = (a & 0x70) >> 4;
    t += segment == 0 ? 8 : 0x108;
    if (segment > 1) t <<= segment - 1;
    // A set top bit gives a positive sample here, the reverse of the mu-law sign convention above.
    return int16_t((a & 0x80) ? t : -t);
}

inline std::vector<int16_t> alaw_decode(const std::vector<uint8_t>& a) {
    std::vector<int16_t> out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = alaw_decode(a[i]);
    return out;
}

// Samples of a mono 16-bit WAV file written by the audio stand-in (44-byte header).
inline std::vector<int16_t> read_wav(const std::string& path) {
    std::vector<int16_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t h[44];
    // Samples are read only when the header has RIFF at 0 and data at 36, the layout write_wav
    // produces. Otherwise, and for a missing file, the result is empty. Samples are taken in host
    // byte order.
    if (fread(h, 1, sizeof h, f) == sizeof h && !memcmp(h, "RIFF", 4) && !memcmp(h + 36, "data", 4)) {
        int16_t buf[4096];
        size_t n;
        while ((n = fread(buf, 2, 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
    }
    fclose(f);
    return out;
}

// Rate and channel count from a 16-bit PCM WAV header as written by the speaker stand-in.
inline bool wav_format(const std::string& path, int* rate, int* channels) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t h[44];
    bool ok = fread(h, 1, sizeof h, f) == sizeof h && !memcmp(h, "RIFF", 4) && !memcmp(h + 12, "fmt ", 4);
    fclose(f);
    if (!ok) return false;
    *channels = h[22] | h[23] << 8;
    *rate = int(h[24] | h[25] << 8 | h[26] << 16 | uint32_t(h[27]) << 24);
    return true;
}

// One channel of interleaved samples.
inline std::vector<int16_t> channel(const std::vector<int16_t>& s, int channels, int index) {
    std::vector<int16_t> out;
    // The walk starts at index and steps by channels. For example, channels 2 and index 1 give the
    // odd samples.
    for (size_t i = size_t(index); i < s.size(); i += size_t(channels)) out.push_back(s[i]);
    return out;
}

inline void write_wav(const std::string& path, const std::vector<int16_t>& s, int rate = 8000) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    auto put32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto put16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
    // The RIFF size is 36 + data bytes. The header declares a 16-byte fmt chunk, PCM, mono, byte
    // rate rate * 2, block align 2 and 16 bits. Numbers are written in host byte order.
    uint32_t bytes = uint32_t(s.size() * 2);
    fwrite("RIFF", 1, 4, f); put32(36 + bytes); fwrite("WAVEfmt ", 1, 8, f);
    put32(16); put16(1); put16(1); put32(uint32_t(rate)); put32(uint32_t(rate) * 2); put16(2); put16(16);
    fwrite("data", 1, 4, f); put32(bytes);
    fwrite(s.data(), 2, s.size(), f);
    fclose(f);
}

}  // namespace audio_signal
