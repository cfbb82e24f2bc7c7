// The far end's video of a real call: SIPp answers an indoor unit's call with H.264, ffmpeg
// sends the far end's picture and voice as RTP. With a decoder backend that decodes (a test
// build of the daemon), the rebuilt frames reach the recording and a local ex-video client;
// with the device's empty backend the recording keeps its audio alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/harness/PortProbe.h"
#include "tests/harness/Unit.h"
#include "tests/harness/UnitPeerLanTest.h"
#include "tests/media/MediaProbe.h"
#include "tests/media/RunCommand.h"

using namespace std::chrono_literals;
using orvik::test::has;
using orvik::test::Process;
using orvik::test::Unit;
using orvik::test::UnitConfig;
using orvik::test::wait_until;

namespace {

struct Backend {
    const char* name;
    const char* program;  // in the build folder
    bool decodes;
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class RemoteVideoCall : public orvik::test::UnitPeerLanTest<::testing::TestWithParam<Backend>> {
protected:
    RemoteVideoCall() : UnitPeerLanTest("orvik-rv", "10.78.0") {}
};

int rec_length(Unit& u) {
    auto r = u.send("/talk/rec/length");
    size_t at = r.body.find("<length>");
    return r.code == 200 && at != std::string::npos ? atoi(r.body.c_str() + at + 8) : -1;
}

// The unit's ports for the first call (/sys/rtp_port defaults).
constexpr int kUnitAudioPort = 6000;
constexpr int kUnitVideoPort = 6200;

TEST_P(RemoteVideoCall, FarEndVideoReachesTheRecordingAndLocalClients) {
    const Backend b = GetParam();
    UnitConfig cfg;
    cfg.netns = lan_.unit_ns;
    cfg.program = b.program;
    cfg.env = {"ORVIK_AUDIO_MIC=tone:1000:-10"};
    unit_ = std::make_unique<Unit>(cfg);
    ASSERT_TRUE(unit_->start()) << unit_->output();
    ASSERT_TRUE(wait_until([&] { return unit_->sip_loop_runs(); }, 10000ms));

    Process& sipp = lan_.in_peer(
        {"sipp", "-sf", orvik::test::source_path("tests/media/scenarios/uas_video.xml"), "-i", "10.78.0.3", "-p",
         "5060", "-m", "1", "-timeout", "120s", "-timeout_error", "-nostdin", "-key", "video_port", "7000", "-key",
         "video_pt", "96", "-key", "video_codec", "H264", "-key", "video_fmtp", "packetization-mode=1", "-trace_err", "-error_file", dir_.file("sipp_errors.log")},
        dir_.file("sipp.out"));
    ASSERT_TRUE(wait_until([&] { return orvik::test::udp_bound(sipp.pid(), 5060); }, 5000ms));
    ASSERT_EQ(200, unit_->send("/talk/sip/call", "<params><url>sip:2000@10.78.0.3</url></params>").code);
    ASSERT_EQ(1u, unit_->wait_for_ui("/ui/talk/play", 5000ms).size()) << unit_->output();

    // A local client of the far end's video, inside the unit.
    Process client = unit_->run_inside({"ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i",
                                        "tcp://127.0.0.1:13033", "-c", "copy", "-frames:v", "40", "-f", "h264", "-y",
                                        "/var/exvideo.h264"},
                                       dir_.file("client.out"));
    // The far end: a 320x180 picture (cropped in its SPS) and a 600 Hz voice, in real time.
    lan_.in_peer({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25",
                  "-re", "-f", "lavfi", "-i", "sine=frequency=600:sample_rate=8000", "-map", "0:v", "-c:v", "libx264",
                  "-preset", "ultrafast", "-profile:v", "baseline", "-g", "25", "-pix_fmt", "yuv420p", "-f", "rtp",
                  "-payload_type", "96", "rtp://10.78.0.2:" + std::to_string(kUnitVideoPort), "-map", "1:a", "-c:a",
                  "pcm_mulaw", "-ar", "8000", "-ac", "1", "-f", "rtp", "-payload_type", "0", "-packetsize", "172",
                  "rtp://10.78.0.2:" + std::to_string(kUnitAudioPort)},
                 dir_.file("sender.out"));
    if (b.decodes) {
        ASSERT_TRUE(wait_until([&] { return has(unit_->output(), "test decoder picture: 320x180"); }, 20000ms))
            << unit_->output() << orvik::test::read_file(dir_.file("sender.out"));
    }

    ASSERT_EQ(200, unit_->send("/talk/rec/start", "<params><url>/var/rec/far.avi</url></params>").code);
    int counted = 0;
    ASSERT_TRUE(wait_until([&] { return (counted = rec_length(*unit_)) >= 3; }, 30000ms)) << unit_->output();
    ASSERT_EQ(200, unit_->send("/talk/rec/stop").code);
    ASSERT_TRUE(wait_until([&] { return unit_->send("/talk/rec/length").code == 400; }, 3000ms));

    const std::string f = unit_->var("rec/far.avi");
    EXPECT_EQ("pcm_s16le", media_probe::stream_field(f, "a", "codec_name")) << unit_->output();
    // The audio written, and what the recorder says it had to drop on a loaded machine.
    double seconds = media_probe::audio_seconds(f) + media_probe::dropped_seconds(unit_->output());
    double floor = std::max(media_probe::band_rms(f, 2500, 3000), 1e-4);
    EXPECT_GT(media_probe::band_rms(f, 950, 1050), 20 * floor) << "near end (the unit's microphone)";
    EXPECT_GT(media_probe::band_rms(f, 550, 650), 20 * floor) << "far end (ffmpeg's voice)";
    if (b.decodes) {
        // The timeline starts at the first IDR frame, which comes once a second.
        EXPECT_GT(seconds, counted - 2.0);
        EXPECT_EQ("h264", media_probe::stream_field(f, "v", "codec_name")) << unit_->output();
        EXPECT_EQ("320", media_probe::stream_field(f, "v", "width"));
        EXPECT_EQ("180", media_probe::stream_field(f, "v", "height"));
        // The parameter sets are a packet of their own, which decoders name and pass over.
        std::string decoded = media_probe::run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                               "stream=nb_read_frames -of default=nw=1:nk=1 '" + f + "' 2>/dev/null");
        EXPECT_GE(atoi(decoded.c_str()), 25 * (counted - 2)) << decoded;

        EXPECT_EQ(0, client.wait(30000ms)) << orvik::test::read_file(dir_.file("client.out"));
        const std::string got = unit_->var("exvideo.h264");
        std::string info = orvik::test::run("ffprobe -v error -count_frames -show_entries "
                                            "stream=codec_name,width,height,nb_read_frames -of default=nw=1 '" + got + "'");
        EXPECT_TRUE(has(info, "codec_name=h264")) << info;
        EXPECT_TRUE(has(info, "width=320")) << info;
        EXPECT_TRUE(has(info, "height=180")) << info;
        EXPECT_TRUE(has(info, "nb_read_frames=40")) << info;
    } else {
        // Nothing to wait for: the recording opened at once and kept all the call's audio.
        EXPECT_GT(seconds, counted - 1.0);
        EXPECT_EQ("", media_probe::stream_field(f, "v", "codec_name"));
        EXPECT_TRUE(has(unit_->output(), "VideoDecoder orvik_vdec_open error!"));
        struct stat st {};
        EXPECT_TRUE(stat(unit_->var("exvideo.h264").c_str(), &st) != 0 || st.st_size == 0) << "no frame flowed";
    }
    ASSERT_EQ(200, unit_->send("/talk/stop").code);
    EXPECT_EQ(0, sipp.wait(10000ms)) << orvik::test::read_file(dir_.file("sipp_errors.log"));
}

INSTANTIATE_TEST_SUITE_P(Backends, RemoteVideoCall,
                         ::testing::Values(Backend{"Decoding", "tests/media/voipd_decoding", true},
                                           Backend{"DeviceEmpty", "daemon/voipd", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
