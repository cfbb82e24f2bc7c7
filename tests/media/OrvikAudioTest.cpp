// The talk audio pipeline on the paced device stand-in, through its two G.711 queues:
// microphone to send queue, receive queue to speaker, detectors, echo cancelling, failures.
#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Globals.h"
#include "media/files/MediaPlayer.h"
#include "platform/audio_sim.h"
#include "tests/harness/TestSupport.h"
#include "tests/media/AudioSignal.h"

using namespace audio_signal;
using orvik::test::wait_until;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(orvik::test::enter_private_network()); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Stands in for the SIP agent and the other components the pipeline calls.
class TestLinks : public OrvikAudioLinks {
public:
    void stop_talk() override {
        ++stop_talks;
        g_orvik_audio.stop();  // as the SIP agent's hang-up does through OrvikMedia
    }
    void stop_player() override {
        ++player_stops;
        if (MediaPlayer* p = player) p->stop();
    }
    void close_prompt() override { ++close_prompts; }
    // The last call of a run, after the devices have closed. On request a new talk starts
    // here, as the call media start one: the law first (stop() cleared it), then the pipeline.
    void stop_recorder() override {
        if (talk_at_run_end.exchange(false)) {
            g_audio_encoder.select(0);
            g_orvik_audio.start_talk();
        }
        ++stop_recorders;
    }
    // A run closes the prompt when it starts and when it ends, and stops the recorder last:
    // after that it calls no link until the next run.
    bool between_runs() const { return close_prompts == 2 * stop_recorders; }
    void send_local_audio(const void* data, int len) override {
        local_bytes += len;
        std::lock_guard<std::mutex> hold(lock);
        auto* p = static_cast<const uint8_t*>(data);
        local.insert(local.end(), p, p + len);
    }
    std::vector<uint8_t> local_copy() {
        std::lock_guard<std::mutex> hold(lock);
        return local;
    }
    std::mutex lock;
    std::vector<uint8_t> local;
    std::atomic<int> stop_talks{0};
    std::atomic<int> player_stops{0};
    std::atomic<MediaPlayer*> player{nullptr};
    std::atomic<int> local_bytes{0};
    std::atomic<bool> talk_at_run_end{false};
    std::atomic<int> close_prompts{0};
    std::atomic<int> stop_recorders{0};
};

