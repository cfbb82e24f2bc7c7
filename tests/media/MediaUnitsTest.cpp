// Whole units on one virtual LAN: a call recorded to AVI (measured by ffprobe and sox),
// prompts heard at either end, files played outside a call, and refused paths.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/Unit.h"
#include "tests/media/AudioSignal.h"
#include "tests/media/MediaProbe.h"
#include "tools/sandbox_unit.h"

using namespace std::chrono_literals;
using orvik::test::Unit;
using orvik::test::UnitConfig;
using orvik::test::wait_until;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Level (dBFS) of hz in the last `seconds` of what a unit's speaker has played; with `from`,
// of what it played from that sample on only (nothing heard until that much has played).
double speaker_tone(const Unit& u, double hz, double seconds, size_t from = 0) {
    std::vector<int16_t> s = audio_signal::read_wav(u.var("speaker.wav"));
    size_t n = std::min(s.size(), size_t(seconds * 8000));
    if (from > 0 && s.size() < from + size_t(seconds * 8000)) return -200.0;
    return audio_signal::tone_dbfs(s.data() + s.size() - n, n, hz);
}

size_t speaker_samples(const Unit& u) { return audio_signal::read_wav(u.var("speaker.wav")).size(); }

// A tone file made by sox in a unit's /var.
std::string sox_tone(const Unit& u, const std::string& rel, int hz, double seconds) {
    mkdir((u.root() + "/var/snd").c_str(), 0755);
    std::string cmd = "sox -n -r 8000 -c 1 -b 16 '" + u.var(rel) + "' synth " + std::to_string(seconds) + " sine " +
                      std::to_string(hz) + " vol 0.3";
    EXPECT_EQ(0, system(cmd.c_str()));
    return "/var/" + rel;
}

