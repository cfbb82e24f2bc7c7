// The IVS stand-in: person detection by differencing on small pictures, and code reading of a
// qrencode picture through a frame source bound to a group.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/CameraIvs.h"
#include "platform/CameraVideo.h"
#include "tests/harness/TestSupport.h"

using orvik::test::TempDir;

namespace {

constexpr int W = 160, H = 120;

struct Box {
    int l, t, r, b;
};

std::vector<uint8_t> person_param(int w, int h, Box region, int max_persons = 10) {
    std::vector<uint8_t> p(kIvsPersonParamSize, 0);
    auto put = [&](size_t at, int v) { memcpy(p.data() + at, &v, sizeof(v)); };
    p[IVS_PP_ENABLE] = 1;
    put(IVS_PP_MAX_PERSONS, max_persons);
    put(IVS_PP_WIDTH, w);
    put(IVS_PP_HEIGHT, h);
    put(IVS_PP_LEFT, region.l);
    put(IVS_PP_TOP, region.t);
    put(IVS_PP_RIGHT, region.r);
    put(IVS_PP_BOTTOM, region.b);
    return p;
}

std::vector<uint8_t> picture(const std::vector<Box>& bright) {
    std::vector<uint8_t> y(size_t(W) * H, 40);
    for (const Box& b : bright)
        for (int r = b.t; r < b.b; ++r) memset(y.data() + size_t(r) * W + b.l, 220, size_t(b.r - b.l));
    return y;
}

std::vector<Box> persons(const std::vector<uint8_t>& result) {
    int n = 0;
    memcpy(&n, result.data(), sizeof(n));
    std::vector<Box> out;
    for (int i = 0; i < n; ++i) {
        Box b;
        memcpy(&b, result.data() + kIvsPersonAt + kIvsPersonStride * size_t(i), sizeof(b));
        float c = 0;
        memcpy(&c, result.data() + kIvsConfidenceAt + kIvsPersonStride * size_t(i), sizeof(c));
        EXPECT_GT(c, 0.45f);
        EXPECT_LE(c, 1.0f);
        out.push_back(b);
    }
    return out;
}

struct DiffCase {
    const char* name;
    std::vector<Box> before, after;
    Box region;
    int max_persons;
    std::vector<Box> expected;
};

class PersonDiff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(PersonDiff, MovingAreasInsideTheRegionBecomePersons) {
    const DiffCase& c = GetParam();
    std::vector<uint8_t> param = person_param(W, H, c.region, c.max_persons);
    std::vector<uint8_t> result(kIvsPersonResultSize, 0xEE);
    std::vector<uint8_t> a = picture(c.before), b = picture(c.after);
    camivs_detect_persons(param.data(), a.data(), b.data(), W, H, result.data());
    std::vector<Box> got = persons(result);
    ASSERT_EQ(c.expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(c.expected[i].l, got[i].l) << i;
        EXPECT_EQ(c.expected[i].t, got[i].t) << i;
        EXPECT_EQ(c.expected[i].r, got[i].r) << i;
        EXPECT_EQ(c.expected[i].b, got[i].b) << i;
    }
}

const Box kWhole{0, 0, W, H};

INSTANTIATE_TEST_SUITE_P(
    Cases, PersonDiff,
    ::testing::Values(
        DiffCase{"still", {{16, 16, 48, 48}}, {{16, 16, 48, 48}}, kWhole, 10, {}},
        DiffCase{"appears", {}, {{16, 16, 48, 48}}, kWhole, 10, {{16, 16, 47, 47}}},
        // Too small to be a person: three blocks.
        DiffCase{"speck", {}, {{16, 16, 40, 24}}, kWhole, 10, {}},
        DiffCase{"outside_region", {}, {{16, 16, 48, 48}}, {80, 0, W, H}, 10, {}},
        // Cut at the region's edge.
        DiffCase{"cut_by_region", {}, {{16, 16, 48, 48}}, {32, 0, W, 40}, 10, {{32, 16, 47, 39}}},
        // A region far larger than the picture (the configured defaults) is the whole picture.
        DiffCase{"region_beyond_picture", {}, {{144, 104, 160, 120}}, {0, 0, 1920, 1080}, 10, {{144, 104, 159, 119}}},
        // The biggest first, and no more than the detector keeps.
        DiffCase{"largest_first_limited",
                 {},
                 {{0, 0, 16, 16}, {40, 40, 80, 80}, {120, 0, 144, 24}},
                 kWhole,
                 2,
                 {{40, 40, 79, 79}, {120, 0, 143, 23}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The region is in the detector's frame size; boxes come back in it too.
TEST(PersonDiffScale, BoxesAreInTheDetectorsFrameSize) {
    std::vector<uint8_t> param = person_param(2 * W, 2 * H, {0, 0, 2 * W, 2 * H});
    std::vector<uint8_t> result(kIvsPersonResultSize, 0);
    std::vector<uint8_t> a = picture({}), b = picture({{16, 16, 48, 48}});
    camivs_detect_persons(param.data(), a.data(), b.data(), W, H, result.data());
    std::vector<Box> got = persons(result);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(32, got[0].l);
    EXPECT_EQ(32, got[0].t);
    EXPECT_EQ(94, got[0].r);
    EXPECT_EQ(94, got[0].b);
}

// A code channel fed by a frame source showing a qrencode picture: each poll brings one
// processed picture, no faster than the unit's pace, with the code's text.
class IvsPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        std::string qr = dir.file("qr.png");
        ASSERT_EQ(0, system(("qrencode -s 6 -m 4 -o " + qr + " 'gate 4711'").c_str()));
        ASSERT_EQ(0, camvideo_set_source(("file:" + qr).c_str()));
        CamFsAttr fs{};
        fs.pic_width = 640;
        fs.pic_height = 360;
        fs.scaler = CamScaler{1, 640, 360};
        fs.fps_num = 25;
        fs.fps_den = 1;
        ASSERT_EQ(0, cam_fs_create_chn(2, &fs));
        ASSERT_EQ(0, cam_ivs_create_group(0));
        CamCell src{CAM_DEV_FS, 2, 0}, dst{CAM_DEV_IVS, 0, 0};
        ASSERT_EQ(0, cam_system_bind(&src, &dst));
        ASSERT_EQ(0, cam_fs_enable_chn(2));
        std::vector<uint8_t> param(kIvsCodeParamSize, 0);
        int w = 640, h = 360;
        memcpy(param.data() + kIvsCodeWidth, &w, sizeof(w));
        memcpy(param.data() + kIvsCodeHeight, &h, sizeof(h));
        det = cam_ivs_code_init(param.data(), param.size());
        ASSERT_NE(nullptr, det);
        ASSERT_EQ(0, cam_ivs_create_chn(1, det));
        ASSERT_EQ(0, cam_ivs_register_chn(0, 1));
        ASSERT_EQ(0, cam_ivs_start_recv(1));
    }
    void TearDown() override {
        cam_ivs_stop_recv(1);
        cam_ivs_unregister_chn(1);
        cam_ivs_destroy_chn(1);
        cam_ivs_release(det);
        cam_ivs_destroy_group(0);
        cam_fs_disable_chn(2);
        cam_fs_destroy_chn(2);
        camivs_fail(nullptr);
        camvideo_set_source("pattern");
        EXPECT_EQ(0, camivs_groups());
        EXPECT_EQ(0, camivs_channels());
    }
    TempDir dir;
    IvsDetector* det = nullptr;
};

TEST_F(IvsPipeline, EachPollBringsOneReadingOfTheCode) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(0, cam_ivs_poll_result(1, 5000)) << i;
        void* r = nullptr;
        ASSERT_EQ(0, cam_ivs_get_result(1, &r));
        const auto* codes = static_cast<const IvsCodeResult*>(r);
        ASSERT_EQ(1, codes->count);
        EXPECT_STREQ("gate 4711", codes->entries[0].text);
        EXPECT_EQ(9, codes->entries[0].length);
        ASSERT_EQ(0, cam_ivs_release_result(1, r));
        // The result was taken: there is none until the next picture is processed.
        EXPECT_NE(0, cam_ivs_get_result(1, &r));
    }
    // Three periods at least lie between the first and the fourth result.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3 * kIvsPeriodMs));
}

// Destroying the group takes its channels off it: their polls fail from then on.
TEST_F(IvsPipeline, PollFailsOnceTheGroupIsGoneOrReceivingStopped) {
    ASSERT_EQ(0, cam_ivs_poll_result(1, 5000));
    ASSERT_EQ(0, cam_ivs_stop_recv(1));
    EXPECT_EQ(-1, cam_ivs_poll_result(1, 1000));
    ASSERT_EQ(0, cam_ivs_start_recv(1));
    ASSERT_EQ(0, cam_ivs_destroy_group(0));
    EXPECT_EQ(-1, cam_ivs_poll_result(1, 1000));
    // The group can be made again afterwards.
    EXPECT_EQ(0, cam_ivs_create_group(0));
}

}  // namespace