// Counts omsg requests arriving for one service port on the loopback.
class OmsgListener {
public:
    // reply false: a peer that never answers, as a busy user-interface process may.
    explicit OmsgListener(int port, bool reply = true) : reply_(reply) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{0, 20000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~OmsgListener() { close(fd_); }
    bool bound() const { return bound_; }
    // Requests for url received so far; answers each one as the peer would.
    int count(const std::string& url) {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n;
        while ((n = recvfrom(fd_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
            buf[n] = 0;
            if (strncmp(buf, ("POST " + url + " ").c_str(), url.size() + 6) == 0) ++hits_;
            const char reply[] = "MSG/1.0 200 OK\r\n\r\n";
            if (reply_) sendto(fd_, reply, sizeof reply - 1, 0, reinterpret_cast<sockaddr*>(&from), len);
            len = sizeof from;
        }
        return hits_;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    bool reply_ = true;
    int hits_ = 0;
};

// RMS amplitude (full scale 1.0) and rough frequency as sox measures them.
struct SoxStat {
    double rms = -1;
    double hz = -1;
};
SoxStat sox_stat(const std::string& input_args) {
    SoxStat st;
    std::string cmd = "sox " + input_args + " -n stat 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return st;
    char line[256];
    while (fgets(line, sizeof line, p)) {
        if (!strncmp(line, "RMS     amplitude:", 18)) st.rms = atof(line + 18);
        if (!strncmp(line, "Rough   frequency:", 18)) st.hz = atof(line + 18);
    }
    pclose(p);
    return st;
}

int run(const std::string& cmd) { return system(cmd.c_str()); }

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

class OrvikAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"ORVIK_AUDIO_MIC", "ORVIK_AUDIO_SPK", "ORVIK_AUDIO_ECHO", "ORVIK_AUDIO_MIC_TAP"})
            unsetenv(v);
        sim_audio_inject_failure(nullptr, 0);
        static bool started = false;
        if (!started) {
            g_orvik_audio.start_thread();
            started = true;
        }
        g_orvik_audio.set_links(&links);
        g_orvik_audio.m_handset = 0;
        g_orvik_audio.m_mute = 0;
        g_orvik_audio.m_warm = 0;  // left at 1 by the previous run until the next talk starts
        g_sys_config.update([&](SysConfigValues& v) { v.volume_talk = 0; });
        select_pcmu();
    }
    void TearDown() override {
        end_run();
        // Idle comes before the run's last link calls: these links must outlive them.
        EXPECT_TRUE(wait_until([&] { return links.between_runs(); }, milliseconds(2000)));
        g_orvik_audio.set_links(nullptr);
    }
    static void select_pcmu() {
        g_audio_decoder.clear_payloads();
        auto* pd = new PayloadDesc;
        pd->type = 0;
        pd->set_rtpmap(nullptr);
        ASSERT_EQ(g_audio_decoder.add_payload(pd), 0);
        ASSERT_EQ(g_audio_decoder.select_payload(0), 0);
        ASSERT_EQ(g_audio_encoder.select(0), 0);
    }
    static bool run_ended() {
        return g_orvik_audio.m_run_type == OrvikAudio::kRunIdle && !g_ing_ai.is_open() && !g_ing_ao.is_open();
    }
    static void end_run() {
        g_orvik_audio.stop();
        EXPECT_TRUE(wait_until(run_ended, milliseconds(2000)));
    }
    // Encoded frames taken from the send queue for `ms`, as the RTP sender would.
    static std::vector<uint8_t> collect_tx(int ms) {
        std::vector<uint8_t> out;
        uint8_t frame[160];
        auto end = steady_clock::now() + milliseconds(ms);
        while (steady_clock::now() < end) {
            while (g_orvik_audio.read_tx(frame, 160) == 160) out.insert(out.end(), frame, frame + 160);
            std::this_thread::sleep_for(milliseconds(5));
        }
        return out;
    }
    // Hands G.711 frames in at about the rate they play, as the RTP receiver would; collects
    // what is sent meanwhile when `sent` is given.
    static void feed_rx(const std::vector<uint8_t>& g711, std::vector<uint8_t>* sent = nullptr) {
        uint8_t frame[160];
        for (size_t i = 0; i + 160 <= g711.size() && g_orvik_audio.m_running;) {
            if (g_orvik_audio.m_rx.queued() < 480) {
                g_orvik_audio.write_rx(g711.data() + i, 160);
                i += 160;
            } else {
                std::this_thread::sleep_for(milliseconds(5));
            }
            if (sent)
                while (g_orvik_audio.read_tx(frame, 160) == 160) sent->insert(sent->end(), frame, frame + 160);
        }
    }
    static std::vector<int16_t> dtmf(double f1, double f2, int ms) {
        auto a = tone(f1, -12, size_t(8 * ms)), b = tone(f2, -12, size_t(8 * ms));
        for (size_t i = 0; i < a.size(); ++i) a[i] = int16_t(a[i] + b[i]);
        return a;
    }
    static void append(std::vector<int16_t>& to, const std::vector<int16_t>& s) { to.insert(to.end(), s.begin(), s.end()); }

    TestLinks links;
    orvik::test::TempDir dir;
};

TEST_F(OrvikAudioTest, MicrophoneSpeechPassesTheCancellerIntoTheSendQueueAfterTheWarmUp) {
    const std::string wav = dir.file("talk.wav");
    auto talk = speech_like(8000 * 3, 5);
    write_wav(wav, talk);
    setenv("ORVIK_AUDIO_MIC", ("wav:" + wav).c_str(), 1);
    auto t0 = steady_clock::now();
    g_orvik_audio.start_talk();
    ASSERT_TRUE(wait_until([&] { return g_orvik_audio.m_tx.queued() >= 160; }, milliseconds(2000)));
    auto first_ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_GE(first_ms, 290);  // nothing is sent during the 300 ms warm-up
    auto pcm = ulaw_decode(collect_tx(2000));
    ASSERT_GE(pcm.size(), 160u * 85);  // one frame per 20 ms
    EXPECT_LE(pcm.size(), 160u * 110);
    // Noise suppression, gain control and the quiet-frame attenuation shape it; speech stays
    // at about its level.
    EXPECT_NEAR(rms_dbfs(pcm), rms_dbfs(talk), 10.0);
}

