// The detectors' own rules, in process: the person detector's region from the configuration,
// and which texts of a code result reach the user interface (a UDP socket plays its port,
// in a private network namespace).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/omsg.h"
#include "daemon/Globals.h"

namespace {

struct RegionCase {
    const char* name;
    int start_x, start_y, end_x, end_y, sensitivity;
    int left, top, right, bottom, mode;
};

class MoveRegion : public ::testing::TestWithParam<RegionCase> {};

int at(const uint8_t* p, size_t off) {
    int v;
    memcpy(&v, p + off, sizeof(v));
    return v;
}

TEST_P(MoveRegion, RegionIsThePercentagesOfTheFrameWithinIt) {
    const RegionCase& c = GetParam();
    g_sys_config.update([&](SysConfigValues& v) {
        v.motion_start_x = c.start_x;
        v.motion_start_y = c.start_y;
        v.motion_end_x = c.end_x;
        v.motion_end_y = c.end_y;
        v.motion_sensitivity = c.sensitivity;
    });
    OrvikMove move{g_sys_config, g_orvik_vi, g_video_encoder, g_thread_names};
    move.m_width = 640;
    move.m_height = 480;
    uint8_t p[kIvsPersonParamSize];
    move.fill_param(p);
    EXPECT_EQ(c.left, at(p, IVS_PP_LEFT));
    EXPECT_EQ(c.top, at(p, IVS_PP_TOP));
    EXPECT_EQ(c.right, at(p, IVS_PP_RIGHT));
    EXPECT_EQ(c.bottom, at(p, IVS_PP_BOTTOM));
    EXPECT_EQ(c.mode, at(p, IVS_PP_SENSE_MODE));
    EXPECT_EQ(640, at(p, IVS_PP_WIDTH));
    EXPECT_EQ(480, at(p, IVS_PP_HEIGHT));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoveRegion,
    ::testing::Values(RegionCase{"defaults", 0, 0, 1920, 1080, 0, 0, 0, 640, 480, 2},
                      RegionCase{"inside", 10, 20, 50, 60, 1, 64, 96, 320, 288, 0},
                      RegionCase{"negative", -50, -1, 100, 100, 0, 0, 0, 640, 480, 2},
                      RegionCase{"huge", 0, 0, 2000000000, 2000000000, 3, 0, 0, 640, 480, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class QrTexts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(0, unshare(CLONE_NEWNET));
        ASSERT_EQ(0, system("ip link set lo up"));
    }
    void SetUp() override {
        ui = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(omsg_service_port("/ui/qrcode/result")));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(ui, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        timeval tv{0, 10000};
        setsockopt(ui, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    void TearDown() override { close(ui); }
    // The texts told since the last call.
    std::vector<std::string> told() {
        std::vector<std::string> out;
        char buf[4096];
        for (ssize_t n; (n = recv(ui, buf, sizeof(buf) - 1, 0)) > 0;) {
            std::string d(buf, size_t(n));
            EXPECT_NE(std::string::npos, d.find("/ui/qrcode/result")) << d;
            auto a = d.find("<data>"), b = d.find("</data>");
            out.push_back(a == std::string::npos || b == std::string::npos ? "?" : d.substr(a + 6, b - a - 6));
        }
        return out;
    }
    IvsCodeResult result(const std::vector<const char*>& texts) {
        IvsCodeResult r{};
        r.count = int(texts.size());
        for (size_t i = 0; i < texts.size(); ++i)
            r.entries[i] = IvsCodeEntry{1, texts[i], texts[i] ? int(strlen(texts[i])) : 0};
        return r;
    }
    // Reads the result the test hands in, as the camera's reader would give it.
    struct Reader : OrvikQrcode {
        using OrvikQrcode::OrvikQrcode;
        int get_result() override { return take_codes(&next) != 0 ? 1 : 0; }
        IvsCodeResult next{};
    };
    Reader qr{g_sys_config, g_orvik_vi, g_thread_names};
    int ui = -1;
};

using Texts = std::vector<std::string>;

TEST_F(QrTexts, OnlyTheFirstThreeLongEnoughNewTextsAreTold) {
    IvsCodeResult r = result({"abcd", nullptr, "first code", "second code", "fifth"});
    r.entries[3].length = 0;  // a text the reader could not measure
    EXPECT_EQ(5, qr.take_codes(&r));
    EXPECT_EQ(Texts{"first code"}, told());
    // The same text again at once is dropped; a different one goes out at once.
    r = result({"first code", "other code"});
    EXPECT_EQ(2, qr.take_codes(&r));
    EXPECT_EQ(Texts{"other code"}, told());
    r = result({"first code"});
    qr.take_codes(&r);
    EXPECT_EQ(Texts{"first code"}, told());
    EXPECT_EQ(0, qr.take_codes(nullptr));
    r = result({});
    EXPECT_EQ(0, qr.take_codes(&r));
    EXPECT_TRUE(told().empty());
}

TEST_F(QrTexts, SameTextIsToldAgainAfterASecond) {
    IvsCodeResult r = result({"door 0815"});
    qr.take_codes(&r);
    qr.take_codes(&r);
    EXPECT_EQ(Texts{"door 0815"}, told());
    // The report's time as if it were a second ago.
    qr.m_last_time.tv_sec -= 1;
    qr.take_codes(&r);
    EXPECT_EQ(Texts{"door 0815"}, told());
}

// A read that a call began during is stale: its texts are dropped, even when the call has
// ended again by the time the result comes; the next read reports as before. The call begins
// just after the reader's busy test looked (the links count it as they answer "not busy"):
// only a count sampled before that test tells the read from one that began after the call.
TEST_F(QrTexts, TextsReadWhileACallBeganAreNotTold) {
    struct Calls : DetectLinks {
        bool busy() override {
            if (begin_after_busy_test) ++begun;
            begin_after_busy_test = false;
            return false;
        }
        unsigned long calls_begun() override { return begun; }
        unsigned long begun = 0;
        bool begin_after_busy_test = false;
    } calls;
    qr.set_links(&calls);
    qr.next = result({"door 0815"});
    calls.begin_after_busy_test = true;
    EXPECT_EQ(1, qr.read_once());
    EXPECT_EQ(1ul, calls.begun);
    EXPECT_TRUE(told().empty());
    EXPECT_EQ(1, qr.read_once());
    EXPECT_EQ(Texts{"door 0815"}, told());
    qr.set_links(nullptr);
}

// Markup in a code's text stays text: it cannot add elements to the report.
TEST_F(QrTexts, MarkupInTheTextIsEscaped) {
    IvsCodeResult r = result({"<url>x</url>&"});
    qr.take_codes(&r);
    Texts t = told();
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ(std::string::npos, t[0].find("<url>")) << t[0];
}

}  // namespace
