// The picture size read from an H.264 sequence parameter set, on streams that x264 (through
// ffmpeg) writes in the profiles, croppings and field codings a far end may send.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media/video/h264_sps.h"
#include "tests/harness/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One encoded picture, Annex-B, as ffmpeg writes it: parameter sets first.
Bytes encode(const orvik::test::TempDir& dir, const std::string& size, const std::string& args) {
    std::string out = dir.file("pic.h264");
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=25 -frames:v 1 " + args +
                      " -c:v libx264 -f h264 '" + out + "'";
    if (system(cmd.c_str()) != 0) return {};
    std::string text = orvik::test::read_file(out);
    return Bytes(text.begin(), text.end());
}

TEST(H264Sps, SizeOfEveryProfileAndCropping) {
    struct Case {
        const char* size;
        const char* args;
        int width, height;
    } cases[] = {
        {"352x288", "-pix_fmt yuv420p -profile:v baseline", 352, 288},
        {"320x180", "-pix_fmt yuv420p -profile:v main", 320, 180},          // cropped from 192
        {"1920x1080", "-pix_fmt yuv420p -profile:v high", 1920, 1080},      // cropped from 1088
        {"176x144", "-pix_fmt yuv420p -profile:v high -x264-params cqm=jvt", 176, 144},  // scaling lists
        {"102x58", "-pix_fmt yuv444p -profile:v high444", 102, 58},          // 4:4:4 crops by one
        {"720x576", "-pix_fmt yuv420p -flags +ilme+ildct -x264-params tff=1", 720, 576},  // fields
    };
    orvik::test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes stream = encode(dir, c.size, c.args);
        ASSERT_FALSE(stream.empty());
        int w = 0, h = 0;
        ASSERT_TRUE(h264_sps_size(stream.data(), int(stream.size()), &w, &h));
        EXPECT_EQ(c.width, w);
        EXPECT_EQ(c.height, h);
    }
}

// Behind a 3-byte start code too, and not necessarily first.
TEST(H264Sps, FoundBehindOtherUnits) {
    orvik::test::TempDir dir;
    Bytes stream = encode(dir, "320x240", "-pix_fmt yuv420p -profile:v main");
    ASSERT_GT(stream.size(), 8u);
    ASSERT_EQ(Bytes(stream.begin(), stream.begin() + 4), (Bytes{0, 0, 0, 1}));
    Bytes moved = {0, 0, 1, 0x09, 0xF0};  // an access unit delimiter first
    moved.insert(moved.end(), stream.begin() + 1, stream.end());
    int w = 0, h = 0;
    ASSERT_TRUE(h264_sps_size(moved.data(), int(moved.size()), &w, &h));
    EXPECT_EQ(320, w);
    EXPECT_EQ(240, h);
}

// Nothing to read, or an SPS cut anywhere: false, never a read past the bytes given.
TEST(H264Sps, MissingOrCutUnitsGiveNoSize) {
    int w = -1, h = -1;
    const uint8_t pps_only[] = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    EXPECT_FALSE(h264_sps_size(pps_only, sizeof pps_only, &w, &h));
    EXPECT_FALSE(h264_sps_size(nullptr, 0, &w, &h));
    const uint8_t zeros[] = {0, 0, 0, 1, 0x67, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(h264_sps_size(zeros, sizeof zeros, &w, &h));
    EXPECT_EQ(-1, w);

    orvik::test::TempDir dir;
    Bytes stream = encode(dir, "1920x1080", "-pix_fmt yuv420p -profile:v high");
    size_t pps = 5;
    while (pps + 4 < stream.size() && !(stream[pps] == 0 && stream[pps + 1] == 0 && stream[pps + 2] == 1)) ++pps;
    // Every cut of the SPS on the heap, so the sanitizer sees a read past its end.
    for (size_t n = 4; n < pps; ++n) {
        Bytes cut(stream.begin(), stream.begin() + long(n));
        int cw = 0, ch = 0;
        if (h264_sps_size(cut.data(), int(cut.size()), &cw, &ch)) {
            // A cut after the size fields still reads them right.
            EXPECT_EQ(1920, cw) << n;
            EXPECT_EQ(1080, ch) << n;
        }
    }
}

}  // namespace