// A steady tone is what the canceller's noise suppression removes, so the tone's level and
// frequency are checked on the path without it.
TEST_F(OrvikAudioTest, HandsetSendsTheMicrophoneToneUnprocessedAtItsLevel) {
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    g_orvik_audio.set_handset(1);
    g_orvik_audio.start_talk();
    collect_tx(600);
    auto pcm = ulaw_decode(collect_tx(1000));
    ASSERT_GE(pcm.size(), 160u * 40);
    EXPECT_NEAR(zero_cross_hz(pcm.data(), pcm.size()), 1000.0, 5.0);
    EXPECT_NEAR(rms_dbfs(pcm), -13.0, 0.5);
}

TEST_F(OrvikAudioTest, MicrophoneToneDecodesInSoxAtItsFrequencyAndLevel) {
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    g_orvik_audio.set_handset(1);
    g_orvik_audio.start_talk();
    collect_tx(600);
    auto g711 = collect_tx(1500);
    ASSERT_GE(g711.size(), 160u * 60);
    const std::string ul = dir.file("tx.ul");
    FILE* f = fopen(ul.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(g711.data(), 1, g711.size(), f);
    fclose(f);
    SoxStat st = sox_stat("-t ul -r 8000 -c 1 " + ul);
    EXPECT_NEAR(st.hz, 1000, 40);  // sox's estimate is rough: a few per cent
    EXPECT_NEAR(st.rms, 0.2236, 0.01);  // -13 dBFS
}

TEST_F(OrvikAudioTest, PcmuFromFfmpegPlaysOnTheSpeakerAtItsFrequencyAndLevel) {
    const std::string ul = dir.file("rx.ul"), spk = dir.file("spk.wav");
    // ffmpeg's sine source: amplitude 1/8, RMS 0.0884.
    ASSERT_EQ(run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=700:duration=2:sample_rate=8000"
                  " -ac 1 -f mulaw " + ul), 0);
    std::vector<uint8_t> g711;
    {
        FILE* f = fopen(ul.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        uint8_t buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) g711.insert(g711.end(), buf, buf + n);
        fclose(f);
    }
    ASSERT_EQ(g711.size(), 16000u);
    setenv("ORVIK_AUDIO_SPK", ("wav:" + spk).c_str(), 1);
    g_orvik_audio.start_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_warm == 1; }, milliseconds(2000)));
    feed_rx(g711);
    end_run();
    // Fill frames before and after the tone are near silence: sox trims them.
    const std::string trimmed = dir.file("trim.wav");
    ASSERT_EQ(run("sox " + spk + " " + trimmed + " silence 1 0.01 1% reverse silence 1 0.01 1% reverse"), 0);
    SoxStat st = sox_stat(trimmed);
    EXPECT_NEAR(st.hz, 700, 30);
    EXPECT_NEAR(st.rms, 0.0884, 0.005);
}

struct ShiftCase {
    int shift;          // written directly, as the "/talk/volume" handler does
    bool from_config;   // or taken from the configuration at the start of the run
    double level_dbfs;  // expected speaker level of a -13 dBFS RMS tone
};
void PrintTo(const ShiftCase& c, std::ostream* os) { *os << (c.from_config ? "config " : "shift ") << c.shift; }