// Music as it comes: a 44.1 kHz stereo 700 Hz tone file made by sox in a unit's /var.
std::string sox_music(const Unit& u, const std::string& rel, double seconds) {
    mkdir((u.root() + "/var/snd").c_str(), 0755);
    std::string cmd = "sox -n -r 44100 -c 2 -b 16 '" + u.var(rel) + "' synth " + std::to_string(seconds) +
                      " sine 700 vol 0.3";
    EXPECT_EQ(0, system(cmd.c_str()));
    return "/var/" + rel;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// "/talk/rec/length" in seconds, or -1 while nothing records.
int rec_length(Unit& u) {
    auto r = u.send("/talk/rec/length");
    size_t at = r.body.find("<length>");
    return r.code == 200 && at != std::string::npos ? atoi(r.body.c_str() + at + 8) : -1;
}

double secs(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A file's audio holds both tones, each far above a band where nothing plays. The echo
// canceller's noise suppression works on a steady tone, so its level wanders.
void expect_both_directions(const std::string& f) {
    double floor = std::max(media_probe::band_rms(f, 2500, 3000), 1e-4);
    EXPECT_LT(floor, 0.005);
    EXPECT_GT(media_probe::band_rms(f, 950, 1050), 20 * floor) << "near end (A's microphone)";
    EXPECT_GT(media_probe::band_rms(f, 550, 650), 20 * floor) << "far end (B's microphone)";
}

// A calls B by address; A's microphone hears 1000 Hz, B's 600 Hz.
class MediaUnits : public ::testing::Test {
protected:
    // A's namespace exists, A does not run yet.
    virtual void before_a_starts() {}
    virtual void configure_a(UnitConfig&) {}
    void SetUp() override {
        std::string tag = std::to_string(getpid());
        hub_ = "orvik-mhub-" + tag;
        a_ns_ = "orvik-ma-" + tag;
        b_ns_ = "orvik-mb-" + tag;
        ASSERT_EQ(0, orvik::sandbox::lan_add(hub_, a_ns_, "10.78.0.2/24"));
        ASSERT_EQ(0, orvik::sandbox::lan_add(hub_, b_ns_, "10.78.0.3/24"));
        before_a_starts();
        UnitConfig ca, cb;
        ca.netns = a_ns_;
        cb.netns = b_ns_;
        ca.env = {"ORVIK_AUDIO_MIC=tone:1000:-10", "ORVIK_AUDIO_SPK=wav:/var/speaker.wav"};
        cb.env = {"ORVIK_AUDIO_MIC=tone:600:-10", "ORVIK_AUDIO_SPK=wav:/var/speaker.wav"};
        configure_a(ca);
        a_ = std::make_unique<Unit>(ca);
        b_ = std::make_unique<Unit>(cb);
        ASSERT_TRUE(a_->start()) << a_->output();
        ASSERT_TRUE(b_->start()) << b_->output();
        for (Unit* u : {a_.get(), b_.get()})
            ASSERT_TRUE(wait_until([u] { return u->sip_loop_runs(); }, 10000ms)) << u->output();
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        orvik::sandbox::lan_del(hub_, {a_ns_, b_ns_});
    }
    void talk() {
        ASSERT_NO_FATAL_FAILURE(call());
        ASSERT_NO_FATAL_FAILURE(answer());
    }
    // A calls, B rings.
    void call() {
        ASSERT_EQ(200, a_->send("/talk/sip/call", "<params><url>sip:1011111@10.78.0.3</url></params>").code);
        ASSERT_EQ(1u, b_->wait_for_ui("/ui/talk/start", 5000ms).size()) << b_->output();
    }
    void answer() {
        ASSERT_EQ(200, b_->send("/talk/start").code);
        ASSERT_EQ(1u, a_->wait_for_ui("/ui/talk/play", 5000ms).size()) << a_->output();
        for (Unit* u : {a_.get(), b_.get()})
            ASSERT_TRUE(wait_until([u] { return has(u->send("/talk/audio/active").body, "<data>1</data>"); }, 3000ms));
    }
    std::string hub_, a_ns_, b_ns_;
    std::unique_ptr<Unit> a_, b_;
};

TEST_F(MediaUnits, CallRecordedToAviCarriesBothDirections) {
    EXPECT_EQ(400, a_->send("/talk/rec/length").code) << "nothing records";
    // Before the answer a start is ignored.
    ASSERT_EQ(200, a_->send("/talk/rec/start", "<params><url>/var/rec/early.avi</url></params>").code);
    EXPECT_EQ(400, a_->send("/talk/rec/length").code);
    talk();
    ASSERT_EQ(200, a_->send("/talk/rec/start", "<params><url>/var/rec/../../etc/x.avi</url></params>").code);
    EXPECT_EQ(400, a_->send("/talk/rec/length").code) << "a path that climbs out is refused";
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(200, a_->send("/talk/rec/start", "<params><url>/var/rec/call.avi</url></params>").code);
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(200, a_->send("/talk/rec/length").code);
    // A poll may take a second on a loaded machine: wait for ten or more.
    int counted = 0;
    ASSERT_TRUE(wait_until([&] { return (counted = rec_length(*a_)) >= 10; }, 30000ms)) << a_->output();
    auto stop_asked = std::chrono::steady_clock::now();
    ASSERT_EQ(200, a_->send("/talk/rec/stop").code);
    ASSERT_TRUE(wait_until([&] { return a_->send("/talk/rec/length").code == 400; }, 3000ms));
    auto stopped = std::chrono::steady_clock::now();

    const std::string f = a_->var("rec/call.avi");
    EXPECT_EQ("pcm_s16le", media_probe::stream_field(f, "a", "codec_name")) << a_->output();
    // The file holds what was recorded. The count is whole seconds of the clock from the open,
    // so it runs up to a second ahead of the recording: counted seconds mean more than one
    // less since the open, all of which the stop writes (but for what the recorder says it
    // dropped). The requests themselves take a while on a loaded machine, so the audio is
    // also held against the span they bound.
    double seconds = media_probe::audio_seconds(f);
    double dropped = media_probe::dropped_seconds(a_->output());
    EXPECT_GT(seconds + dropped, counted - 1.0);
    EXPECT_GT(seconds + dropped, secs(stop_asked - started) - 0.5);
    EXPECT_LT(seconds, secs(stopped - asked) + 0.2);
    expect_both_directions(f);
    struct stat st {};
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_NE(0, access(a_->var("rec/early.avi").c_str(), F_OK));

    // The recording ends with the call's audio.
    ASSERT_EQ(200, a_->send("/talk/rec/start", "<params><url>/var/rec/second.avi</url></params>").code);
    ASSERT_TRUE(wait_until([&] { return access(a_->var("rec/second.avi").c_str(), F_OK) == 0; }, 3000ms));
    ASSERT_EQ(200, a_->send("/talk/stop").code);
    ASSERT_TRUE(wait_until([&] { return a_->send("/talk/rec/length").code == 400; }, 5000ms));
}

// A stop of the daemon (SIGTERM) in the middle of a recorded call: the file holds the call
// until then, closed whole.
TEST_F(MediaUnits, RecordingInProgressIsKeptWhenTheDaemonIsStopped) {
    talk();
    // The request takes a while on a loaded machine: the recording opens between these two.
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(200, a_->send("/talk/rec/start", "<params><url>/var/rec/stopped.avi</url></params>").code);
    auto started = std::chrono::steady_clock::now();
    int counted = 0;
    ASSERT_TRUE(wait_until([&] { return (counted = rec_length(*a_)) >= 4; }, 30000ms)) << a_->output();
    auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(255, a_->stop(SIGTERM));
    auto ended = std::chrono::steady_clock::now();

    const std::string f = a_->var("rec/stopped.avi");
    EXPECT_EQ("pcm_s16le", media_probe::stream_field(f, "a", "codec_name")) << a_->output();
    // The sample count comes from the index the close writes.
    double seconds = media_probe::audio_seconds(f);
    double dropped = media_probe::dropped_seconds(a_->output());
    EXPECT_GT(seconds + dropped, counted - 1.0) << a_->output();
    EXPECT_GT(seconds + dropped, secs(signalled - started) - 0.5);
    EXPECT_LT(seconds, secs(ended - asked) + 0.2);
    expect_both_directions(f);
}

// The LAN service gives up when the unit may join no multicast group, and with it the daemon;
// nothing runs on in a destroyed component (the sanitizers would say so), and the recording
// in progress is closed whole.
class MediaUnitsWithoutMulticast : public MediaUnits {
protected:
    void before_a_starts() override {
        std::string cmd = "ip netns exec " + a_ns_ + " sh -c 'echo 0 > /proc/sys/net/ipv4/igmp_max_memberships'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
};

TEST_F(MediaUnitsWithoutMulticast, DaemonEndedByTheLanServiceClosesItsRecording) {
    talk();
    ASSERT_EQ(200, a_->send("/talk/rec/start", "<params><url>/var/rec/lan.avi</url></params>").code);
    ASSERT_TRUE(wait_until([&] { return rec_length(*a_) >= 1; }, 10000ms)) << a_->output();
    // About 17 one-second attempts after its start.
    ASSERT_EQ(255, a_->wait(60000ms)) << a_->output();
    std::string out = a_->output();
    EXPECT_TRUE(has(out, "IP_ADD_MEMBERSHIP")) << out;
    EXPECT_FALSE(has(out, "Sanitizer")) << out;
    EXPECT_FALSE(has(out, "runtime error")) << out;
    const std::string f = a_->var("rec/lan.avi");
    EXPECT_EQ("pcm_s16le", media_probe::stream_field(f, "a", "codec_name"));
    EXPECT_GT(media_probe::audio_seconds(f), 1.0);
}

TEST_F(MediaUnits, PromptHeardAtTheFarEndOrOnTheSpeaker) {
    std::string far = sox_tone(*a_, "snd/far.wav", 400, 1.0);
    std::string near = sox_tone(*a_, "snd/near.wav", 1500, 1.0);
    // Without a call the prompt is ignored.
    ASSERT_EQ(200, a_->send("/talk/prompt", "<params><url>" + far + "</url><mode>0</mode></params>").code);
    talk();
    ASSERT_EQ(200, a_->send("/talk/prompt", "<params><url>" + far + "</url><mode>0</mode></params>").code);
    EXPECT_TRUE(wait_until([&] { return speaker_tone(*b_, 400, 0.5) > -25; }, 5000ms)) << "B hears A's prompt";
    EXPECT_LT(speaker_tone(*a_, 400, 2.0), -50) << "A's own speaker does not";
    // A prompt in progress is not replaced: wait for its end.
    ASSERT_TRUE(wait_until([&] { return speaker_tone(*b_, 400, 0.3) < -50; }, 5000ms));
    ASSERT_EQ(200, a_->send("/talk/prompt", "<params><url>" + near + "</url><mode>1</mode></params>").code);
    EXPECT_TRUE(wait_until([&] { return speaker_tone(*a_, 1500, 0.5) > -25; }, 5000ms)) << "A's speaker plays it";
    EXPECT_LT(speaker_tone(*b_, 1500, 4.0), -50) << "B does not hear it";
    // Refused sources never play.
    for (const char* bad : {"http://10.78.0.3:8080/p.wav", "/var/snd/../snd/far.wav"}) {
        ASSERT_EQ(200, a_->send("/talk/prompt", std::string("<params><url>") + bad + "</url><mode>0</mode></params>").code);
        EXPECT_TRUE(wait_until([&] { return has(a_->output(), std::string("AudioPrompt::start refused path '") + bad); },
                               2000ms));
    }
}

// An uploaded WAV whose MPEG audio frames disagree with its header (the input that crashed the
// decoder) as a prompt during a call: the unit keeps the call and the next prompt is heard.
TEST_F(MediaUnits, PromptWhoseFramesDisagreeWithItsHeaderEndsAndTheNextIsHeard) {
    mkdir((a_->root() + "/var/snd").c_str(), 0755);
    ASSERT_EQ(0, system(("cp " ORVIK_TEST_DATA_DIR "/crafted-two-fmt.wav " + a_->var("snd/crafted.wav")).c_str()));
    std::string next = sox_tone(*a_, "snd/next.wav", 400, 1.0);
    talk();
    ASSERT_EQ(200, a_->send("/talk/prompt", "<params><url>/var/snd/crafted.wav</url><mode>0</mode></params>").code);
    // Asked again until the crafted prompt has ended and this one starts.
    EXPECT_TRUE(wait_until(
        [&] {
            a_->send("/talk/prompt", "<params><url>" + next + "</url><mode>0</mode></params>");
            return speaker_tone(*b_, 400, 0.5) > -25;
        },
        10000ms))
        << a_->output();
    EXPECT_TRUE(a_->running()) << a_->output();
    EXPECT_TRUE(has(a_->send("/talk/active").body, "<data>1</data>")) << a_->output();
}

// Prompts that are not playable files, during a call: a FIFO (whose open would wait for a
// writer), a WAV whose tag chunk claims 2 GB and a link to an endless device. Each is refused,
// the next prompt is heard, and after the hang-up the next call's audio comes up.
TEST_F(MediaUnits, UnplayablePromptsAreRefusedAndTheNextCallComesUp) {
    mkdir((a_->root() + "/var/snd").c_str(), 0755);
    ASSERT_EQ(0, mkfifo(a_->var("snd/fifo.wav").c_str(), 0644));
    ASSERT_EQ(0, system(("cp " ORVIK_TEST_DATA_DIR "/list-claims-2g.wav " + a_->var("snd/list.wav")).c_str()));
    ASSERT_EQ(0, symlink("/dev/zero", a_->var("snd/zero.s16le").c_str()));
    std::string next = sox_tone(*a_, "snd/next.wav", 400, 1.0);
    talk();
    for (const char* bad : {"/var/snd/fifo.wav", "/var/snd/list.wav", "/var/snd/zero.s16le"}) {
        ASSERT_EQ(200, a_->send("/talk/prompt", std::string("<params><url>") + bad + "</url><mode>0</mode></params>").code);
        EXPECT_TRUE(wait_until(
            [&] { return has(a_->output(), std::string("AudioPrompt::open av_open_input_file ") + bad + " error"); },
            5000ms))
            << bad;
        // Heard in what B plays from now on: the last prompt's tail would pass for it, and the
        // next request would come while this prompt still plays.
        const size_t asked = speaker_samples(*b_);
        ASSERT_EQ(200, a_->send("/talk/prompt", "<params><url>" + next + "</url><mode>0</mode></params>").code);
        EXPECT_TRUE(wait_until([&] { return speaker_tone(*b_, 400, 0.5, asked) > -25; }, 5000ms)) << "after " << bad;
        ASSERT_TRUE(wait_until([&] { return speaker_tone(*b_, 400, 0.3) < -50; }, 5000ms));
    }
    EXPECT_FALSE(has(a_->output(), "AudioPrompt::start ignored")) << a_->output();
    ASSERT_EQ(200, a_->send("/talk/stop").code);
    ASSERT_EQ(1u, b_->wait_for_ui("/ui/talk/stop", 5000ms).size()) << b_->output();
    for (Unit* u : {a_.get(), b_.get()})
        ASSERT_TRUE(wait_until([u] { return has(u->send("/talk/audio/active").body, "<data>0</data>"); }, 5000ms));
    // The next call, its audio up at both ends.
    ASSERT_EQ(200, a_->send("/talk/sip/call", "<params><url>sip:1011111@10.78.0.3</url></params>").code);
    ASSERT_EQ(2u, b_->wait_for_ui("/ui/talk/start", 5000ms, 2).size()) << b_->output();
    ASSERT_EQ(200, b_->send("/talk/start").code);
    for (Unit* u : {a_.get(), b_.get()})
        EXPECT_TRUE(wait_until([u] { return has(u->send("/talk/audio/active").body, "<data>1</data>"); }, 5000ms))
            << u->output();
    EXPECT_TRUE(a_->running()) << a_->output();
}

TEST_F(MediaUnits, PlayerPlaysOutsideACallAndNeverDuringOne) {
    EXPECT_EQ(400, a_->send("/talk/player/query").code);
    // Long enough that a poll on a loaded machine sees it playing.
    const std::string file = sox_music(*a_, "snd/music.wav", 4);
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(200, a_->send("/talk/player/start", "<params><url>" + file + "</url></params>").code);
    ASSERT_TRUE(wait_until([&] { return a_->send("/talk/player/query").code == 200; }, 3000ms)) << a_->output();
    ASSERT_TRUE(wait_until([&] { return a_->send("/talk/player/query").code == 400; }, 10000ms));
    // It played for its length, at its rate and in both channels.
    EXPECT_GT(secs(std::chrono::steady_clock::now() - asked), 3.9);
    int rate = 0, channels = 0;
    ASSERT_TRUE(audio_signal::wav_format(a_->var("speaker.wav"), &rate, &channels));
    EXPECT_EQ(44100, rate);
    EXPECT_EQ(2, channels);
    std::vector<int16_t> played = audio_signal::read_wav(a_->var("speaker.wav"));
    EXPECT_NEAR(4.0, double(played.size()) / 2 / 44100, 0.05);
    // The default /sys/volume/music of 1 halves the amplitude: 6 dB below the file's -13.5 dBFS.
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<int16_t> one = audio_signal::channel(played, 2, ch);
        size_t n = std::min(one.size(), size_t(44100));
        EXPECT_NEAR(-19.5, audio_signal::tone_dbfs(one.data() + one.size() - n, n, 700, 44100), 1.5) << ch;
    }
    for (const char* bad : {"http://127.0.0.1:9/a.wav", "/var/snd/../../orvik/cfg/sys.xml"}) {
        ASSERT_EQ(200, a_->send("/talk/player/start", std::string("<params><url>") + bad + "</url></params>").code);
        EXPECT_EQ(400, a_->send("/talk/player/query").code) << bad;
    }
}

// A file on A's speaker, then a call: the call plays in its own format, 8000 Hz mono, with B's
// tone, whoever had the speaker before it; and no file plays while the call lasts.
struct PlayerCallCase {
    const char* name;
    const char* model;   // A's: "" an indoor unit, "975" a panel
    double seconds;      // of the music file: long enough that a loaded machine's queries see it play
    bool while_ringing;  // played to its end while A's call rings; else repeating from before the call
};
void PrintTo(const PlayerCallCase& c, std::ostream* os) { *os << c.name; }

class PlayerThenCall : public MediaUnits, public ::testing::WithParamInterface<PlayerCallCase> {
protected:
    void configure_a(UnitConfig& c) override { c.model = GetParam().model; }
};

TEST_P(PlayerThenCall, CallPlaysInItsOwnFormat) {
    const PlayerCallCase c = GetParam();
    const std::string file = sox_music(*a_, "snd/music.wav", c.seconds);
    const std::string spk = a_->var("speaker.wav");
    if (!c.while_ringing) {
        // A repeating play is stopped by the talk.
        ASSERT_EQ(200, a_->send("/talk/player/start", "<params><url>" + file + "</url><cycle>1</cycle></params>").code);
        ASSERT_TRUE(wait_until([&] { return a_->send("/talk/player/query").code == 200; }, 3000ms));
        ASSERT_NO_FATAL_FAILURE(talk());
    } else {
        // A panel's ringing call holds the speaker open in the talk's format (after a second).
        const char opened[] = "Audio Out: samplerate:8000";
        const size_t before = count(a_->output(), opened);
        ASSERT_NO_FATAL_FAILURE(call());
        ASSERT_TRUE(wait_until([&] { return count(a_->output(), opened) > before; }, 5000ms)) << a_->output();
        auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(200, a_->send("/talk/player/start", "<params><url>" + file + "</url></params>").code);
        ASSERT_TRUE(wait_until([&] { return a_->send("/talk/player/query").code == 200; }, 3000ms)) << a_->output();
        ASSERT_TRUE(wait_until([&] { return a_->send("/talk/player/query").code == 400; }, 15000ms));
        const double took = secs(std::chrono::steady_clock::now() - asked);
        // The file played in that format for its length (and two device frames of silence
        // before and one after) and at its pitch, not slowed down.
        EXPECT_EQ("8000", media_probe::stream_field(spk, "a", "sample_rate"));
        EXPECT_EQ("1", media_probe::stream_field(spk, "a", "channels"));
        const double wav_seconds = atof(media_probe::run("soxi -D '" + spk + "'").c_str());
        EXPECT_NEAR(c.seconds + 0.06, wav_seconds, 0.05) << "played for " << took << " s";
        RecordProperty("played_seconds", std::to_string(took));
        RecordProperty("speaker_seconds", std::to_string(wav_seconds));
        std::vector<int16_t> played = audio_signal::read_wav(spk);
        EXPECT_GT(audio_signal::tone_dbfs(played.data(), played.size(), 700), -25);
        ASSERT_NO_FATAL_FAILURE(answer());
    }
    ASSERT_TRUE(wait_until([&] { return a_->send("/talk/player/query").code == 400; }, 3000ms));
    int rate = 0, channels = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            return audio_signal::wav_format(spk, &rate, &channels) && rate == 8000 && channels == 1 &&
                   speaker_tone(*a_, 600, 0.5) > -30;
        },
        5000ms))
        << rate << " Hz, " << channels << " channels";
    RecordProperty("call_speaker", std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
    ASSERT_EQ(200, a_->send("/talk/player/start", "<params><url>" + file + "</url></params>").code);
    EXPECT_TRUE(wait_until([&] { return has(a_->output(), "MediaPlayer::open sys_ao open err (busy = 1)"); }, 3000ms));
    EXPECT_EQ(400, a_->send("/talk/player/query").code);
}

