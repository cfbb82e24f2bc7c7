// Prompts, the call recorder and the media player on files that real tools make and read:
// sox writes the played files, ffprobe and sox measure the recordings and the speaker.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ThreadNames.h"
#include "base/ring_buffer.h"
#include "media/files/AudioPrompt.h"
#include "media/files/MediaPlayer.h"
#include "media/files/RecordMixer.h"
#include "media/files/avMedia.h"
#include "media/audio/ing_ao.h"
#include "media/files/media_file.h"
#include "media/files/media_path.h"
#include "tests/harness/TestSupport.h"
#include "tests/media/AudioSignal.h"
#include "tests/media/MediaProbe.h"

using namespace std::chrono_literals;
using orvik::test::wait_until;

namespace {

// The device's /var and /orvik are this test's own directories.
class PrivateMounts : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(orvik::test::enter_private_mounts(var_.path(), orvik_.path()));
    }
    orvik::test::TempDir var_, orvik_;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

int sh(const std::string& cmd) { return system(cmd.c_str()); }

// A 16-bit 8000 Hz mono tone file made by sox, in any of its output types.
std::string sox_tone(const std::string& name, int hz, double seconds, const std::string& type = "",
                     double vol = 0.3) {
    std::string path = "/var/snd/" + name;
    mkdir("/var/snd", 0755);
    std::string t = type.empty() ? "" : " " + type;
    sh("sox -n -r 8000 -c 1" + t + " '" + path + "' synth " + std::to_string(seconds) + " sine " + std::to_string(hz) +
       " vol " + std::to_string(vol));
    return path;
}

// Files whose frames disagree with their header: a WAV header (format tag: MPEG audio) that
// states one channel count and rate, over MPEG audio layer 2 frames that ffmpeg made of a
// 500 Hz tone in parts of other channel counts and rates. `seconds`: how long they play (0:
// too little to measure); the crafted one is the input that crashed the decoder.
struct MixedFile {
    const char* name;
    int channels, rate;  // what the header says
    std::vector<std::pair<int, int>> parts;  // channels and rate of 0.3 s of frames each
    double seconds;
};
const std::vector<MixedFile>& mixed_files() {
    static const std::vector<MixedFile> files = {
        {"stereo_then_mono.wav", 2, 44100, {{2, 44100}, {1, 44100}}, 0.6},
        {"mono_then_stereo.wav", 1, 44100, {{1, 44100}, {2, 44100}}, 0.6},
        {"rate_halved.wav", 1, 44100, {{1, 44100}, {1, 22050}}, 0.6},
        {"rate_and_channels.wav", 2, 48000, {{2, 48000}, {1, 32000}, {2, 16000}}, 0.9},
        {"crafted-two-fmt.wav", 0, 0, {}, 0},
    };
    return files;
}

std::string make_mixed_file(const MixedFile& m) {
    mkdir("/var/snd", 0755);
    std::string path = std::string("/var/snd/") + m.name;
    if (m.parts.empty()) {
        sh(std::string("cp " ORVIK_TEST_DATA_DIR "/") + m.name + " " + path);
        return path;
    }
    std::string data;
    for (const auto& [channels, rate] : m.parts) {
        EXPECT_EQ(0, sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=f=500:d=0.3 -ac " +
                        std::to_string(channels) + " -ar " + std::to_string(rate) + " -c:a mp2 -f mp2 /var/snd/part.mp2"));
        data += orvik::test::read_file("/var/snd/part.mp2");
    }
    std::string wav = "RIFF0000WAVEfmt ";
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) wav += char(v >> (8 * i));
    };
    put(16, 4);
    put(0x50, 2);  // MPEG audio
    put(uint32_t(m.channels), 2);
    put(uint32_t(m.rate), 4);
    put(uint32_t(m.rate * m.channels * 2), 4);
    put(1, 2);
    put(0, 2);
    wav += "data";
    put(uint32_t(data.size()), 4);
    wav += data;
    const uint32_t riff = uint32_t(wav.size() - 8);
    for (int i = 0; i < 4; ++i) wav[4 + i] = char(riff >> (8 * i));
    EXPECT_TRUE(orvik::test::write_file(path, wav)) << path;
    return path;
}

