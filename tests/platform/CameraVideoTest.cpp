// The camera video stand-in: the shape of its encoded output (what the encoder threads rely
// on), decoded by ffmpeg, and the frame-source plumbing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/CameraVideo.h"
#include "tests/harness/TestSupport.h"

using orvik::test::Process;
using orvik::test::TempDir;

namespace {

struct Codec {
    const char* name;
    int profile;
    bool h265;
    const char* ffmpeg_format;
    int slice_bytes = 0;  // largest slice from kSliceFrom on; 0: one slice per picture
};

constexpr int kSliceFrom = 7;

int nal_type(const Codec& c, uint8_t b) { return c.h265 ? (b >> 1) & 0x3F : b & 0x1F; }

// One pipeline: frame source 0 at w x h bound to encoder group 0, channel chn.
class Pipeline {
public:
    Pipeline(int profile, int w, int h, int gop = 50) {
        CamFsAttr fs{};
        fs.pic_width = w;
        fs.pic_height = h;
        fs.scaler = CamScaler{1, w, h};
        fs.fps_num = 25;
        fs.fps_den = 1;
        ok = cam_fs_create_chn(0, &fs) == 0 && cam_enc_create_group(0) == 0;
        CamEncAttr attr{};
        cam_enc_set_default_param(&attr, profile, 8, w, h, 25, 1, gop, 2, -1, 1000);
        ok = ok && cam_enc_create_chn(0, &attr) == 0 && cam_enc_register_chn(0, 0) == 0;
        CamCell src{CAM_DEV_FS, 0, 0}, dst{CAM_DEV_ENC, 0, 0};
        ok = ok && cam_system_bind(&src, &dst) == 0 && cam_fs_enable_chn(0) == 0 && cam_enc_start_recv(0) == 0;
    }
    ~Pipeline() {
        CamCell src{CAM_DEV_FS, 0, 0}, dst{CAM_DEV_ENC, 0, 0};
        cam_enc_stop_recv(0);
        cam_fs_disable_chn(0);
        cam_system_unbind(&src, &dst);
        cam_enc_unregister_chn(0);
        cam_enc_destroy_chn(0);
        cam_enc_destroy_group(0);
        cam_fs_destroy_chn(0);
    }
    // One access unit, packs unwrapped; each pack's bytes in nals.
    bool next(std::vector<std::vector<uint8_t>>& nals, bool* wrapped = nullptr) {
        nals.clear();
        if (cam_enc_poll(0, 1000) != 0) return false;
        CamEncStream s{};
        if (cam_enc_get_stream(0, &s, 1) != 0) return false;
        for (int i = 0; i < s.pack_count; ++i) {
            const CamEncPack& p = s.packs[i];
            std::vector<uint8_t> nal(p.length);
            for (uint32_t k = 0; k < p.length; ++k) nal[k] = s.start[(p.offset + k) % s.size];
            if (wrapped && p.offset + p.length > s.size) *wrapped = true;
            nals.push_back(std::move(nal));
        }
        cam_enc_release_stream(0, &s);
        return true;
    }
    bool ok = false;
};

std::string probe(const std::string& args) {
    std::string out;
    FILE* f = popen(("ffprobe -v error " + args + " 2>&1").c_str(), "r");
    if (!f) return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), f)) out += buf;
    pclose(f);
    return out;
}

class CameraVideoShape : public ::testing::TestWithParam<Codec> {};