class OrvikAudioShiftTest : public OrvikAudioTest, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(OrvikAudioShiftTest, ReceivedPcmuPlaysAtTheRightFrequencyAndLevel) {
    const std::string spk = dir.file("spk.wav");
    setenv("ORVIK_AUDIO_SPK", ("wav:" + spk).c_str(), 1);
    if (GetParam().from_config) g_sys_config.update([&](SysConfigValues& v) { v.volume_talk = GetParam().shift; });
    g_orvik_audio.start_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_warm == 1; }, milliseconds(2000)));
    if (!GetParam().from_config) g_orvik_audio.m_shift = GetParam().shift;
    feed_rx(ulaw_encode(tone(700, -10, 8000 * 3 / 2)));
    end_run();
    auto played = read_wav(spk);
    // Keep the frames of the tone; fill frames play near silence.
    std::vector<int16_t> toneframes;
    for (size_t i = 0; i + 160 <= played.size(); i += 160)
        if (GetParam().level_dbfs < -80 || rms_dbfs(played.data() + i, 160) > GetParam().level_dbfs - 6)
            toneframes.insert(toneframes.end(), played.begin() + long(i), played.begin() + long(i) + 160);
    ASSERT_GE(toneframes.size(), 160u * 60);
    if (GetParam().level_dbfs > -80) {
        EXPECT_NEAR(zero_cross_hz(toneframes.data(), toneframes.size()), 700.0, 5.0);
        EXPECT_NEAR(rms_dbfs(toneframes), GetParam().level_dbfs, 0.6);
    } else {
        // Clamped to 15: every sample becomes 0 or -1.
        ASSERT_GE(played.size(), 160u * 60);
        EXPECT_LT(rms_dbfs(played.data() + played.size() - 160 * 60, 160 * 60), -80.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Shifts, OrvikAudioShiftTest,
                         ::testing::Values(ShiftCase{0, false, -13.0}, ShiftCase{1, false, -19.0},
                                           ShiftCase{99, false, -90.0}, ShiftCase{-4, true, -13.0},
                                           ShiftCase{40, true, -90.0}),
                         [](const auto& info) {
                             int v = info.param.shift;
                             return std::string(info.param.from_config ? "config" : "direct") +
                                    (v < 0 ? "_neg" + std::to_string(-v) : std::to_string(v));
                         });

TEST_F(OrvikAudioTest, WithoutReceivedAudioItPlaysFillFramesAndKeepsSending) {
    setenv("ORVIK_AUDIO_MIC", "tone:440:-10", 1);
    const std::string spk = dir.file("spk.wav");
    setenv("ORVIK_AUDIO_SPK", ("wav:" + spk).c_str(), 1);
    sim_audio_stats before{}, after{};
    g_orvik_audio.start_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_warm == 1; }, milliseconds(2000)));
    collect_tx(100);
    sim_audio_get_stats(&before);
    auto t0 = steady_clock::now();
    auto sent = collect_tx(1000);
    sim_audio_get_stats(&after);
    double frames = std::chrono::duration<double, std::milli>(steady_clock::now() - t0).count() / 20.0;
    // One frame played and one sent per 20 ms of the device clock.
    EXPECT_NEAR(double(after.ao_frames - before.ao_frames), frames, 6.0);
    EXPECT_NEAR(double(sent.size()) / 160.0, frames, 6.0);
    end_run();
    auto played = read_wav(spk);
    ASSERT_GE(played.size(), 160u * 50);
    EXPECT_LT(rms_dbfs(played), -50.0);  // fill frames: near silence
}

TEST_F(OrvikAudioTest, ReceiveQueueIsEmptiedWhenItHoldsAQuarterSecond) {
    std::vector<uint8_t> g711(160, 0xFF);
    for (int i = 0; i < 12; ++i) g_orvik_audio.write_rx(g711.data(), 160);
    EXPECT_EQ(g_orvik_audio.m_rx.queued(), 1920);
    g_orvik_audio.write_rx(g711.data(), 160);  // 2080 bytes: dropped whole
    EXPECT_EQ(g_orvik_audio.m_rx.queued(), 0);
    g_orvik_audio.m_rx.clear();
}

TEST_F(OrvikAudioTest, MuteSendsEncodedSilenceWhilePlaybackGoesOn) {
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-6", 1);
    g_orvik_audio.m_mute = 1;
    g_orvik_audio.start_talk();
    collect_tx(500);
    sim_audio_stats before{}, after{};
    sim_audio_get_stats(&before);
    auto pcm = ulaw_decode(collect_tx(800));
    sim_audio_get_stats(&after);
    ASSERT_GE(pcm.size(), 160u * 30);
    EXPECT_LT(rms_dbfs(pcm), -60.0);
    EXPECT_GT(after.ao_frames - before.ao_frames, 30);
}

TEST_F(OrvikAudioTest, BusyCadenceInReceivedAudioEndsTheTalk) {
    g_orvik_audio.start_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_warm == 1; }, milliseconds(2000)));
    std::vector<int16_t> busy;
    for (int i = 0; i < 24; ++i) append(busy, i % 2 ? std::vector<int16_t>(2800, 0) : tone(450, -10, 2800));
    auto g711 = ulaw_encode(busy);
    feed_rx(g711);
    EXPECT_TRUE(wait_until([&] { return links.stop_talks >= 1; }, milliseconds(1500)));
    EXPECT_EQ(links.stop_talks, 1);
    EXPECT_TRUE(wait_until(run_ended, milliseconds(1000)));
}