INSTANTIATE_TEST_SUITE_P(Units, PlayerThenCall,
                         ::testing::Values(PlayerCallCase{"IndoorRepeatingBeforeTheCall", "", 4, false},
                                           PlayerCallCase{"PanelWhileItRings", "975", 2, true}),
                         [](const ::testing::TestParamInfo<PlayerCallCase>& i) { return std::string(i.param.name); });

// The talk server's snapshot receiver, in a unit's network namespace: the bytes of each
// connection, once it has closed.
class UploadReceiver {
public:
    explicit UploadReceiver(const std::string& netns) {
        std::thread([&] {
            int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) listen_fd_ = listen_on(9800);
            if (ns >= 0) close(ns);
        }).join();
        if (listen_fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~UploadReceiver() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    bool ok() const { return listen_fd_ >= 0; }
    std::vector<std::string> uploads() {
        std::lock_guard<std::mutex> lock(m_);
        return uploads_;
    }

private:
    static int listen_on(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    void serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept(listen_fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string got;
            char buf[65536];
            for (;;) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 5000) <= 0) break;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, size_t(n));
            }
            close(c);
            std::lock_guard<std::mutex> lock(m_);
            uploads_.push_back(got);
        }
    }
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> uploads_;
    std::thread thread_;
};

// Files another process of a panel may put at the names it writes and reads: at the snapshot's
// names (/var/<time>.jpg, then copied to /var/vi_tmp.jpg and uploaded) and at or on the way of a
// recording target. Each case: what the unit says, that it lives, that the next snapshot or
// recording is made, and that nothing outside the media folders changes.
struct PlantedCase {
    const char* name;
    bool snapshot;     // else a recording in a call
    const char* said;  // a line of the daemon's log
};
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