// 30 pictures with a forced IDR: each pack one NAL behind a 4-byte start code, no SEI or
// delimiters, one slice per picture unless a slice size is set (then slices within it from
// the next picture on, an IDR picture), parameter sets before each IDR, and a stream that
// ffmpeg decodes without a complaint at the channel's size.
TEST_P(CameraVideoShape, AccessUnitsLookLikeTheHardwaresAndDecode) {
    const Codec c = GetParam();
    camvideo_set_stream_buffer(16 * 1024);  // small: packs wrap around its end
    Pipeline pipe(c.profile, 320, 240, 10);
    ASSERT_TRUE(pipe.ok);
    TempDir dir;
    std::string file = dir.file(std::string("out.") + c.ffmpeg_format);
    FILE* out = fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const int idr_type = c.h265 ? 19 : 5;
    const std::vector<int> params = c.h265 ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
    int idrs = 0, sliced_pictures = 0;
    bool wrapped = false;
    std::vector<std::vector<uint8_t>> nals;
    if (c.h265) {
        EXPECT_EQ(cam_enc_set_slice_max_size(0, 600), -1) << "H.265 keeps one slice per picture";
    }
    for (int frame = 0; frame < 30; ++frame) {
        if (frame == 14) cam_enc_request_idr(0);
        if (frame == kSliceFrom && c.slice_bytes > 0) {
            ASSERT_EQ(cam_enc_set_slice_max_size(0, c.slice_bytes), 0);
        }
        const bool sliced = c.slice_bytes > 0 && frame >= kSliceFrom;
        ASSERT_TRUE(pipe.next(nals, &wrapped)) << frame;
        int slices = 0;
        std::vector<int> types;
        for (const auto& n : nals) {
            ASSERT_GE(n.size(), 5u);
            ASSERT_TRUE(n[0] == 0 && n[1] == 0 && n[2] == 0 && n[3] == 1);
            int t = nal_type(c, n[4]);
            types.push_back(t);
            if (c.h265) {
                EXPECT_TRUE(t != 35 && t != 39 && t != 40) << t;
                slices += t < 32;
            } else {
                EXPECT_TRUE(t != 6 && t != 9) << t;
                slices += t == 1 || t == 5;
                if (sliced && (t == 1 || t == 5)) {
                    EXPECT_LE(n.size() - 4, size_t(c.slice_bytes)) << "frame " << frame;
                }
            }
            fwrite(n.data(), 1, n.size(), out);
        }
        EXPECT_TRUE(sliced ? slices >= 1 : slices == 1) << slices << " slices in frame " << frame;
        if (slices > 1) ++sliced_pictures;
        if (types.back() == idr_type) {
            ++idrs;
            ASSERT_EQ(types.size(), params.size() + size_t(slices));
            for (size_t i = 0; i < params.size(); ++i) EXPECT_EQ(types[i], params[i]);
        } else {
            EXPECT_EQ(types.size(), size_t(slices)) << "frame " << frame;
        }
        if (frame == 0 || (sliced && frame == kSliceFrom)) {
            EXPECT_EQ(types.back(), idr_type) << "frame " << frame;
        }
    }
    EXPECT_EQ(sliced_pictures > 0, c.slice_bytes > 0) << sliced_pictures;
    fclose(out);
    camvideo_set_stream_buffer(0);
    // Frames 0, 10, 20 by the GOP and the requested one at 15.
    EXPECT_GE(idrs, 4);
    EXPECT_TRUE(wrapped);
    std::string info = probe("-show_entries stream=width,height -count_frames -show_entries stream=nb_read_frames -of "
                             "default=nw=1 -f " + std::string(c.ffmpeg_format) + " " + file);
    EXPECT_NE(info.find("width=320"), std::string::npos) << info;
    EXPECT_NE(info.find("height=240"), std::string::npos) << info;
    EXPECT_NE(info.find("nb_read_frames=30"), std::string::npos) << info;
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
}

INSTANTIATE_TEST_SUITE_P(Codecs, CameraVideoShape,
                         ::testing::Values(Codec{"h264", CAM_PROFILE_H264_BASELINE, false, "h264"},
                                           Codec{"h265", CAM_PROFILE_H265_MAIN, true, "hevc"},
                                           Codec{"h264_sliced", CAM_PROFILE_H264_BASELINE, false, "h264", 600}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pictures come at the sensor's 25 per second, not as fast as the caller asks.
TEST(CameraVideo, PicturesFollowTheSensorClock) {
    Pipeline pipe(CAM_PROFILE_H264_BASELINE, 160, 128);
    ASSERT_TRUE(pipe.ok);
    std::vector<std::vector<uint8_t>> nals;
    ASSERT_TRUE(pipe.next(nals));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pipe.next(nals));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 300);  // nine intervals, less scheduling slack
}