TEST(MediaPath, OnlyPlainPathsInsideTheMediaFolders) {
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {
        {"/var/rec/call.avi", true},
        {"/orvik/res/ring.wav", true},
        {"/mnt/sdcard/a..b.wav", true},
        {"/var/../etc/shadow", false},
        {"/var/rec/..", false},
        {"/var/./../../x.wav", false},
        {"http://10.0.0.1/a.wav", false},
        {"file:///var/a.wav", false},
        {"rec/call.avi", false},
        {"/etc/passwd", false},
        {"/variable/a.wav", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.ok, media_path_allowed(c.path)) << (c.path ? c.path : "null");
    std::string longest = "/var/" + std::string(122, 'a');
    EXPECT_TRUE(media_path_allowed(longest.c_str()));
    EXPECT_FALSE(media_path_allowed((longest + "a").c_str())) << "more than 127 characters";
}

TEST(RecordMixerTest, SumSaturatesBothWays) {
    struct Case {
        int16_t far, near, out;
    } cases[] = {{30000, 10000, 32767}, {-30000, -10000, -32768}, {1000, -250, 750}};
    for (const Case& c : cases) {
        RecordMixer m;
        std::vector<int16_t> far(320, c.far), near(320, c.near), out(320, 0);
        ASSERT_EQ(640, m.push_far(far.data(), 640));
        ASSERT_EQ(640, m.push_near(near.data(), 640));
        ASSERT_EQ(640, m.mix(out.data(), 640));
        EXPECT_EQ(c.out, out[0]);
        EXPECT_EQ(c.out, out[319]);
    }
}

TEST(RecordMixerTest, ShortSideTakesNothing) {
    RecordMixer m;
    std::vector<int16_t> pcm(320, 7), out(320, 0);
    m.push_far(pcm.data(), 640);
    m.push_near(pcm.data(), 600);
    EXPECT_EQ(0, m.mix(out.data(), 640));
    EXPECT_EQ(640, m.m_far.used);
    EXPECT_EQ(600, m.m_near.used);
    EXPECT_EQ(0, m.mix(out.data(), 4096)) << "more than 2048 bytes at once";
}

// A full queue drops the whole block and counts it; the rest left at the end is mixed with
// silence on the side that holds less.
TEST(RecordMixerTest, DropsAreCountedAndTheRestIsMixedWithSilence) {
    RecordMixer m;
    std::vector<int16_t> pcm(160, 100), out(1024, -1);
    int pushed = 0;
    while (m.push_far(pcm.data(), 320) == 320) ++pushed;
    EXPECT_EQ(RecordMixer::kQueueBytes / 320, pushed);
    EXPECT_EQ(0, m.push_far(pcm.data(), 320));
    EXPECT_EQ(640, m.take_dropped()) << "the failed push of the loop and the one after";
    EXPECT_EQ(0, m.take_dropped());
    m.clear();
    m.push_far(pcm.data(), 320);
    m.push_near(pcm.data(), 200);
    ASSERT_EQ(0, m.mix(out.data(), 320));
    ASSERT_EQ(320, m.mix_rest(out.data(), 640));
    EXPECT_EQ(200, out[0]);
    EXPECT_EQ(200, out[99]);
    EXPECT_EQ(100, out[100]) << "past the near end's samples: far alone";
    EXPECT_EQ(100, out[159]);
    EXPECT_EQ(0, m.mix_rest(out.data(), 640));
}

// Pumps the prompt as the media threads do and collects what the audio thread would mix.
std::vector<int16_t> play_prompt(AudioPrompt& p, int max_frames = 1000) {
    std::vector<int16_t> got;
    for (int i = 0; i < max_frames && (p.active() || p.m_pcm.used >= 320); ++i) {
        while (p.process() == 1) {
        }
        int16_t frame[160] = {0};
        p.mix(frame, 320);
        got.insert(got.end(), frame, frame + 160);
    }
    return got;
}

TEST(AudioPromptTest, WavAndRawFilesDecodeToTheirTone) {
    struct Case {
        std::string name, type;
    } cases[] = {{"p.wav", ""}, {"p.alaw", "-t al"}, {"p.s16le", "-t s16 -e signed -b 16"}, {"p.mulaw", "-t ul"}};
    for (const Case& c : cases) {
        std::string path = sox_tone(c.name, 400, 1.0, c.type);
        AudioPrompt p;
        p.start(path.c_str());
        ASSERT_TRUE(p.active()) << c.name;
        std::vector<int16_t> got = play_prompt(p);
        EXPECT_FALSE(p.active()) << c.name;
        // One second at 8000 Hz; the tail short of a frame is not mixed.
        EXPECT_NEAR(8000.0, double(got.size()), 160.0) << c.name;
        EXPECT_NEAR(-13.5, audio_signal::tone_dbfs(got.data(), got.size(), 400), 1.0) << c.name;
    }
}

TEST(AudioPromptTest, SecondStartWhilePlayingIsIgnored) {
    std::string a = sox_tone("a.wav", 400, 0.5), b = sox_tone("b.wav", 1200, 0.5);
    AudioPrompt p;
    p.start(a.c_str());
    p.process();
    testing::internal::CaptureStderr();
    p.start(b.c_str());
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, told.find("AudioPrompt::start ignored '" + b + "': '" + a + "' is in progress")) << told;
    std::vector<int16_t> got = play_prompt(p);
    EXPECT_GT(audio_signal::tone_dbfs(got.data(), got.size(), 400), -15);
    EXPECT_LT(audio_signal::tone_dbfs(got.data(), got.size(), 1200), -40);
}

TEST(AudioPromptTest, UnplayableRequestsAreDroppedAtTheFirstPump) {
    std::string wav = sox_tone("c.wav", 400, 0.2);
    sh("cp " + wav + " /var/snd/noext && cp " + wav + " /var/snd/c.mp3 && echo junk > /var/snd/junk.wav");
    // An A-law WAV header that claims about 1.8 GHz: its converter would never finish setting up.
    const char absurd[] = "RIFF\xc2\x01\0\0WAVEfmt \x12\0\0\0\x06\0\x01\0\x40\x1f\0metadata\0\0\0"
                          "fact\x04\0\0\0\x90\x01\0\0data\x90\xd5YM>\x0e\xd5\x8e\xd5\xbfop\x0f";
    FILE* f = fopen("/var/snd/absurd.wav", "wb");
    ASSERT_NE(nullptr, f);
    fwrite(absurd, 1, sizeof absurd - 1, f);
    fclose(f);
    for (const char* path :
         {"/var/snd/noext", "/var/snd/c.mp3", "/var/snd/junk.wav", "/var/snd/missing.wav", "/var/snd/absurd.wav"}) {
        AudioPrompt p;
        p.start(path);
        ASSERT_TRUE(p.active()) << path;
        EXPECT_EQ(0, p.process());
        EXPECT_FALSE(p.active()) << path;
    }
    for (const char* path : {"/var/snd/../snd/c.wav", "http://127.0.0.1:1/c.wav", "/tmp/c.wav"}) {
        AudioPrompt p;
        p.start(path);
        EXPECT_FALSE(p.active()) << path;
    }
}

