// Whole units on one virtual LAN: a call recorded to AVI (measured by ffprobe and sox),
// prompts heard at either end, files played outside a call, and refused paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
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

}  // namespace