// An encoder without a picture source, or not receiving, times out after its wait.
TEST(CameraVideo, PollTimesOutWithoutPictures) {
    ASSERT_EQ(cam_enc_create_group(1), 0);
    CamEncAttr attr{};
    cam_enc_set_default_param(&attr, CAM_PROFILE_H264_BASELINE, 8, 160, 128, 25, 1, 50, 2, -1, 500);
    ASSERT_EQ(cam_enc_create_chn(1, &attr), 0);
    ASSERT_EQ(cam_enc_register_chn(1, 1), 0);
    ASSERT_EQ(cam_enc_start_recv(1), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cam_enc_poll(1, 120), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    CamEncStream s{};
    EXPECT_EQ(cam_enc_get_stream(1, &s, 0), -1);
    CamEncStatus st{};
    ASSERT_EQ(cam_enc_query(1, &st), 0);
    EXPECT_EQ(st.registered, 1);
    EXPECT_EQ(cam_enc_destroy_chn(1), -1);  // still registered
    EXPECT_EQ(cam_enc_unregister_chn(1), 0);
    EXPECT_EQ(cam_enc_destroy_chn(1), 0);
    EXPECT_EQ(cam_enc_destroy_group(1), 0);
}

// The exposure reading grows as the picture darkens.
TEST(CameraVideo, ExposureFollowsThePictureBrightness) {
    struct Case {
        const char* source;
        bool dark;   // above the default 10000
        bool bright; // below the default 200
    };
    const Case cases[] = {{"level:0", true, false}, {"level:10", true, false}, {"level:60", false, false},
                          {"level:200", false, true}, {"pattern", false, true}};
    for (const Case& c : cases) {
        ASSERT_EQ(camvideo_set_source(c.source), 0);
        CamEvAttr ev{};
        ASSERT_EQ(cam_tuning_get_ev(&ev), 0);
        EXPECT_EQ(ev.ev > 10000, c.dark) << c.source << " ev " << ev.ev;
        EXPECT_EQ(ev.ev < 200, c.bright) << c.source << " ev " << ev.ev;
    }
    camvideo_set_source("pattern");
}

struct Container {
    const char* extension;
    const char* codec;
};

class CameraVideoFile : public ::testing::TestWithParam<Container> {};

// A video file plays in a loop: its first picture follows its last, whether the container
// seeks back to its start, is opened anew or holds uncompressed pictures read one by one.
TEST_P(CameraVideoFile, VideoStartsAgainAfterItsLastPicture) {
    TempDir dir;
    std::string clip = dir.file(std::string("levels.") + GetParam().extension);
    // Four flat grey pictures: 40, 90, 140, 190.
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                  "-i", "color=c=black:s=64x64:r=25:d=0.16,geq=lum='40+50*N':cb=128:cr=128",
                                  "-c:v", GetParam().codec, "-pix_fmt", "yuv420p", clip};
    if (std::string(GetParam().codec) == "libx264") argv.insert(argv.end() - 1, {"-qp", "0"});
    Process ffmpeg(argv);
    ASSERT_EQ(0, ffmpeg.wait(std::chrono::seconds(60)));
    ASSERT_EQ(0, camvideo_set_source(("file:" + clip).c_str()));
    CamFsAttr fs{};
    fs.pic_width = fs.pic_height = 64;
    fs.scaler = CamScaler{1, 64, 64};
    ASSERT_EQ(0, cam_fs_create_chn(0, &fs));
    ASSERT_EQ(0, cam_fs_enable_chn(0));
    for (int i = 0; i < 10; ++i) {
        CamFrame f{};
        ASSERT_EQ(0, cam_fs_get_frame(0, &f, 1000)) << i;
        long sum = 0;
        for (int r = 0; r < f.height; ++r)
            for (int x = 0; x < f.width; ++x) sum += f.y[r * f.stride_y + x];
        EXPECT_NEAR(40 + 50 * (i % 4), double(sum) / (f.width * f.height), 8) << "picture " << i;
        cam_fs_release_frame(0, &f);
    }
    cam_fs_disable_chn(0);
    cam_fs_destroy_chn(0);
    camvideo_set_source("pattern");
}

INSTANTIATE_TEST_SUITE_P(Containers, CameraVideoFile,
                         ::testing::Values(Container{"mkv", "libx264"}, Container{"mp4", "libx264"},
                                           Container{"h264", "libx264"}, Container{"y4m", "wrapped_avframe"}),
                         [](const auto& info) { return std::string(info.param.extension); });

}  // namespace