// Each frame is converted from its own format, at the right speed, and the prompt ends; the
// next one plays as usual.
TEST(AudioPromptTest, FramesUnlikeTheirHeaderPlayAtTheirSpeedAndTheNextPromptPlays) {
    const std::string normal = sox_tone("after.wav", 1000, 0.5);
    for (const MixedFile& m : mixed_files()) {
        const std::string path = make_mixed_file(m);
        AudioPrompt p;
        p.start(path.c_str());
        ASSERT_TRUE(p.active()) << m.name;
        std::vector<int16_t> got = play_prompt(p);
        EXPECT_FALSE(p.active()) << m.name;
        if (m.seconds > 0) {
            // Each part ends padded to a whole frame of 1152 samples.
            double padded = 0;
            for (const auto& part : m.parts) padded += 1152.0 * 8000 / part.second;
            EXPECT_GE(double(got.size()), 8000 * m.seconds - 160) << m.name;
            EXPECT_LE(double(got.size()), 8000 * m.seconds + padded + 160) << m.name;
            // The parts join with a jump of phase: their pitch is read over 50 ms at a time.
            std::vector<double> hz;
            for (size_t at = 0; at + 400 <= got.size(); at += 400)
                hz.push_back(audio_signal::zero_cross_hz(got.data() + at, 400));
            std::nth_element(hz.begin(), hz.begin() + hz.size() / 2, hz.end());
            EXPECT_NEAR(500, hz[hz.size() / 2], 25) << m.name << ": each part keeps its pitch";
        }
        p.start(normal.c_str());
        got = play_prompt(p);
        EXPECT_NEAR(4000.0, double(got.size()), 160.0) << m.name;
        EXPECT_NEAR(-13.5, audio_signal::tone_dbfs(got.data(), got.size(), 1000), 1.0) << m.name;
    }
}

TEST(AudioPromptTest, MixSaturatesAndWaitsForAWholeFrame) {
    AudioPrompt p;
    std::vector<int16_t> loud(160, 30000);
    p.m_pcm.write(loud.data(), 300);
    int16_t frame[160];
    std::fill(frame, frame + 160, int16_t(10000));
    p.mix(frame, 320);
    EXPECT_EQ(10000, frame[0]) << "less than a frame waits";
    p.m_pcm.write(loud.data(), 320);
    p.mix(frame, 320);
    EXPECT_EQ(32767, frame[0]);
}

// Video as a sink would report it, for the recorder's video paths.
class FakeVideo : public avMediaLinks {
public:
    bool video_possible() override { return true; }
    bool video_decoded() override { return decoded; }
    bool video_format(int* c, int* w, int* h) override {
        *c = codec;
        *w = 320;
        *h = 240;
        return true;
    }
    int video_parameter_sets(uint8_t* buf, int size) override {
        static const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
        memcpy(buf, sps, sizeof sps);
        return sizeof sps;
    }
    std::atomic<bool> decoded{true};
    int codec = 28;  // H.264
};

// Threads of this process whose system name is comm (cut to 15 characters).
int threads_named(const std::string& comm) {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (orvik::test::read_file(std::string("/proc/self/task/") + e->d_name + "/comm") == comm + "\n") ++n;
    }
    closedir(d);
    return n;
}

// Feeds the mixer as the audio thread would, as fast as the recorder drains it.
void feed_call_audio(RecordMixer& m, double seconds) {
    auto near = audio_signal::tone(1000, -12, 160), far = audio_signal::tone(600, -12, 160);
    int frames = int(seconds * 50);
    for (int i = 0; i < frames; ++i) {
        // Only into room, as a failed push counts as audio dropped.
        while (m.m_near.size - m.m_near.queued() < 320 || m.m_far.size - m.m_far.queued() < 320) usleep(1000);
        m.push_near(near.data(), 320);
        m.push_far(far.data(), 320);
    }
    ASSERT_TRUE(wait_until([&] { return m.m_near.queued() < 640 && m.m_far.queued() < 640; }, 5000ms));
}

TEST(AvMediaTest, AviWithoutVideoCarriesBothDirectionsOfTheCall) {
    RecordMixer mixer;
    avMedia rec(mixer, g_thread_names);
    rec.start_thread();
    ASSERT_EQ(0, rec.start("/var/rec/call.avi"));
    EXPECT_EQ(1, rec.active());
    ASSERT_TRUE(wait_until([&] { return rec.opened(); }, 2000ms)) << "opens without waiting for video";
    ASSERT_EQ(-1, rec.start("/var/rec/other.avi"));
    feed_call_audio(mixer, 10.0);
    EXPECT_EQ(-1, rec.push_video(reinterpret_cast<const uint8_t*>("\0\0\0\1e"), 5, 1)) << "no video stream";
    rec.stop();
    ASSERT_TRUE(wait_until([&] { return rec.active() == 0; }, 3000ms));

    const std::string f = "/var/rec/call.avi";
    EXPECT_EQ("pcm_s16le", media_probe::stream_field(f, "a", "codec_name"));
    EXPECT_EQ("8000", media_probe::stream_field(f, "a", "sample_rate"));
    EXPECT_EQ("", media_probe::stream_field(f, "v", "codec_name"));
    EXPECT_NEAR(10.0, media_probe::audio_seconds(f), 0.1);
    double near = media_probe::band_rms(f, 950, 1050), far = media_probe::band_rms(f, 550, 650);
    double none = media_probe::band_rms(f, 2000, 2200);
    EXPECT_GT(near, 0.1);
    EXPECT_GT(far, 0.1);
    EXPECT_LT(none, 0.01);
    struct stat st {};
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

// A stop right after the talk's last frame: every sample handed over is in the file, also the
// near end's last frame whose far frame never came.
TEST(AvMediaTest, StopKeepsEverySampleTheTalkHandedOver) {
    RecordMixer mixer;
    avMedia rec(mixer, g_thread_names);
    rec.start_thread();
    ASSERT_EQ(0, rec.start("/var/rec/every.avi"));
    ASSERT_TRUE(wait_until([&] { return rec.opened(); }, 2000ms));
    auto near = audio_signal::tone(1000, -12, 160);
    for (int i = 0; i < 250; ++i) {
        while (mixer.m_near.size - mixer.m_near.queued() < 640 || mixer.m_far.size - mixer.m_far.queued() < 320)
            usleep(1000);
        mixer.push_near(near.data(), 320);
        mixer.push_far(near.data(), 320);
    }
    ASSERT_EQ(320, mixer.push_near(near.data(), 320));
    testing::internal::CaptureStderr();
    rec.stop();
    ASSERT_TRUE(wait_until([&] { return rec.active() == 0; }, 3000ms));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("dropped"), std::string::npos) << said;
    EXPECT_EQ("40160", media_probe::stream_field("/var/rec/every.avi", "a", "nb_frames"));
}