TEST_F(OrvikAudioTest, SteadyToneIsNoBusySignal) {
    g_orvik_audio.start_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_warm == 1; }, milliseconds(2000)));
    feed_rx(ulaw_encode(tone(450, -10, 8000 * 7)));
    EXPECT_EQ(links.stop_talks, 0);
    EXPECT_FALSE(run_ended());
}

TEST_F(OrvikAudioTest, HashOrStarDigitsUnlockOnceAndOtherDigitsNever) {
    OmsgListener ui(9801, false);
    ASSERT_TRUE(ui.bound());
    g_orvik_audio.start_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_warm == 1; }, milliseconds(2000)));
    std::vector<int16_t> gap(800, 0);
    std::vector<int16_t> digits;
    // '1', '5', 'A', then '#'.
    for (auto f : {std::pair<double, double>{697, 1209}, {770, 1336}, {697, 1633}}) {
        append(digits, dtmf(f.first, f.second, 100));
        append(digits, gap);
    }
    feed_rx(ulaw_encode(digits));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(ui.count("/ui/r290/unlock"), 0);
    std::vector<int16_t> hash;
    append(hash, dtmf(941, 1477, 120));
    append(hash, gap);
    sim_audio_stats before{}, after{};
    sim_audio_get_stats(&before);
    auto t0 = steady_clock::now();
    feed_rx(ulaw_encode(hash));
    EXPECT_TRUE(wait_until([&] { return ui.count("/ui/r290/unlock") >= 1; }, milliseconds(1000)));
    std::this_thread::sleep_for(milliseconds(300));
    sim_audio_get_stats(&after);
    auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_EQ(ui.count("/ui/r290/unlock"), 1);
    // The peer never answers; the audio thread must not have waited for it.
    EXPECT_GE(after.ao_frames - before.ao_frames, ms / 20 - 8);
}

TEST_F(OrvikAudioTest, EchoOfTheSpeakerIsCancelledBy25dB) {
    setenv("ORVIK_AUDIO_ECHO", "40:-6", 1);
    const std::string tap = dir.file("mic.wav");
    setenv("ORVIK_AUDIO_MIC_TAP", tap.c_str(), 1);
    // The simulated echo follows the speaker in real time: a run in which the pipeline fell
    // behind (a dropped input frame or a speaker underrun on a loaded machine) moves the echo
    // against its reference and says nothing about the canceller, so only an unbroken run counts.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) {
            end_run();
            g_orvik_audio.m_warm = 0;
            select_pcmu();
        }
        g_orvik_audio.start_talk();
        ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_warm == 1; }, milliseconds(2000)));
        sim_audio_stats before{}, after{};
        sim_audio_get_stats(&before);
        std::vector<uint8_t> sent;
        feed_rx(ulaw_encode(speech_like(8000 * 6, 3)), &sent);
        sim_audio_get_stats(&after);
        if (after.ai_dropped != before.ai_dropped || after.ao_underruns != before.ao_underruns) continue;
        auto mic = read_wav(tap);
        auto out = ulaw_decode(sent);
        ASSERT_GE(mic.size(), 16000u);
        ASSERT_GE(out.size(), 16000u);
        // Both over the last two seconds of far-end speech.
        double echo = rms_dbfs(mic.data() + mic.size() - 16000, 16000);
        double residual = rms_dbfs(out.data() + out.size() - 16000, 16000);
        printf("echo in microphone %.1f dBFS, in sent audio %.1f dBFS: %.1f dB down\n", echo, residual, echo - residual);
        RecordProperty("echo_reduction_db", std::to_string(echo - residual));
        EXPECT_GT(echo, -40.0);  // the echo path works
        EXPECT_GE(echo - residual, 25.0);
        return;
    }
    FAIL() << "no run of six seconds without a dropped frame or an underrun in 4 attempts";
}