const PlantedCase kPlanted[] = {
    {"SnapshotNamesLinkOut", true, "err: Too many levels of symbolic links !"},
    {"SnapshotNamesFifo", true, "err: Invalid argument !"},
    {"SnapshotSourceLinkToDevZero", true, ".jpg not read: Too many levels of symbolic links"},
    {"SnapshotUploadSparse50G", true, "is larger than 4194304 bytes: not sent"},
    {"SnapshotCopyLinkOut", true, "VideoEncoder::snapshot /var/vi_tmp.jpg not made: Too many levels of symbolic links"},
    {"RecordingHardLinkOut", false, "avMedia::start2 url_fopen error: /var/rec/hard.avi: Too many links"},
    {"RecordingFolderSwappedWithLinkOut", false, ""},
    {"RecordingLinkInsideIsWritten", false, ""},
};

class PlantedFiles : public MediaUnits, public ::testing::WithParamInterface<PlantedCase> {
protected:
    void configure_a(UnitConfig& c) override {
        c.model = "975";
        c.sys_xml = "<sys><talk><server>127.0.0.1</server></talk></sys>";
    }
    // Snapshot names for the next minute, as the encoder makes them.
    std::vector<std::string> snapshot_names() const {
        std::vector<std::string> names;
        const long now = long(time(nullptr));
        for (long t = now - 1; t < now + 60; ++t) names.push_back(a_->var(std::to_string(t) + ".jpg"));
        return names;
    }
    // Asks for snapshots (one in three seconds is taken) until done() holds.
    bool snapshot_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        auto asked = std::chrono::steady_clock::now() - 1h;
        return wait_until(
            [&] {
                if (done()) return true;
                if (std::chrono::steady_clock::now() - asked > 500ms) {
                    a_->send("/talk/vi/snapshot");
                    asked = std::chrono::steady_clock::now();
                }
                return false;
            },
            timeout);
    }
    // A recording of the call in progress: opened, a second long, closed.
    void record(const std::string& target) {
        ASSERT_EQ(200, a_->send("/talk/rec/start", "<params><url>" + target + "</url></params>").code);
        ASSERT_TRUE(wait_until([&] { return rec_length(*a_) >= 1; }, 10000ms)) << target << a_->output();
        ASSERT_EQ(200, a_->send("/talk/rec/stop").code);
        ASSERT_TRUE(wait_until([&] { return rec_length(*a_) < 0; }, 5000ms)) << target;
    }
};