// Audio that did not fit the mixer while the recorder was behind is reported when it closes.
TEST(AvMediaTest, AudioDroppedByAFullMixerIsReported) {
    RecordMixer mixer;
    avMedia rec(mixer, g_thread_names);
    rec.start_thread();
    ASSERT_EQ(0, rec.start("/var/rec/dropped.avi"));
    ASSERT_TRUE(wait_until([&] { return rec.opened(); }, 2000ms));
    // The near end stays silent, so the recorder takes nothing: the far queue fills.
    std::vector<int16_t> far(160, 1000);
    const int fit = RecordMixer::kQueueBytes / 320;
    for (int i = 0; i < fit + 15; ++i) mixer.push_far(far.data(), 320);
    testing::internal::CaptureStderr();
    rec.stop();
    ASSERT_TRUE(wait_until([&] { return rec.active() == 0; }, 3000ms));
    std::string said = testing::internal::GetCapturedStderr();
    // 15 frames of 20 ms did not fit; what did is written, with silence for the near end.
    EXPECT_NE(said.find("avMedia::close 300 ms of talk audio dropped!\n"), std::string::npos) << said;
    EXPECT_EQ(std::to_string(fit * 160), media_probe::stream_field("/var/rec/dropped.avi", "a", "nb_frames"));
}

// The daemon's end: what was given is written and the file closed, so it plays whole.
TEST(AvMediaTest, FinishClosesTheRecordingBeforeTheProcessEnds) {
    {
        RecordMixer mixer;
        avMedia idle(mixer, g_thread_names);
        EXPECT_TRUE(idle.finish(100)) << "no thread, nothing to close";
    }
    RecordMixer mixer;
    avMedia rec(mixer, g_thread_names);
    rec.start_thread();
    ASSERT_EQ(0, rec.start("/var/rec/end.avi"));
    ASSERT_TRUE(wait_until([&] { return rec.opened(); }, 2000ms));
    feed_call_audio(mixer, 2.0);
    ASSERT_TRUE(rec.finish(2000));
    EXPECT_EQ(nullptr, rec.m_ctx);
    EXPECT_EQ("16000", media_probe::stream_field("/var/rec/end.avi", "a", "nb_frames"));
    // Its thread has ended: nothing writes any more.
    EXPECT_TRUE(wait_until([] { return threads_named("orvik_media_thr") == 0; }, 3000ms));
}

TEST(AvMediaTest, UnknownOrAudiolessContainersFailAndLeaveTheRecorderIdle) {
    for (const char* path : {"/var/rec/call.xyz", "/var/rec/call.mjpeg", "/var/rec/call.mp4"}) {
        RecordMixer mixer;
        avMedia rec(mixer, g_thread_names);
        rec.start_thread();
        ASSERT_EQ(0, rec.start(path)) << path;
        ASSERT_TRUE(wait_until([&] { return rec.active() == 0; }, 3000ms)) << path;
        EXPECT_EQ(nullptr, rec.m_ctx);
    }
    RecordMixer mixer;
    avMedia rec(mixer, g_thread_names);
    for (const char* path : {"/var/../tmp/x.avi", "http://127.0.0.1/x.avi", "/tmp/x.avi"})
        EXPECT_EQ(-1, rec.start(path)) << path;
    EXPECT_EQ(0, rec.active());
}

TEST(AvMediaTest, VideoStartsAtTheFirstIdrAndKeepsThirtyFramesPerSecond) {
    FakeVideo video;
    RecordMixer mixer;
    avMedia rec(mixer, g_thread_names);
    rec.set_links(&video);
    rec.start_thread();
    ASSERT_EQ(0, rec.start("/var/rec/video.avi"));
    ASSERT_TRUE(wait_until([&] { return rec.opened(); }, 2000ms));
    EXPECT_EQ(1, rec.m_has_video.load());
    // Before the first IDR: audio is dropped and the timeline has not started.
    feed_call_audio(mixer, 0.5);
    EXPECT_EQ(0, rec.length());
    EXPECT_EQ(0, rec.m_audio_ms.load());
    const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    ASSERT_EQ(0, rec.push_video(idr, sizeof idr, 1));
    ASSERT_TRUE(wait_until([&] { return rec.m_video_state == 1; }, 2000ms));
    feed_call_audio(mixer, 2.0);
    // The audio came faster than real time; idle passes fill the video count up to it.
    EXPECT_TRUE(wait_until([&] { return rec.m_frames >= 60; }, 5000ms)) << rec.m_frames.load();
    rec.stop();
    ASSERT_TRUE(wait_until([&] { return rec.active() == 0; }, 3000ms));
    const std::string f = "/var/rec/video.avi";
    EXPECT_EQ("h264", media_probe::stream_field(f, "v", "codec_name"));
    EXPECT_EQ("320", media_probe::stream_field(f, "v", "width"));
    EXPECT_NEAR(2.0, media_probe::audio_seconds(f), 0.1);
    // Empty packets keep the video count at 30 per second of audio.
    EXPECT_NEAR(61, atoi(media_probe::stream_field(f, "v", "nb_frames").c_str()), 2);
}

TEST(AvMediaTest, TimelineStartsAtTheIdrOfEachCodec) {
    struct Case {
        int codec;
        uint8_t param_set, idr;
    } cases[] = {
        {28, 0x67, 0x65},   // H.264: SPS, then an IDR slice (type 5)
        {147, 0x40, 0x26},  // H.265: VPS (type 32), then IDR_W_RADL (type 19)
    };
    for (const Case& c : cases) {
        FakeVideo video;
        video.codec = c.codec;
        RecordMixer mixer;
        avMedia rec(mixer, g_thread_names);
        rec.set_links(&video);
        rec.start_thread();
        ASSERT_EQ(0, rec.start("/var/rec/idr.avi"));
        ASSERT_TRUE(wait_until([&] { return rec.opened(); }, 2000ms)) << c.codec;
        const uint8_t ps[] = {0, 0, 0, 1, c.param_set, 1, 2, 3};
        const uint8_t idr[] = {0, 0, 0, 1, c.idr, 1, 2, 3};
        ASSERT_EQ(0, rec.push_video(ps, sizeof ps, 1));
        ASSERT_TRUE(wait_until([&] { return rec.m_vidx.queued() == 0; }, 2000ms));
        EXPECT_EQ(0, rec.m_video_state.load()) << c.codec;
        ASSERT_EQ(0, rec.push_video(idr, sizeof idr, 1));
        EXPECT_TRUE(wait_until([&] { return rec.m_video_state == 1; }, 2000ms)) << c.codec;
        rec.stop();
        ASSERT_TRUE(wait_until([&] { return rec.active() == 0; }, 3000ms));
    }
}