TEST_F(OrvikAudioTest, FailingInputNeverSpinsAndRecoversWhenItOpens) {
    sim_audio_inject_failure("ai_enable", -1);
    g_orvik_audio.start_talk();
    std::this_thread::sleep_for(milliseconds(200));
    double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(milliseconds(1000));
    double used = cpu_seconds() - cpu0;
    EXPECT_LT(used, 0.3) << "the audio thread busy-waits on a failing input";
    EXPECT_FALSE(g_ing_ai.is_open());
    EXPECT_EQ(g_orvik_audio.m_tx.queued(), 0);
    sim_audio_inject_failure(nullptr, 0);
    EXPECT_TRUE(wait_until([] { return g_orvik_audio.m_tx.queued() >= 160; }, milliseconds(2000)));
}

TEST_F(OrvikAudioTest, TwentyOneFailedReadsReopenTheInputOnce) {
    OmsgListener media(9804);
    ASSERT_TRUE(media.bound());
    g_orvik_audio.start_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_warm == 1; }, milliseconds(2000)));
    int resets_before = media.count("/media/player/stop");
    sim_audio_stats before{}, after{};
    sim_audio_get_stats(&before);
    sim_audio_inject_failure("ai_get_frame", 21);
    EXPECT_TRUE(wait_until([&] { return media.count("/media/player/stop") > resets_before; }, milliseconds(3000)));
    collect_tx(800);
    sim_audio_get_stats(&after);
    // Resetting an open input takes two resets, each asking the media service to stop its
    // player: the first closes the input, the second opens it again.
    EXPECT_EQ(media.count("/media/player/stop"), resets_before + 2);
    EXPECT_EQ(after.ai_enables - before.ai_enables, 1);
    EXPECT_TRUE(g_ing_ai.is_open());
    EXPECT_TRUE(wait_until([] { return g_orvik_audio.m_tx.queued() >= 160; }, milliseconds(1000)));
}

TEST_F(OrvikAudioTest, LocalRelayModeOpensNoDeviceAndRoutesBytes) {
    sim_audio_stats before{}, after{};
    sim_audio_get_stats(&before);
    g_orvik_audio.m_ext_mode = OrvikAudio::kModeLocalRelay;
    g_orvik_audio.start_talk();
    std::vector<uint8_t> bytes(160, 0x33);
    EXPECT_EQ(g_orvik_audio.write_ext(bytes.data(), 160), 160);
    EXPECT_EQ(g_orvik_audio.m_tx.queued(), 160);
    EXPECT_EQ(g_orvik_audio.write_rx(bytes.data(), 160), 160);
    EXPECT_EQ(links.local_bytes, 160);
    EXPECT_EQ(g_orvik_audio.m_rx.queued(), 0);
    std::this_thread::sleep_for(milliseconds(200));
    sim_audio_get_stats(&after);
    EXPECT_EQ(after.ai_enables, before.ai_enables);
    EXPECT_EQ(after.ao_enables, before.ao_enables);
    g_orvik_audio.m_tx.clear();
    auto t0 = steady_clock::now();
    g_orvik_audio.stop();
    EXPECT_EQ(g_orvik_audio.m_ext_mode, OrvikAudio::kModeCall);
    // The idle wait notices the stop within its 10 ms step; the next start runs normally.
    std::this_thread::sleep_for(milliseconds(30));
    select_pcmu();
    setenv("ORVIK_AUDIO_MIC", "tone:500:-10", 1);
    g_orvik_audio.start_talk();
    EXPECT_TRUE(wait_until([] { return g_orvik_audio.m_tx.queued() >= 160; }, milliseconds(1500)));
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count(), 1500);
}