bool is_jpeg_upload(const std::string& got) {
    return got.size() > 176 + 2 && uint8_t(got[176]) == 0xff && uint8_t(got[177]) == 0xd8;
}

// Every file under dir with its contents.
std::string listing(const std::string& dir) {
    return media_probe::run("cd '" + dir + "' && find . -type f -exec sha1sum {} + | sort");
}

TEST_P(PlantedFiles, RefusedAndTheNextIsMade) {
    const PlantedCase c = GetParam();
    const std::string kind = c.name;
    orvik::test::TempDir outside;
    ASSERT_TRUE(orvik::test::write_file(outside.file("victim"), "keep"));
    mkdir(outside.file("dir").c_str(), 0755);
    const std::string before = listing(outside.path());
    UploadReceiver server(a_ns_);
    ASSERT_TRUE(server.ok());
    mkdir(a_->var("rec").c_str(), 0755);
    mkdir(a_->var("keep").c_str(), 0755);

    if (c.snapshot) {
        const std::vector<std::string> names = snapshot_names();
        if (kind == "SnapshotUploadSparse50G") {
            int fd = open(a_->var("keep/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(0, ftruncate(fd, off_t(50LL << 30)));
            close(fd);
        }
        for (const std::string& n : names) {
            int made = 0;
            if (kind == "SnapshotNamesLinkOut") made = symlink(outside.file("victim").c_str(), n.c_str());
            if (kind == "SnapshotNamesFifo") made = mkfifo(n.c_str(), 0644);
            if (kind == "SnapshotSourceLinkToDevZero") made = symlink("/dev/zero", n.c_str());
            // A second name of a file inside, so the snapshot does not write over it: the copy
            // and the upload meet a regular file of 50 GB.
            if (kind == "SnapshotUploadSparse50G") made = link(a_->var("keep/sparse").c_str(), n.c_str());
            ASSERT_EQ(0, made) << n;
        }
        if (kind == "SnapshotCopyLinkOut") {
            ASSERT_EQ(0, symlink(outside.file("victim").c_str(), a_->var("vi_tmp.jpg").c_str()));
        }
        EXPECT_TRUE(snapshot_until([&] { return has(a_->output(), c.said); }, 30000ms)) << a_->output();
        // The snapshot's name goes to the upload in any case: it is met and deleted.
        if (kind != "SnapshotCopyLinkOut") {
            EXPECT_TRUE(wait_until([&] { return has(a_->output(), "OSG::upload /var/"); }, 10000ms)) << a_->output();
        } else {
            EXPECT_TRUE(wait_until([&] { return server.uploads().size() >= 1; }, 10000ms)) << "the snapshot itself";
        }
        EXPECT_TRUE(a_->running()) << a_->output();
        for (const std::string& n : names) unlink(n.c_str());
        unlink(a_->var("vi_tmp.jpg").c_str());
        unlink(a_->var("keep/sparse").c_str());
        // The next snapshot is told to the interface and uploaded whole.
        auto notices = [&] { return a_->wait_for_ui("/ui/r290/vi/snapshot", 0ms).size(); };
        auto jpegs = [&] {
            size_t n = 0;
            for (const std::string& got : server.uploads()) n += is_jpeg_upload(got);
            return n;
        };
        const size_t notices_before = notices(), jpegs_before = jpegs();
        EXPECT_TRUE(snapshot_until([&] { return notices() > notices_before && jpegs() > jpegs_before; }, 30000ms))
            << a_->output();
        EXPECT_TRUE(has(media_probe::run("ffprobe -v error -show_entries stream=codec_name -of default=nw=1 " +
                                         a_->var("vi_tmp.jpg")),
                        "codec_name=mjpeg"));
        struct stat st {};
        EXPECT_EQ(0, lstat(a_->var("vi_tmp.jpg").c_str(), &st));
        EXPECT_LT(st.st_size, off_t(1 << 20)) << "the copy is a snapshot's size";
    } else {
        ASSERT_NO_FATAL_FAILURE(talk());
        if (kind == "RecordingHardLinkOut") {
            ASSERT_EQ(0, link(outside.file("victim").c_str(), a_->var("rec/hard.avi").c_str()));
            ASSERT_EQ(200, a_->send("/talk/rec/start", "<params><url>/var/rec/hard.avi</url></params>").code);
            EXPECT_TRUE(wait_until([&] { return has(a_->output(), c.said); }, 5000ms)) << a_->output();
            EXPECT_TRUE(wait_until([&] { return rec_length(*a_) < 0; }, 5000ms));
        }
        if (kind == "RecordingLinkInsideIsWritten") {
            ASSERT_TRUE(orvik::test::write_file(a_->var("keep/in.avi"), "old"));
            ASSERT_EQ(0, symlink("/var/keep/in.avi", a_->var("rec/in.avi").c_str()));
            ASSERT_NO_FATAL_FAILURE(record("/var/rec/in.avi"));
            EXPECT_EQ("pcm_s16le", media_probe::stream_field(a_->var("keep/in.avi"), "a", "codec_name"));
            struct stat st {};
            EXPECT_TRUE(lstat(a_->var("rec/in.avi").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        }
        if (kind == "RecordingFolderSwappedWithLinkOut") {
            // /var/rec/d swapped with a link to the outside folder, over and over, while
            // recordings below it start and stop.
            ASSERT_EQ(0, mkdir(a_->var("rec/d").c_str(), 0755));
            ASSERT_EQ(0, symlink(outside.file("dir").c_str(), a_->var("rec/l").c_str()));
            std::atomic<bool> stop{false};
            std::thread swapper([&] {
                const std::string d = a_->var("rec/d"), l = a_->var("rec/l");
                while (!stop) renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE);
            });
            int made = 0, refused = 0;
            // Each opens after a second's wait for the call's video; the many tries of the swap
            // are the recorder's own test.
            const std::string opened = "to '/var/rec/d/s.avi'", failed = "url_fopen error: /var/rec/d/s.avi";
            for (int i = 0; i < 24; ++i) {
                const size_t opens = count(a_->output(), opened), errors = count(a_->output(), failed);
                ASSERT_EQ(200, a_->send("/talk/rec/start", "<params><url>/var/rec/d/s.avi</url></params>").code);
                ASSERT_TRUE(wait_until(
                    [&] {
                        const std::string out = a_->output();
                        return count(out, opened) > opens || count(out, failed) > errors;
                    },
                    10000ms))
                    << a_->output();
                count(a_->output(), opened) > opens ? ++made : ++refused;
                a_->send("/talk/rec/stop");
                ASSERT_TRUE(wait_until([&] { return rec_length(*a_) < 0; }, 5000ms));
            }
            stop = true;
            swapper.join();
            RecordProperty("made", made);
            RecordProperty("refused", refused);
            unlink(a_->var("rec/l").c_str());
        }
        EXPECT_TRUE(a_->running()) << a_->output();
        ASSERT_NO_FATAL_FAILURE(record("/var/rec/next.avi"));
        EXPECT_EQ("pcm_s16le", media_probe::stream_field(a_->var("rec/next.avi"), "a", "codec_name"));
    }
    EXPECT_EQ(before, listing(outside.path())) << "outside the media folders";
    EXPECT_EQ("keep", orvik::test::read_file(outside.file("victim")));
}

INSTANTIATE_TEST_SUITE_P(Units, PlantedFiles, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<PlantedCase>& i) { return std::string(i.param.name); });

}  // namespace