TEST(AvMediaTest, VideoQueuesTakeAFrameWhollyOrNotAtAll) {
    RecordMixer mixer;
    avMedia rec(mixer, g_thread_names);
    rec.m_has_video = 1;  // as while a recording with video is open
    std::vector<uint8_t> frame(100000, 0x11);
    int queued = 0;
    while (rec.push_video(frame.data(), int(frame.size()), 0) == 0) ++queued;
    EXPECT_EQ(10, queued) << "1 MiB holds ten";
    EXPECT_EQ(queued * 8, rec.m_vidx.used);
    EXPECT_EQ(queued * 100000, rec.m_vdata.used);
    // The index fills first with small frames: the data must not be queued without its record.
    avMedia small(mixer, g_thread_names);
    small.m_has_video = 1;
    int n = 0;
    while (small.push_video(frame.data(), 16, 0) == 0) ++n;
    EXPECT_EQ(avMedia::kIndexBytes / 8, n);
    EXPECT_EQ(n * 16, small.m_vdata.used);
}

// The speaker stand-in writes what it plays to a WAV file.
class PlayerTest : public ::testing::Test {
protected:
    struct Links : MediaPlayerLinks {
        bool talk_active() override {
            ++asked;
            while (hold) usleep(1000);
            return busy;
        }
        int music_shift() override { return shift; }
        std::atomic<int> asked{0};
        bool busy = false;
        int shift = 0;
        std::atomic<bool> hold{false};
    };
    void SetUp() override {
        spk_ = "/var/spk" + std::to_string(n_++) + ".wav";
        setenv("ORVIK_AUDIO_SPK", ("wav:" + spk_).c_str(), 1);
    }
    std::vector<int16_t> speaker() { return audio_signal::read_wav(spk_); }
    static int n_;
    std::string spk_;
};
int PlayerTest::n_ = 0;

// The speaker plays each file at the file's own rate and channel count; only the sample
// format is converted. A speaker the talk holds open (a panel's ringing call) keeps its format:
// the file is converted to it.
TEST_F(PlayerTest, FilesPlayAtTheirDurationFormatAndLevel) {
    struct Case {
        std::string name, type;
        int shift;
        double dbfs;
        int rate, channels;
        int held_rate;  // the talk holds the speaker open at this rate, mono (0: nobody does)
    } cases[] = {
        {"m.wav", "", 0, -13.5, 8000, 1, 0},
        {"alaw.wav", "-e a-law", 0, -13.5, 8000, 1, 0},
        {"m.alaw", "-t al", 0, -13.5, 8000, 1, 0},
        {"m.s16le", "-t s16 -e signed -b 16", 0, -13.5, 8000, 1, 0},
        {"q.wav", "", 2, -25.5, 8000, 1, 0},  // a quarter of the amplitude
        {"m44.wav", "-r 44100 -c 2", 0, -13.5, 44100, 2, 0},
        {"f48.wav", "-r 48000 -c 2 -e floating-point -b 32", 0, -13.5, 48000, 2, 0},  // converted to 16-bit
        {"m22.wav", "-r 22050 -b 8", 0, -13.5, 22050, 1, 0},
        {"held44.wav", "-r 44100 -c 2", 0, -13.5, 44100, 2, 8000},
        {"held16.wav", "-r 8000 -c 1", 0, -13.5, 8000, 1, 16000},
    };
    for (const Case& c : cases) {
        SetUp();
        std::string path = "/var/snd/" + c.name;
        mkdir("/var/snd", 0755);
        std::string type = c.type.find("-r ") == std::string::npos ? " -r 8000 -c 1 " + c.type : " " + c.type;
        ASSERT_EQ(0, sh("sox -n" + type + " '" + path + "' synth 1 sine 500 vol 0.3")) << c.name;
        ing_ao ao;
        if (c.held_rate) {
            ao.set_format(c.held_rate, 1);
            ASSERT_EQ(0, ao.open(ing_ao::kUserTalk));
        }
        Links links;
        links.shift = c.shift;
        {
            MediaPlayer player(ao, g_thread_names);
            player.set_links(&links);
            player.play(path.c_str(), 0);
            ASSERT_TRUE(wait_until([&] { return player.playing(); }, 3000ms)) << c.name;
            ASSERT_TRUE(wait_until([&] { return !player.playing(); }, 5000ms)) << c.name;
        }
        ao.close(ing_ao::kUserTalk);
        const int played_rate = c.held_rate ? c.held_rate : c.rate;
        const int played_channels = c.held_rate ? 1 : c.channels;
        EXPECT_EQ(played_rate, ao.m_rate) << c.name;
        EXPECT_EQ(played_channels, ao.m_channels) << c.name;
        int rate = 0, channels = 0;
        ASSERT_TRUE(audio_signal::wav_format(spk_, &rate, &channels)) << c.name;
        EXPECT_EQ(played_rate, rate) << c.name;
        EXPECT_EQ(played_channels, channels) << c.name;
        std::vector<int16_t> s = speaker();
        ASSERT_EQ(0u, s.size() % size_t(played_channels));
        // One second, then two device frames (320 bytes each) of silence before and one after.
        const double frame = 160.0 / played_channels;
        EXPECT_NEAR(played_rate + 3 * frame, double(s.size()) / played_channels, 200) << c.name;
        for (int ch = 0; ch < played_channels; ++ch) {
            std::vector<int16_t> one = audio_signal::channel(s, played_channels, ch);
            EXPECT_NEAR(c.dbfs, audio_signal::tone_dbfs(one.data(), one.size(), 500, played_rate), 1.0) << c.name;
        }
    }
}