TEST_F(OrvikAudioTest, LocalPcmBridgeSendsRawPcmAndPlaysLocalPcm) {
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    const std::string spk = dir.file("spk.wav");
    setenv("ORVIK_AUDIO_SPK", ("wav:" + spk).c_str(), 1);
    g_orvik_audio.set_handset(1);  // the microphone tone passes unshaped
    g_orvik_audio.m_ext_mode = OrvikAudio::kModeLocalPcm;
    g_orvik_audio.start_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_warm == 1; }, milliseconds(2000)));
    auto local = tone(600, -10, 8000);
    for (size_t i = 0; i < local.size() && g_orvik_audio.m_running;) {
        if (g_orvik_audio.m_rx.queued() < 960) {
            g_orvik_audio.write_ext(local.data() + i, 320);
            i += 160;
        } else {
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    end_run();
    EXPECT_EQ(g_orvik_audio.m_tx.queued(), 0);  // nothing for RTP
    auto bytes = links.local_copy();
    ASSERT_GE(bytes.size(), 320u * 40);
    EXPECT_EQ(bytes.size() % 320, 0u);
    std::vector<int16_t> pcm(bytes.size() / 2);
    memcpy(pcm.data(), bytes.data(), bytes.size());
    EXPECT_NEAR(zero_cross_hz(pcm.data(), pcm.size()), 1000.0, 5.0);
    EXPECT_NEAR(rms_dbfs(pcm), -13.0, 0.5);
    auto played = read_wav(spk);
    // Every frame played is local PCM or silence: a stop in mid-cycle must not decode
    // local PCM as G.711 (a full-scale click).
    EXPECT_LT(rms_dbfs(played.data() + played.size() - 160, 160), -12.0);
    std::vector<int16_t> toneframes;
    for (size_t i = 0; i + 160 <= played.size(); i += 160)
        if (rms_dbfs(played.data() + i, 160) > -20)
            toneframes.insert(toneframes.end(), played.begin() + long(i), played.begin() + long(i) + 160);
    ASSERT_GE(toneframes.size(), 160u * 40);
    EXPECT_NEAR(zero_cross_hz(toneframes.data(), toneframes.size()), 600.0, 5.0);
    EXPECT_NEAR(rms_dbfs(toneframes), -13.0, 0.3);
}

TEST_F(OrvikAudioTest, PrepareKeepsTheMicrophoneRunningWithoutSending) {
    setenv("ORVIK_AUDIO_MIC", "tone:500:-10", 1);
    g_orvik_audio.prepare();
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_FALSE(g_ing_ai.is_open());  // not before a second has passed
    EXPECT_TRUE(wait_until([] { return g_ing_ai.is_open(); }, milliseconds(1500)));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(g_orvik_audio.m_tx.queued(), 0);
    EXPECT_EQ(g_orvik_audio.active(), 0);
    g_orvik_audio.start_talk();
    EXPECT_TRUE(wait_until([] { return g_orvik_audio.m_tx.queued() >= 160; }, milliseconds(1500)));
    EXPECT_EQ(g_orvik_audio.active(), 1);
    EXPECT_EQ(links.player_stops, 1);
}

TEST_F(OrvikAudioTest, TalkSoonAfterPrepareOpensTheDevicesAtOnce) {
    setenv("ORVIK_AUDIO_MIC", "tone:500:-10", 1);
    g_orvik_audio.prepare();
    std::this_thread::sleep_for(milliseconds(100));
    auto t0 = steady_clock::now();
    g_orvik_audio.start_talk();
    EXPECT_TRUE(wait_until([] { return g_ing_ai.is_open() && g_ing_ao.is_open(); }, milliseconds(300)));
    EXPECT_TRUE(wait_until([] { return g_orvik_audio.m_tx.queued() >= 160; }, milliseconds(1500)));
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count(), 800);
}

// A panel's ringing run holds the speaker open, and a file's format may be left on it (another
// user that stays reopens it so). The talk plays in the call's format from its start.
TEST_F(OrvikAudioTest, TalkAfterPrepareTakesItsFormatFromASpeakerInAnother) {
    setenv("ORVIK_AUDIO_SPK", ("wav:" + dir.file("spk.wav")).c_str(), 1);
    g_orvik_audio.prepare();
    ASSERT_TRUE(wait_until([] { return g_ing_ao.is_open(); }, milliseconds(3000)));
    g_ing_ao.set_format(44100, 2);
    ASSERT_EQ(0, g_ing_ao.open(ing_ao::kUserPlayer));
    ASSERT_EQ(0, g_ing_ao.close(ing_ao::kUserPlayer));
    int rate = 0, channels = 0;
    ASSERT_TRUE(g_ing_ao.open_format(&rate, &channels));
    ASSERT_EQ(44100, rate);
    g_orvik_audio.start_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_tx.queued() >= 160; }, milliseconds(1500)));
    EXPECT_TRUE(g_ing_ao.open_format(&rate, &channels));
    EXPECT_EQ(8000, rate);
    EXPECT_EQ(1, channels);
    EXPECT_TRUE(wait_until([&] { return wav_format(dir.file("spk.wav"), &rate, &channels) && rate == 8000 &&
                                        channels == 1 && read_wav(dir.file("spk.wav")).size() >= 1600; },
                           milliseconds(2000)))
        << rate << " Hz, " << channels << " channels";
}

