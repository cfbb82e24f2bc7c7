// JPEG snapshots of a panel unit through "/talk/vi/snapshot", read by ffprobe and zbarimg.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/harness/Unit.h"
#include "tests/media/RunCommand.h"

using namespace std::chrono_literals;
using orvik::test::TempDir;
using orvik::test::Unit;
using orvik::test::UnitConfig;

namespace {

using orvik::test::has;
using orvik::test::run;

struct SnapCase {
    const char* name;
    const char* body;
    int width, height;  // of the picture taken
};

class PanelSnapshot : public ::testing::TestWithParam<SnapCase> {};

// The sensor shows a QR code; the snapshot has the size asked for (within what the encoder
// takes), is told to the interface, and zbarimg reads the code's text from it.
TEST_P(PanelSnapshot, JpegOfTheRequestedSizeShowsTheSensorPicture) {
    const SnapCase c = GetParam();
    TempDir pics;
    std::string qr = pics.file("qr.png");
    ASSERT_EQ(0, system(("qrencode -s 12 -m 4 -o " + qr + " 'orvik door 1011'").c_str()));
    UnitConfig cfg;
    cfg.model = "975";
    cfg.env = {"ORVIK_VIDEO_SOURCE=file:" + qr};
    Unit unit(cfg);
    ASSERT_TRUE(unit.start()) << unit.output();
    ASSERT_EQ(200, unit.send("/talk/vi/snapshot", c.body).code);
    auto told = unit.wait_for_ui("/ui/r290/vi/snapshot", 15000ms);
    ASSERT_EQ(1u, told.size()) << unit.output();
    EXPECT_TRUE(has(told[0], "<url>/var/vi_tmp.jpg</url>")) << told[0];
    std::string jpeg = unit.var("vi_tmp.jpg");
    std::string info = run("ffprobe -v error -show_entries stream=codec_name,width,height -of default=nw=1 " + jpeg);
    EXPECT_TRUE(has(info, "codec_name=mjpeg")) << info;
    EXPECT_TRUE(has(info, "width=" + std::to_string(c.width))) << info;
    EXPECT_TRUE(has(info, "height=" + std::to_string(c.height))) << info;
    EXPECT_EQ("QR-Code:orvik door 1011\n", run("zbarimg -q " + jpeg + " 2>/dev/null | cat"));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PanelSnapshot,
    ::testing::Values(SnapCase{"default", "", 640, 480},
                      SnapCase{"asked", "<params><width>800</width><heigth>600</heigth></params>", 800, 600},
                      // Sizes from a request are kept within the encoder's reach.
                      SnapCase{"bounded", "<params><width>50000</width><heigth>5000</heigth></params>", 1920, 1080}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