TEST_F(PlayerTest, RepeatPlaysUntilStoppedAndIgnoresNewRequests) {
    std::string path = sox_tone("r.wav", 500, 0.3);
    ing_ao ao;
    MediaPlayer player(ao, g_thread_names);
    player.play(path.c_str(), 1);
    ASSERT_TRUE(wait_until([&] { return player.playing(); }, 3000ms));
    player.play(path.c_str(), 0);
    EXPECT_EQ(MediaPlayer::kRequestBytes, player.m_queue.queued()) << "only the repeating request waits";
    // More than three rounds of 0.3 s reach the speaker, and it still plays.
    EXPECT_TRUE(wait_until([&] { return speaker().size() > 3u * 2400u; }, 10000ms));
    EXPECT_TRUE(wait_until([&] { return player.playing(); }, 500ms));
    player.stop();
    ASSERT_TRUE(wait_until([&] { return !player.playing(); }, 1000ms));
    EXPECT_EQ(0, player.m_queue.queued());
}

TEST_F(PlayerTest, QueueHoldsThreeAndRefusesBadPaths) {
    std::string path = sox_tone("s.wav", 500, 0.5);
    ing_ao ao;
    Links links;
    links.busy = true;
    links.hold = true;  // the thread stays inside the first request's open
    MediaPlayer player(ao, g_thread_names);
    player.set_links(&links);
    player.play(nullptr, 0);
    EXPECT_EQ(0, player.m_queue.queued()) << "a missing path queues nothing";
    player.play(path.c_str(), 0);
    ASSERT_TRUE(wait_until([&] { return links.asked >= 1; }, 3000ms));
    for (const char* bad : {"/var/../etc/a.wav", "http://127.0.0.1/a.wav"}) player.play(bad, 0);
    EXPECT_EQ(0, player.m_queue.queued());
    for (int i = 0; i < 5; ++i) player.play(path.c_str(), 0);
    EXPECT_EQ(3 * MediaPlayer::kRequestBytes, player.m_queue.queued());
    player.stop();
    links.hold = false;
}

TEST_F(PlayerTest, RepeatingPlayOnABusySpeakerDoesNotSpin) {
    std::string path = sox_tone("b.wav", 500, 0.3);
    ing_ao ao;
    Links links;
    links.busy = true;
    MediaPlayer player(ao, g_thread_names);
    player.set_links(&links);
    player.play(path.c_str(), 1);
    ASSERT_TRUE(wait_until([&] { return links.asked >= 1; }, 3000ms));
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(links.asked.load(), 3) << "a failing repeat retries about once a second";
    EXPECT_FALSE(player.playing());
    player.stop();
}

// The same files on the player, on a free speaker (the file's own format at open) and on one a
// talk holds at 8000 Hz mono: each play ends and the file queued after it plays.
TEST_F(PlayerTest, FramesUnlikeTheirHeaderEndTheirPlayAndTheNextFilePlays) {
    const std::string normal = sox_tone("next.wav", 1000, 0.5);
    for (const MixedFile& m : mixed_files()) {
        const std::string path = make_mixed_file(m);
        for (bool held : {false, true}) {
            SetUp();
            ing_ao ao;
            if (held) {
                ao.set_format(8000, 1);
                ASSERT_EQ(0, ao.open(ing_ao::kUserTalk));
            }
            MediaPlayer player(ao, g_thread_names);
            player.play(path.c_str(), 0);
            player.play(normal.c_str(), 0);
            // The next file's 1000 Hz tone ends what the speaker played (then one frame of silence).
            auto next_played = [&] {
                int rate = 0, channels = 0;
                if (player.playing() || player.m_queue.queued() || !audio_signal::wav_format(spk_, &rate, &channels) ||
                    rate != 8000 || channels != 1)
                    return false;
                std::vector<int16_t> s = speaker();
                if (s.size() < 3360) return false;
                return audio_signal::tone_dbfs(s.data() + s.size() - 3360, 3200, 1000) > -15;
            };
            EXPECT_TRUE(wait_until(next_played, 10000ms)) << m.name << (held ? " held" : "");
            ao.close(ing_ao::kUserTalk);
            if (held && m.seconds > 0) {
                // Both files at 8000 Hz, each with three frames of silence.
                EXPECT_NEAR(8000 * (m.seconds + 0.5) + 400 + 960, double(speaker().size()), 600) << m.name;
            }
        }
    }
}

// Files that are not what a media file should be: a WAV whose tag chunk claims 2 GB, a FIFO,
// and a link to an endless device. Each is read by the player and as a prompt, and written
// by the recorder (the crafted WAV is prompted while the recorder's thread pumps prompts).
struct HostileFile {
    const char* name;
    const char* file;    // played and prompted
    const char* target;  // recorded to; empty: the recorder pumps the file as a prompt
};
void PrintTo(const HostileFile& h, std::ostream* os) { *os << h.name; }
const HostileFile kHostileFiles[] = {
    {"list_claims_2g", "/var/snd/list.wav", ""},
    {"fifo", "/var/snd/fifo.wav", "/var/rec/fifo.avi"},
    {"device", "/var/snd/zero.s16le", "/var/rec/zero.avi"},
};

void make_hostile(const HostileFile& h) {
    mkdir("/var/snd", 0755);
    mkdir("/var/rec", 0755);
    for (const char* path : {h.file, h.target}) {
        if (!*path) continue;
        unlink(path);
        const std::string kind = h.name;
        int made = -1;
        if (kind == "list_claims_2g") made = sh(std::string("cp " ORVIK_TEST_DATA_DIR "/list-claims-2g.wav ") + path);
        if (kind == "fifo") made = mkfifo(path, 0644);
        if (kind == "device") made = symlink("/dev/zero", path);
        ASSERT_EQ(0, made) << path;
    }
}