// A file plays in its own format, 44.1 kHz stereo, when a talk begins: the talk stops the
// player and reopens the speaker in the call's format while the player's thread may be in a
// write. Repeated: the call's speaker plays the call's format and only the call's audio
// (silence, nothing is received), never a frame of the file; no ThreadSanitizer report.
TEST_F(OrvikAudioTest, TalkThatInterruptsAPlayHasTheSpeakerInItsFormatToItself) {
    const std::string spk = dir.file("spk.wav");
    setenv("ORVIK_AUDIO_SPK", ("wav:" + spk).c_str(), 1);
    // The player takes files from the device's folders only.
    const std::string music = "/var/tmp/orvik-talk-music-" + std::to_string(getpid()) + ".wav";
    ASSERT_EQ(0, run("sox -n -r 44100 -c 2 -b 16 '" + music + "' synth 10 sine 700 vol 0.5"));
    MediaPlayer player(g_ing_ao, g_thread_names);
    links.player = &player;
    struct Unlink {
        TestLinks& links;
        ~Unlink() {
            end_run();
            links.player = nullptr;
        }
    } unlink_player{links};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        select_pcmu();  // each run's stop clears the law
        player.play(music.c_str(), 1);
        int rate = 0, channels = 0;
        ASSERT_TRUE(wait_until([&] { return player.playing() && g_ing_ao.open_format(&rate, &channels) &&
                                            rate == 44100 && read_wav(spk).size() >= 4410; },
                               milliseconds(3000)));
        g_orvik_audio.start_talk();
        std::vector<int16_t> played;
        EXPECT_TRUE(wait_until([&] { return wav_format(spk, &rate, &channels) && rate == 8000 && channels == 1 &&
                                            (played = read_wav(spk)).size() >= 1600; },
                               milliseconds(3000)))
            << rate << " Hz, " << channels << " channels";
        EXPECT_TRUE(wait_until([&] { return !player.playing(); }, milliseconds(2000)));
        const auto loud = std::count_if(played.begin(), played.end(), [](int16_t v) { return v != 0; });
        EXPECT_EQ(0, loud) << "samples of the file among the call's " << played.size();
        end_run();
    }
    unlink(music.c_str());
}

// A talk asked for while the last run still lets go of its devices (a call right after the
// last one) gets a talk run, never an idle one that sends nothing.
TEST_F(OrvikAudioTest, TalkAskedForWhileTheLastRunClosesIsKept) {
    setenv("ORVIK_AUDIO_MIC", "tone:500:-10", 1);
    g_orvik_audio.start_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_tx.queued() >= 160; }, milliseconds(1500)));
    links.talk_at_run_end = true;
    g_orvik_audio.stop();
    ASSERT_TRUE(wait_until([&] { return !links.talk_at_run_end; }, milliseconds(2000)));
    EXPECT_TRUE(wait_until([] { return g_orvik_audio.active() == 1; }, milliseconds(1500)));
    g_orvik_audio.m_tx.clear();
    EXPECT_TRUE(wait_until([] { return g_orvik_audio.m_tx.queued() >= 160; }, milliseconds(1500)));
    EXPECT_EQ(g_orvik_audio.m_run_type.load(), OrvikAudio::kRunTalk);
}

TEST_F(OrvikAudioTest, AudioThreadRunsRealTimeWhenTheSystemAllows) {
    bool allowed = orvik::test::realtime_allowed();

    int policy = -1, priority = -1;
    auto find_thread = [&] {
        DIR* tasks = opendir("/proc/self/task");
        if (!tasks) return false;
        while (dirent* e = readdir(tasks)) {
            std::string comm = orvik::test::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
            if (comm.rfind("orvik_audio_thr", 0) == 0) {
                pid_t tid = pid_t(atoi(e->d_name));
                policy = sched_getscheduler(tid);
                sched_param p{};
                sched_getparam(tid, &p);
                priority = p.sched_priority;
            }
        }
        closedir(tasks);
        return policy != -1;
    };
    ASSERT_TRUE(wait_until(find_thread, milliseconds(1000)));
    if (allowed) {
        EXPECT_EQ(policy, SCHED_RR);
        EXPECT_EQ(priority, sched_get_priority_max(SCHED_RR));
    } else {
        EXPECT_EQ(policy, SCHED_OTHER);
    }
}

}  // namespace
