// Audio device stand-in: see audio_sim.h.
#include "platform/audio_sim.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/monotonic_clock.h"

namespace {

// Bounds samples_per_frame in attr_valid and sizes the input frame buffer, so a valid frame always
// fits in Input::frame.
constexpr int kMaxFrameSamples = 4096;
// A power of two, so the ring index of clock sample s is s & (kEchoRing - 1); 65536 samples hold
// about 8.2 s of speaker history at 8000 Hz and about 1.4 s at 48000 Hz.
constexpr int kEchoRing = 1 << 16;  // samples of speaker history kept for the echo path

// Clock sample 0 of every rate, taken at static initialisation; input and output times are counted
// from it, so both directions share one time base.
const int64_t g_epoch_us = monotonic_us();

// Absolute sample index of the shared device clock.
int64_t clock_samples(int rate) { return (monotonic_us() - g_epoch_us) * rate / 1000000; }
// Inverse of clock_samples: at 8000 Hz, sample 160 maps to g_epoch_us + 20000. clock_samples
// floors, so converting a sample back gives a time at or before the moment it was read.
int64_t samples_to_us(int64_t samples, int rate) { return g_epoch_us + samples * 1000000 / rate; }

// Returns at once for a time already past. The loops in sim_ai_poll, sim_ai_get_frame and
// sim_ao_send_frame recheck the clock after each sleep, so waking early there only costs another
// pass.
void sleep_until_us(int64_t t) {
    int64_t d = t - monotonic_us();
    if (d <= 0) return;
    // Splits the delay into seconds and nanoseconds: 1250000 us becomes {1, 250000000}.
    timespec ts{time_t(d / 1000000), long(d % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

// Only 16-bit samples at 8000 to 48000 Hz are accepted, and sound_mode must equal the channel
// count.
bool attr_valid(const sim_audio_attr* a, int max_channels) {
    return a && a->sample_rate >= 8000 && a->sample_rate <= 48000 && a->bit_width == 16 && a->channels >= 1 &&
           a->channels <= max_channels && a->sound_mode == a->channels && a->samples_per_frame > 0 &&
           a->samples_per_frame <= kMaxFrameSamples && a->frame_count > 0;
}

// The microphone is mono; the speaker also plays stereo.
constexpr int kInputChannels = 1;
constexpr int kOutputChannels = 2;

// Minimal 16-bit PCM WAV file writer that keeps its header valid after every write,
// so a test can read the file while the device is still open.
class WavWriter {
public:
    ~WavWriter() { close(); }
    // "wb" truncates any earlier file, and the header is written at once, so the file is a valid
    // empty WAV before the first sample.
    bool open(const std::string& path, int rate, int channels = 1) {
        close();
        f_ = fopen(path.c_str(), "wb");
        if (!f_) return false;
        path_ = path;
        rate_ = rate;
        channels_ = channels;
        bytes_ = 0;
        write_header();
        return true;
    }
    void close() {
        if (f_) fclose(f_);
        f_ = nullptr;
        path_.clear();
    }
    bool is(const std::string& path) const { return f_ && path == path_; }
    bool is(const std::string& path, int rate, int channels) const {
        return is(path) && rate == rate_ && channels == channels_;
    }
    // Seeks to the end first because write_header leaves the position at the start. The header is
    // rewritten after every block, so its sizes always match bytes_.
    void write(const int16_t* s, int n) {
        if (!f_ || n <= 0) return;
        fseek(f_, 0, SEEK_END);
        fwrite(s, 2, size_t(n), f_);
        bytes_ += uint32_t(n) * 2;
        write_header();
    }

private:
    static void put32(uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
    }
    // Standard 44-byte PCM header. For 8000 Hz mono with 320 data bytes, the RIFF size is 356, the
    // byte rate 16000 and the block align 2.
    void write_header() {
        uint8_t h[44];
        memcpy(h, "RIFF", 4);
        put32(h + 4, 36 + bytes_);
        memcpy(h + 8, "WAVEfmt ", 8);
        put32(h + 16, 16);
        h[20] = 1; h[21] = 0;  // PCM
        h[22] = uint8_t(channels_); h[23] = 0;
        put32(h + 24, uint32_t(rate_));
        put32(h + 28, uint32_t(rate_ * channels_) * 2);
        h[32] = uint8_t(2 * channels_); h[33] = 0;
        h[34] = 16; h[35] = 0;
        memcpy(h + 36, "data", 4);
        put32(h + 40, bytes_);
        fseek(f_, 0, SEEK_SET);
        fwrite(h, 1, sizeof h, f_);
        // The flush lets another process read the samples and the updated sizes while the file
        // stays open.
        fflush(f_);
    }
    FILE* f_ = nullptr;
    std::string path_;
    int rate_ = 8000;
    int channels_ = 1;
    uint32_t bytes_ = 0;
};

// Reads the first channel of a 16-bit PCM WAV file.
bool read_wav(const std::string& path, std::vector<int16_t>& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> b;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    // Little-endian readers over the whole file held in b.
    auto u16 = [&](size_t p) { return unsigned(b[p] | (b[p + 1] << 8)); };
    auto u32 = [&](size_t p) { return uint32_t(u16(p) | (uint32_t(u16(p + 2)) << 16)); };
    if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) || memcmp(b.data() + 8, "WAVE", 4)) return false;
    // bits starts at 0, so a data chunk met before a fmt chunk is refused.
    unsigned channels = 1, bits = 0;
    size_t p = 12;
    while (p + 8 <= b.size()) {
        uint32_t len = u32(p + 4);
        size_t body = p + 8;
        // A chunk length that runs past the end of the file is cut to what is there, so a
        // truncated data chunk is still read as far as it goes.
        if (len > b.size() - body) len = uint32_t(b.size() - body);
        if (!memcmp(b.data() + p, "fmt ", 4) && len >= 16) {
            // Format tag 1 is integer PCM; any other tag fails the whole read.
            if (u16(body) != 1) return false;
            channels = u16(body + 2);
            bits = u16(body + 14);
        } else if (!memcmp(b.data() + p, "data", 4)) {
            if (bits != 16 || channels == 0) return false;
            // Keeps the first channel by stepping 2 * channels bytes per sample frame: a stereo
            // chunk of 400 bytes gives 100 samples, read at body + 0, 4, 8 and so on.
            size_t frames = len / (2 * channels);
            out.resize(frames);
            for (size_t i = 0; i < frames; ++i) out[i] = int16_t(u16(body + i * 2 * channels));
            return !out.empty();
        }
        // Chunks are padded to an even length, so an odd-length chunk is followed by one pad byte.
        p = body + len + (len & 1);
    }
    return false;
}

struct Injected {
    std::string call;
    // Counts down once per failed call; at 0 nothing fails.
    int remaining = 0;  // -1: always
};

struct Input {
    bool attr_set = false;
    sim_audio_attr attr{};
    bool enabled = false;
    bool chn_enabled = false;
    int depth = 0;
    int vol = 60, gain = 28;
    // The frame index k covers clock samples start + k * samples_per_frame up to the next frame's
    // start.
    int64_t start = 0;    // clock sample of frame 0
    int64_t next = 0;     // index of the next frame to hand out
    // Set by sim_ai_get_frame, cleared by release, disable and channel enable; only
    // sim_ai_release_frame checks it.
    bool held = false;
    // One buffer reused for every frame: the pointer handed out by sim_ai_get_frame is overwritten
    // by the next get.
    int16_t frame[kMaxFrameSamples];
    enum { SILENCE, TONE, WAV } source = SILENCE;
    double tone_hz = 0, tone_amp = 0;
    std::vector<int16_t> wav;
    int echo_delay = -1;  // samples; -1 off
    double echo_gain = 0;
    WavWriter tap;
};

struct Output {
    bool attr_set = false;
    sim_audio_attr attr{};
    bool enabled = false;
    bool chn_enabled = false;
    int vol = 60, gain = 28;
    // Queued audio is play_end minus the current clock sample; a value in the past means the queue
    // ran dry.
    int64_t play_end = 0;  // clock sample where queued audio runs out
    bool fresh = true;     // nothing written since the enable or the last clear
    // Ring of first-channel speaker samples, indexed by clock sample & (kEchoRing - 1); only the
    // kEchoRing samples before echo_end are valid.
    int16_t echo[kEchoRing];
    int64_t echo_end = 0;  // first clock sample not in the echo history
    WavWriter sink;
};

// Guards all device state, the injection setting and the counters; the blocking calls release it
// while they sleep.
Mutex g_mutex;
// Never destroyed: at exit the audio thread may still be using the devices. exit() flushes
// the open WAV files.
Input& g_in = *new Input;
Output& g_out = *new Output;
Injected g_fail;
sim_audio_stats g_stats{};

// Scoped lock on g_mutex for the enclosing block.
struct Guard {
    Guard() { g_mutex.lock(); }
    ~Guard() { g_mutex.unlock(); }
};

// "name:count" fails the next count calls, so "ai_poll:3" fails three polls. Without a colon the
// remaining count is -1 and the call fails every time; "name:0" fails nothing.
void set_injection(const std::string& text) {
    size_t colon = text.find(':');
    g_fail.call = text.substr(0, colon);
    g_fail.remaining = colon == std::string::npos ? -1 : atoi(text.c_str() + colon + 1);
}

// True when the call `name` is to fail now. Caller holds g_mutex. The environment is read
// once: later changes come through sim_audio_inject_failure, which other threads may call
// while the devices run (setenv would race the device threads' getenv).
bool injected(const char* name) {
    // Safe without its own lock only because every caller holds g_mutex.
    static bool env_read = false;
    if (!env_read) {
        env_read = true;
        const char* env = getenv("ORVIK_AUDIO_FAIL");
        if (env && *env) set_injection(env);
    }
    if (g_fail.call.empty() || g_fail.call != name || g_fail.remaining == 0) return false;
    if (g_fail.remaining > 0) --g_fail.remaining;
    return true;
}

// An empty variable counts as unset.
std::string env_or(const char* name, const char* dflt) {
    const char* v = getenv(name);
    return v && *v ? v : dflt;
}

// Runs on each sim_ai_enable that turns the device on, so environment changes take effect at the
// next enable.
void configure_input() {
    std::string mic = env_or("ORVIK_AUDIO_MIC", "silence");
    g_in.source = Input::SILENCE;
    if (mic.rfind("tone:", 0) == 0) {
        double hz = 0, dbfs = 0;
        if (sscanf(mic.c_str() + 5, "%lf:%lf", &hz, &dbfs) == 2 && hz > 0) {
            g_in.source = Input::TONE;
            g_in.tone_hz = hz;
            // dBFS to peak amplitude: -6 dBFS gives 32767 * 0.501, about 16422.
            g_in.tone_amp = 32767.0 * std::pow(10.0, dbfs / 20.0);
        } else {
            fprintf(stderr, "audio_sim: bad ORVIK_AUDIO_MIC \"%s\", using silence\n", mic.c_str());
        }
    } else if (mic.rfind("wav:", 0) == 0) {
        g_in.wav.clear();
        if (read_wav(mic.substr(4), g_in.wav)) g_in.source = Input::WAV;
        else fprintf(stderr, "audio_sim: cannot read %s, using silence\n", mic.c_str() + 4);
    }
    std::string echo = env_or("ORVIK_AUDIO_ECHO", "");
    g_in.echo_delay = -1;
    double ms = 0, db = 0;
    // "ms:dB", for example "100:-20" at 8000 Hz, gives a delay of 800 samples and a gain of 0.1. A
    // malformed value leaves the echo off.
    if (!echo.empty() && sscanf(echo.c_str(), "%lf:%lf", &ms, &db) == 2 && ms >= 0) {
        g_in.echo_delay = int(ms * g_in.attr.sample_rate / 1000.0);
        g_in.echo_gain = std::pow(10.0, db / 20.0);
    }
    std::string tap = env_or("ORVIK_AUDIO_MIC_TAP", "");
    // A tap already open on the same path stays open, so the file keeps growing across re-enables.
    // The tap is always mono at the input rate.
    if (tap.empty()) g_in.tap.close();
    else if (!g_in.tap.is(tap)) g_in.tap.open(tap, g_in.attr.sample_rate);
}

// A WAV file has one format: one the speaker is enabled with anew starts the file again.
void configure_output() {
    // The sink is reopened, and so truncated, whenever its path, rate or channel count changes;
    // otherwise writes continue in the same file.
    std::string spk = env_or("ORVIK_AUDIO_SPK", "discard");
    if (spk.rfind("wav:", 0) == 0) {
        const int rate = g_out.attr.sample_rate, channels = g_out.attr.channels;
        if (!g_out.sink.is(spk.substr(4), rate, channels)) g_out.sink.open(spk.substr(4), rate, channels);
    } else {
        g_out.sink.close();
    }
}

// Speaker sample played at clock sample s, or 0 when nothing was played then.
int16_t echo_at(int64_t s) {
    // Zero outside [echo_end - kEchoRing, echo_end): with echo_end 70000, sample 4000 has been
    // overwritten and sample 70000 was never written.
    if (s < 0 || s >= g_out.echo_end || s < g_out.echo_end - kEchoRing) return 0;
    return g_out.echo[s & (kEchoRing - 1)];
}

// pos counts samples since the channel was enabled, so a tone keeps its phase and a WAV loops
// seamlessly across frames.
void fill_input_frame(int64_t k) {
    const int n = g_in.attr.samples_per_frame;
    const int rate = g_in.attr.sample_rate;
    // Echo is mixed only while the speaker is enabled, at the same rate and in mono, so the
    // history's clock samples line up with the microphone's.
    const bool echo =
        g_in.echo_delay >= 0 && g_out.enabled && g_out.attr.sample_rate == rate && g_out.attr.channels == 1;
    for (int i = 0; i < n; ++i) {
        int64_t pos = k * n + i;  // samples since the input was enabled
        double v = 0;
        if (g_in.source == Input::TONE)
            v = g_in.tone_amp * std::sin(2 * M_PI * g_in.tone_hz * double(pos) / rate);
        else if (g_in.source == Input::WAV)
            v = g_in.wav[size_t(pos % int64_t(g_in.wav.size()))];
        // Picks the speaker sample played echo_delay samples before this microphone sample, on the
        // shared clock.
        if (echo) v += g_in.echo_gain * echo_at(g_in.start + pos - g_in.echo_delay);
        // Rounds, then clamps to the int16 range so a loud tone plus echo saturates instead of
        // wrapping.
        v = std::max(-32768.0, std::min(32767.0, std::round(v)));
        g_in.frame[i] = int16_t(v);
    }
    g_in.tap.write(g_in.frame, n);
}

// Clock sample at which frame `next` is complete. Caller holds g_mutex.
int64_t input_ready_at() { return g_in.start + (g_in.next + 1) * g_in.attr.samples_per_frame; }

// Drops frames nobody read in time, as a device with a few buffers does.
void input_skip_stale() {
    // Keeps at most max(depth, frame_count) + 2 unread complete frames. With depth 0, frame_count
    // 4 and 10 frames waiting, the backlog is 6, so 4 frames are skipped and ai_dropped grows by
    // 4.
    const int n = g_in.attr.samples_per_frame;
    const int64_t backlog = std::max(g_in.depth, g_in.attr.frame_count) + 2;
    int64_t avail = (clock_samples(g_in.attr.sample_rate) - g_in.start) / n - g_in.next;
    if (avail > backlog) {
        g_stats.ai_dropped += avail - backlog;
        g_in.next += avail - backlog;
    }
}

bool input_running() { return g_in.enabled && g_in.chn_enabled; }
bool output_running() { return g_out.enabled && g_out.chn_enabled; }

}  // namespace

// ---- input ----

int sim_ai_set_attr(int dev, const sim_audio_attr* attr) {
    // Injection is checked before the parameters. Attributes can't change while the channel runs,
    // because start and next are counted in its samples per frame.
    Guard g;
    if (injected("ai_set_attr")) return SIM_AUDIO_ERR_INJECTED;
    if (!attr_valid(attr, kInputChannels)) return SIM_AUDIO_ERR_PARAM;
    if (g_in.chn_enabled) return SIM_AUDIO_ERR_STATE;
    g_in.attr = *attr;
    g_in.attr_set = true;
    return 0;
}

int sim_ai_get_attr(int dev, sim_audio_attr* attr) {
    Guard g;
    if (!attr) return SIM_AUDIO_ERR_PARAM;
    if (!g_in.attr_set) return SIM_AUDIO_ERR_STATE;
    *attr = g_in.attr;
    return 0;
}

// Enabling twice is a no-op, so the environment is read again only after a disable.
int sim_ai_enable(int dev) {
    Guard g;
    if (injected("ai_enable")) return SIM_AUDIO_ERR_INJECTED;
    if (!g_in.attr_set) return SIM_AUDIO_ERR_STATE;
    if (!g_in.enabled) {
        configure_input();
        g_in.enabled = true;
        ++g_stats.ai_enables;
    }
    return 0;
}

// Always succeeds and also stops the channel, so sim_ai_enable_chn is needed again after the next
// enable.
int sim_ai_disable(int dev) {
    Guard g;
    g_in.enabled = false;
    g_in.chn_enabled = false;
    g_in.held = false;
    return 0;
}

int sim_ai_set_chn_depth(int dev, int chn, int depth) {
    Guard g;
    if (!g_in.enabled) return SIM_AUDIO_ERR_STATE;
    if (depth < 1 || depth > 16) return SIM_AUDIO_ERR_PARAM;
    g_in.depth = depth;
    return 0;
}

int sim_ai_get_chn_depth(int dev, int chn, int* depth) {
    Guard g;
    if (!g_in.enabled || !depth) return SIM_AUDIO_ERR_STATE;
    *depth = g_in.depth;
    return 0;
}

// Frame 0 starts at the current clock sample, so the first frame is ready one frame length later.
// Re-enabling a running channel leaves it unchanged.
int sim_ai_enable_chn(int dev, int chn) {
    Guard g;
    if (!g_in.enabled) return SIM_AUDIO_ERR_STATE;
    if (!g_in.chn_enabled) {
        g_in.chn_enabled = true;
        g_in.start = clock_samples(g_in.attr.sample_rate);
        g_in.next = 0;
        g_in.held = false;
    }
    return 0;
}

int sim_ai_disable_chn(int dev, int chn) {
    Guard g;
    if (!g_in.enabled) return SIM_AUDIO_ERR_STATE;
    g_in.chn_enabled = false;
    g_in.held = false;
    return 0;
}

// A negative timeout acts as 0: one check, then a timeout. Poll only waits; it never consumes a
// frame.
int sim_ai_poll(int dev, int chn, int timeout_ms) {
    const int64_t deadline = monotonic_us() + int64_t(std::max(timeout_ms, 0)) * 1000;
    for (;;) {
        int64_t ready;
        {
            Guard g;
            if (injected("ai_poll")) return SIM_AUDIO_ERR_INJECTED;
            if (!input_running()) return SIM_AUDIO_ERR_STATE;
            input_skip_stale();
            ready = samples_to_us(input_ready_at(), g_in.attr.sample_rate);
        }
        int64_t t = monotonic_us();
        if (t >= ready) return 0;
        if (t >= deadline) return SIM_AUDIO_ERR_TIMEOUT;
        sleep_until_us(std::min(ready, deadline));
    }
}

// Returns the oldest complete frame after dropping stale ones. Its timestamp is the time of its
// last sample's end, not its start.
int sim_ai_get_frame(int dev, int chn, sim_audio_frame* frame, int nonblock) {
    if (!frame) return SIM_AUDIO_ERR_PARAM;
    for (;;) {
        int64_t ready;
        {
            Guard g;
            if (injected("ai_get_frame")) return SIM_AUDIO_ERR_INJECTED;
            if (!input_running()) return SIM_AUDIO_ERR_STATE;
            input_skip_stale();
            ready = samples_to_us(input_ready_at(), g_in.attr.sample_rate);
            if (monotonic_us() >= ready) {
                fill_input_frame(g_in.next);
                frame->data = g_in.frame;
                // Length is in bytes, two per mono sample.
                frame->length = g_in.attr.samples_per_frame * 2;
                frame->timestamp_us = ready;
                ++g_in.next;
                g_in.held = true;
                ++g_stats.ai_frames;
                return 0;
            }
            if (nonblock) return SIM_AUDIO_ERR_NO_FRAME;
        }
        // Sleeps with the lock released, then rechecks state, so a disable during the wait ends
        // the call with SIM_AUDIO_ERR_STATE.
        sleep_until_us(ready);
    }
}

// Checks only that a frame is held; the frame argument isn't compared with it.
int sim_ai_release_frame(int dev, int chn, sim_audio_frame* frame) {
    Guard g;
    if (!g_in.held) return SIM_AUDIO_ERR_STATE;
    g_in.held = false;
    return 0;
}

int sim_ai_set_vol(int dev, int chn, int vol) {
    Guard g;
    if (!g_in.enabled) return SIM_AUDIO_ERR_STATE;
    // Volume and gain are range-checked and reported back, but the generated samples don't use
    // them.
    if (vol < -30 || vol > 120) return SIM_AUDIO_ERR_PARAM;
    g_in.vol = vol;
    return 0;
}

int sim_ai_get_vol(int dev, int chn, int* vol) {
    Guard g;
    if (!g_in.enabled || !vol) return SIM_AUDIO_ERR_STATE;
    *vol = g_in.vol;
    return 0;
}

int sim_ai_set_gain(int dev, int chn, int gain) {
    Guard g;
    if (!g_in.enabled) return SIM_AUDIO_ERR_STATE;
    if (gain < 0 || gain > 31) return SIM_AUDIO_ERR_PARAM;
    g_in.gain = gain;
    return 0;
}

int sim_ai_get_gain(int dev, int chn, int* gain) {
    Guard g;
    if (!g_in.enabled || !gain) return SIM_AUDIO_ERR_STATE;
    *gain = g_in.gain;
    return 0;
}

// ---- output ----

int sim_ao_set_attr(int dev, const sim_audio_attr* attr) {
    Guard g;
    if (injected("ao_set_attr")) return SIM_AUDIO_ERR_INJECTED;
    if (!attr_valid(attr, kOutputChannels)) return SIM_AUDIO_ERR_PARAM;
    if (g_out.chn_enabled) return SIM_AUDIO_ERR_STATE;
    g_out.attr = *attr;
    g_out.attr_set = true;
    return 0;
}

int sim_ao_get_attr(int dev, sim_audio_attr* attr) {
    Guard g;
    if (!attr) return SIM_AUDIO_ERR_PARAM;
    if (!g_out.attr_set) return SIM_AUDIO_ERR_STATE;
    *attr = g_out.attr;
    return 0;
}

// Starts with an empty echo history and an empty queue at the current clock sample; the first
// write then gets the one-frame lead.
int sim_ao_enable(int dev) {
    Guard g;
    if (!g_out.attr_set) return SIM_AUDIO_ERR_STATE;
    if (!g_out.enabled) {
        configure_output();
        g_out.enabled = true;
        g_out.echo_end = 0;
        g_out.play_end = clock_samples(g_out.attr.sample_rate);
        g_out.fresh = true;
        ++g_stats.ao_enables;
    }
    return 0;
}

int sim_ao_disable(int dev) {
    Guard g;
    g_out.enabled = false;
    g_out.chn_enabled = false;
    return 0;
}

// Leaves play_end untouched, so audio queued before a channel disable still counts against the
// queue.
int sim_ao_enable_chn(int dev, int chn) {
    Guard g;
    if (injected("ao_enable_chn")) return SIM_AUDIO_ERR_INJECTED;
    if (!g_out.enabled) return SIM_AUDIO_ERR_STATE;
    g_out.chn_enabled = true;
    return 0;
}

int sim_ao_disable_chn(int dev, int chn) {
    Guard g;
    if (!g_out.enabled) return SIM_AUDIO_ERR_STATE;
    g_out.chn_enabled = false;
    return 0;
}

// length is in bytes and must be even; it must also hold a whole number of sample frames, which is
// checked under the lock.
int sim_ao_send_frame(int dev, int chn, const sim_audio_frame* frame, int nonblock) {
    if (!frame || !frame->data || frame->length < 0 || frame->length % 2) return SIM_AUDIO_ERR_PARAM;
    for (;;) {
        int64_t wake;
        {
            Guard g;
            if (injected("ao_send_frame")) return SIM_AUDIO_ERR_INJECTED;
            if (!output_running()) return SIM_AUDIO_ERR_STATE;
            if ((frame->length / 2) % g_out.attr.channels) return SIM_AUDIO_ERR_PARAM;
            const int rate = g_out.attr.sample_rate;
            const int spf = g_out.attr.samples_per_frame;
            // Queue capacity in sample frames: frame_count 4 and 160 samples per frame give 800
            // samples, 100 ms at 8000 Hz.
            const int cap = (std::max(2, g_out.attr.frame_count) + 1) * spf;
            const int64_t now = clock_samples(rate);
            if (g_out.play_end < now) {
                // A fresh start plays one frame ahead, so that writes paced by the input
                // clock keep the output going; a late write later on plays at once, so the
                // speaker falls behind only by the lateness.
                if (g_out.fresh) {
                    g_out.play_end = now + spf;
                } else {
                    ++g_stats.ao_underruns;
                    g_out.play_end = now;
                }
            }
            g_out.fresh = false;
            // A write is taken while less than cap is queued, so the queue may briefly reach cap -
            // 1 + n samples.
            if (g_out.play_end - now < cap) {
                // Interleaved samples; the clock counts sample frames (one sample per channel).
                const int channels = g_out.attr.channels;
                const int samples = frame->length / 2;
                const int n = samples / channels;
                // History for the echo path: silence over any gap, then this frame (its first
                // channel).
                int64_t from = std::max(g_out.echo_end, g_out.play_end - kEchoRing);
                for (int64_t s = from; s < g_out.play_end; ++s) g_out.echo[s & (kEchoRing - 1)] = 0;
                for (int i = 0; i < n; ++i)
                    g_out.echo[(g_out.play_end + i) & (kEchoRing - 1)] = frame->data[i * channels];
                g_out.play_end += n;
                g_out.echo_end = g_out.play_end;
                g_out.sink.write(frame->data, n * channels);
                ++g_stats.ao_frames;
                return 0;
            }
            if (nonblock) return SIM_AUDIO_ERR_NO_FRAME;
            // Wakes when the queue has shrunk to cap - 1 samples: with play_end 10800 and cap 800,
            // that is clock sample 10001.
            wake = samples_to_us(g_out.play_end - cap + 1, rate);
        }
        sleep_until_us(wake);
    }
}

// Drops queued audio by pulling play_end back to now, and cuts the echo history to match; the next
// write gets the one-frame lead again.
int sim_ao_clear_buf(int dev, int chn) {
    Guard g;
    if (!g_out.enabled) return SIM_AUDIO_ERR_STATE;
    int64_t now = clock_samples(g_out.attr.sample_rate);
    g_out.play_end = std::min(g_out.play_end, now);
    g_out.echo_end = std::min(g_out.echo_end, now);
    g_out.fresh = true;
    return 0;
}

// Waits, without the lock, until the audio queued at the time of the call has played; writes made
// meanwhile are not waited for.
int sim_ao_flush_buf(int dev, int chn) {
    int64_t until;
    {
        Guard g;
        if (!g_out.enabled) return SIM_AUDIO_ERR_STATE;
        until = samples_to_us(g_out.play_end, g_out.attr.sample_rate);
    }
    sleep_until_us(until);
    return 0;
}

int sim_ao_set_vol(int dev, int chn, int vol) {
    Guard g;
    if (!g_out.enabled) return SIM_AUDIO_ERR_STATE;
    if (vol < -30 || vol > 120) return SIM_AUDIO_ERR_PARAM;
    g_out.vol = vol;
    return 0;
}

int sim_ao_get_vol(int dev, int chn, int* vol) {
    Guard g;
    if (!g_out.enabled || !vol) return SIM_AUDIO_ERR_STATE;
    *vol = g_out.vol;
    return 0;
}

int sim_ao_set_gain(int dev, int chn, int gain) {
    Guard g;
    if (!g_out.enabled) return SIM_AUDIO_ERR_STATE;
    if (gain < 0 || gain > 31) return SIM_AUDIO_ERR_PARAM;
    g_out.gain = gain;
    return 0;
}

int sim_ao_get_gain(int dev, int chn, int* gain) {
    Guard g;
    if (!g_out.enabled || !gain) return SIM_AUDIO_ERR_STATE;
    *gain = g_out.gain;
    return 0;
}

// A negative count fails every call; an empty name or a count of 0 clears the setting.
// ORVIK_AUDIO_FAIL, if set, is read at the first call that checks for injection and then replaces
// a setting made here before that.
void sim_audio_inject_failure(const char* call, int count) {
    Guard g;
    if (!call || !*call || count == 0) {
        g_fail.call.clear();
        g_fail.remaining = 0;
        return;
    }
    g_fail.call = call;
    g_fail.remaining = count < 0 ? -1 : count;
}

// A snapshot under the lock, so the counters are consistent with each other.
void sim_audio_get_stats(sim_audio_stats* stats) {
    Guard g;
    if (stats) *stats = g_stats;
}