// Peak resident memory of this process, in kB.
long peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

// Opens (and closes) the other end of the FIFOs when the code under test has not finished
// within `after`: an open() waiting for it returns, and reads end, so the test fails instead of
// hanging; writes then fail as writes to a closed pipe.
class FifoRescue {
public:
    FifoRescue(std::vector<std::string> fifos, std::chrono::milliseconds after)
        : fifos_(std::move(fifos)), thread_([this, after] {
              std::unique_lock<std::mutex> lock(m_);
              if (cv_.wait_for(lock, after, [this] { return done_; })) return;
              signal(SIGPIPE, SIG_IGN);
              for (const std::string& f : fifos_) {
                  int fd = open(f.c_str(), O_RDWR | O_NONBLOCK);
                  if (fd >= 0) close(fd);
              }
              rescued_ = true;
          }) {}
    ~FifoRescue() { done(); }
    // The code under test finished; true when it needed the rescue to.
    bool done() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        return rescued_;
    }

private:
    std::vector<std::string> fifos_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> rescued_{false};
    std::thread thread_;
};

std::vector<std::string> fifos_of(const HostileFile& h) {
    if (std::string(h.name) != "fifo") return {};
    return {h.file, h.target};
}

class HostileFileTest : public PlayerTest, public ::testing::WithParamInterface<HostileFile> {};

// The player refuses the file at once, stays free, and plays the next file.
TEST_P(HostileFileTest, PlayerRefusesItAndPlaysTheNextFile) {
    const HostileFile h = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_hostile(h));
    const std::string next = sox_tone("next.wav", 1000, 0.5);
    const long peak_before = peak_rss_kb();
    ing_ao ao;
    MediaPlayer player(ao, g_thread_names);
    FifoRescue rescue(fifos_of(h), 5000ms);
    player.play(h.file, 0);
    player.play(next.c_str(), 0);
    auto next_played = [&] {
        if (player.playing() || player.m_queue.queued()) return false;
        std::vector<int16_t> s = speaker();
        return s.size() >= 3360 && audio_signal::tone_dbfs(s.data() + s.size() - 3360, 3200, 1000) > -15;
    };
    EXPECT_TRUE(wait_until(next_played, 15000ms)) << h.name;
    EXPECT_FALSE(rescue.done()) << "the player waited in the open of " << h.file;
    // Only the next file reached the speaker: 0.5 s and three frames of silence.
    EXPECT_NEAR(4000 + 480, double(speaker().size()), 320) << h.name;
    EXPECT_LT(peak_rss_kb() - peak_before, 64 * 1024) << "kB more at the peak";
    player.stop();
}

// The prompt is dropped at its first pump, which does not wait for it, and the next prompt
// plays.
TEST_P(HostileFileTest, PromptIsDroppedAndTheNextPromptPlays) {
    const HostileFile h = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_hostile(h));
    const std::string next = sox_tone("next.wav", 1000, 0.5);
    const long peak_before = peak_rss_kb();
    AudioPrompt p;
    p.start(h.file);
    ASSERT_TRUE(p.active());
    FifoRescue rescue(fifos_of(h), 5000ms);
    std::thread media([&] { EXPECT_EQ(0, p.process()); });
    media.join();
    EXPECT_FALSE(rescue.done()) << "the pump waited in the open of " << h.file;
    EXPECT_FALSE(p.active()) << h.name;
    EXPECT_LT(peak_rss_kb() - peak_before, 64 * 1024) << "kB more at the peak";
    p.start(next.c_str());
    std::vector<int16_t> got = play_prompt(p);
    EXPECT_NEAR(4000.0, double(got.size()), 160.0) << h.name;
    EXPECT_NEAR(-13.5, audio_signal::tone_dbfs(got.data(), got.size(), 1000), 1.0) << h.name;
}

// The prompts of the recorder's thread, for the recorder below.
class PromptPump : public avMediaLinks {
public:
    explicit PromptPump(AudioPrompt& p) : prompt(p) {}
    int prompt_process() override { return prompt.process(); }
    AudioPrompt& prompt;
};

// The recorder refuses the target without waiting in its open (or keeps recording while its
// thread drops the prompt), writes nothing there, and the next recording is made.
TEST_P(HostileFileTest, RecorderAnswersAndTheNextRecordingIsMade) {
    const HostileFile h = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_hostile(h));
    AudioPrompt prompt;
    PromptPump pump(prompt);
    RecordMixer mixer;
    // Made after the pump, so its thread ends before the pump goes.
    avMedia rec(mixer, g_thread_names);
    rec.set_links(&pump);
    rec.start_thread();
    FifoRescue rescue(fifos_of(h), 5000ms);
    const long peak_before = peak_rss_kb();
    if (*h.target) {
        ASSERT_EQ(0, rec.start(h.target));
        EXPECT_TRUE(wait_until([&] { return rec.active() == 0; }, 3000ms)) << h.name;
        EXPECT_FALSE(rec.opened());
    } else {
        ASSERT_EQ(0, rec.start("/var/rec/during.avi"));
        ASSERT_TRUE(wait_until([&] { return rec.opened(); }, 3000ms));
        prompt.start(h.file);
        EXPECT_TRUE(wait_until([&] { return !prompt.active(); }, 3000ms)) << "dropped at the first pump";
        EXPECT_EQ(0u, prompt.m_pcm.queued()) << "nothing of it is mixed";
        EXPECT_TRUE(rec.opened());
        rec.stop();
        ASSERT_TRUE(wait_until([&] { return rec.active() == 0; }, 3000ms));
    }
    EXPECT_FALSE(rescue.done()) << "the recorder waited in the open of " << h.target;
    EXPECT_LT(peak_rss_kb() - peak_before, 64 * 1024) << "kB more at the peak";
    ASSERT_EQ(0, rec.start("/var/rec/next.avi"));
    ASSERT_TRUE(wait_until([&] { return rec.opened(); }, 3000ms)) << h.name;
    feed_call_audio(mixer, 1.0);
    rec.stop();
    ASSERT_TRUE(wait_until([&] { return rec.active() == 0; }, 3000ms));
    EXPECT_NEAR(1.0, media_probe::audio_seconds("/var/rec/next.avi"), 0.1) << h.name;
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFileTest, ::testing::ValuesIn(kHostileFiles),
                         [](const ::testing::TestParamInfo<HostileFile>& i) { return std::string(i.param.name); });

// Recording targets reached through links: written where the link leads only inside the media
// folders, and only to what is there; a second name of a file is never written; a name the
// recorder does not take makes no folder.
TEST(AvMediaTest, TargetsThatLeaveTheMediaFoldersAreRefused) {
    orvik::test::TempDir outside;
    ASSERT_TRUE(orvik::test::write_file(outside.file("victim.avi"), "keep"));
    mkdir("/var/rec", 0755);
    mkdir("/var/keep", 0755);
    for (const char* name : {"out", "old.avi", "in.avi", "hard.avi", "inside", "rel.avi", "up", "gone.avi"})
        unlink(("/var/rec/" + std::string(name)).c_str());
    ASSERT_EQ(0, symlink(outside.path().c_str(), "/var/rec/out"));
    ASSERT_EQ(0, symlink(outside.file("victim.avi").c_str(), "/var/rec/old.avi"));
    ASSERT_TRUE(orvik::test::write_file("/var/keep/in.avi", "old"));
    ASSERT_EQ(0, symlink("/var/keep/in.avi", "/var/rec/in.avi"));
    // Made beside the mount: a hard link cannot cross it.
    ASSERT_EQ(0, link(outside.file("victim.avi").c_str(), static_cast<const PrivateMounts*>(g_env)->var_.file("rec/hard.avi").c_str()));
    ASSERT_EQ(0, symlink("/var/keep", "/var/rec/inside"));
    ASSERT_TRUE(orvik::test::write_file("/var/keep/rel.avi", "old"));
    ASSERT_EQ(0, symlink("../keep/rel.avi", "/var/rec/rel.avi"));
    ASSERT_EQ(0, symlink(("../.." + outside.path()).c_str(), "/var/rec/up"));
    ASSERT_EQ(0, symlink("/var/keep/gone.avi", "/var/rec/gone.avi"));
    struct Case {
        const char* target;
        bool recorded;
        const char* written;  // where the file lands when recorded
    } cases[] = {
        {"/var/rec/out/x.avi", false, ""},          // a folder link that leads out
        {"/var/rec/out/new/x.avi", false, ""},      // and folders to make below it
        {"/var/rec/old.avi", false, ""},            // a file link that leads out
        {"/var/rec/up/x.avi", false, ""},           // a relative one
        {"/var/rec/hard.avi", false, ""},           // a second name of a file outside
        {"/var/rec/in.avi", true, "/var/keep/in.avi"},  // a link to a file inside
        {"/var/rec/rel.avi", true, "/var/keep/rel.avi"},
        {"/var/rec/inside/made/x.avi", true, "/var/keep/made/x.avi"},  // a folder link inside
        {"/var/rec/gone.avi", false, ""},           // a link to no file
        {"/var/rec/made/deeper/x.avi", true, "/var/rec/made/deeper/x.avi"},
        {"/var/rec/nodot/noext", false, ""},        // names the recorder does not take
        {"/var/rec/unknown/x.xyz", false, ""},
    };
    for (const Case& c : cases) {
        RecordMixer mixer;
        avMedia rec(mixer, g_thread_names);
        rec.start_thread();
        ASSERT_EQ(0, rec.start(c.target)) << c.target;
        if (c.recorded) {
            ASSERT_TRUE(wait_until([&] { return rec.opened(); }, 3000ms)) << c.target;
            feed_call_audio(mixer, 0.5);
            rec.stop();
        }
        ASSERT_TRUE(wait_until([&] { return rec.active() == 0; }, 3000ms)) << c.target;
        if (c.recorded) {
            EXPECT_NEAR(0.5, media_probe::audio_seconds(c.written), 0.1) << c.target;
        }
    }
    EXPECT_EQ("keep", orvik::test::read_file(outside.file("victim.avi")));
    DIR* d = opendir(outside.path().c_str());
    ASSERT_NE(nullptr, d);
    int entries = 0;
    while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(1, entries) << "only the victim is there";
    struct stat st {};
    EXPECT_TRUE(lstat("/var/rec/in.avi", &st) == 0 && S_ISLNK(st.st_mode)) << "the link stays a link";
    for (const char* never : {"/var/rec/nodot", "/var/rec/unknown", "/var/keep/gone.avi"})
        EXPECT_NE(0, access(never, F_OK)) << never;
}

// A folder on the target's path swapped again and again with a link that leads out, while the
// target is made below it: each make lands inside or is refused, never outside.
TEST(AvMediaTest, FolderSwappedWithALinkOutNeverLeadsTheTargetOut) {
    orvik::test::TempDir outside;
    mkdir("/var/swap", 0755);
    ASSERT_EQ(0, mkdir("/var/swap/d", 0755));
    ASSERT_EQ(0, symlink(outside.path().c_str(), "/var/swap/l"));
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) renameat2(AT_FDCWD, "/var/swap/d", AT_FDCWD, "/var/swap/l", RENAME_EXCHANGE);
    });
    int made = 0, refused = 0, tries = 0;
    // Until both sides of the swap were met often, within a bound.
    for (; tries < 200000 && (made < 200 || refused < 200); ++tries) {
        int fd = media_file_create("/var/swap/d/x.avi", nullptr);
        if (fd >= 0) {
            ++made;
            close(fd);
        } else {
            ++refused;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_GE(made, 200) << tries << " tries";
    EXPECT_GE(refused, 200) << tries << " tries";
    DIR* d = opendir(outside.path().c_str());
    ASSERT_NE(nullptr, d);
    int entries = 0;
    while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(0, entries) << "made outside, in " << tries << " tries";
    RecordProperty("tries", tries);
}

}  // namespace
