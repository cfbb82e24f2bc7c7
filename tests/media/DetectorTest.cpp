// The QR-code reader and the person detector of a panel unit on the simulated sensor: what
// reaches the user interface, how often, and not during a call (SIPp answers one); and the
// service's detector and trace routes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/Unit.h"
#include "tests/harness/UnitPeerLanTest.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvik::test::Process;
using orvik::test::TempDir;
using orvik::test::Unit;
using orvik::test::UnitConfig;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int field(const std::string& body, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("<" + name + ">(-?[0-9]+)</" + name + ">"))) return -99999;
    return std::stoi(m[1]);
}

// Arrival times of requests to path, watched until count have come or the time is up.
std::vector<Clock::time_point> watch(const Unit& unit, const std::string& path, size_t count,
                                     std::chrono::milliseconds timeout) {
    std::vector<Clock::time_point> at;
    orvik::test::wait_until(
        [&] {
            size_t n = unit.wait_for_ui(path, 0ms, 0).size();
            while (at.size() < n) at.push_back(Clock::now());
            return at.size() >= count;
        },
        timeout);
    return at;
}

long ms(Clock::duration d) { return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// A code held in front of the camera is told once a second, with its text, for as long as it
// stays; "/talk/qrcode/stop" ends the reading.
TEST(QrcodeReader, SameCodeIsToldOncePerSecondUntilStopped) {
    TempDir pics;
    std::string qr = pics.file("qr.png");
    ASSERT_EQ(0, system(("qrencode -s 8 -m 4 -o " + qr + " 'orvik gate 2046'").c_str()));
    UnitConfig cfg;
    cfg.model = "975";
    cfg.sys_xml = "<sys><qrcode><enable>1</enable></qrcode></sys>";
    cfg.env = {"ORVIK_VIDEO_SOURCE=file:" + qr};
    Unit unit(cfg);
    ASSERT_TRUE(unit.start()) << unit.output();
    auto at = watch(unit, "/ui/qrcode/result", 4, 20000ms);
    ASSERT_EQ(4u, at.size()) << unit.output();
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(ms(at[i] - at[i - 1]), 800) << i;
    for (const std::string& body : unit.wait_for_ui("/ui/qrcode/result", 0ms, 0))
        EXPECT_TRUE(has(body, "<data>orvik gate 2046</data>")) << body;
    EXPECT_TRUE(has(unit.output(), "OrvikQrcode::start_thread 1"));

    ASSERT_EQ(200, unit.send("/talk/qrcode/stop").code);
    // The stop takes effect when the current wait ends, within one more result at most;
    // then nothing more comes.
    size_t stopped = unit.wait_for_ui("/ui/qrcode/result", 0ms, 0).size();
    EXPECT_LE(watch(unit, "/ui/qrcode/result", stopped + 2, 4000ms).size(), stopped + 1);
    EXPECT_TRUE(unit.running());
}

class MotionDetector : public orvik::test::UnitPeerLanTest<> {
protected:
    MotionDetector() : UnitPeerLanTest("orvik-mov", "10.79.0") {}
};

// The sensor's moving box is a person: told with a snapshot and boxes inside the 640 x 480
// picture (the configured region reaches far beyond it), at most once per timeout, and not
// while a call is in progress.
TEST_F(MotionDetector, MovingPictureIsToldOncePerTimeoutAndNotDuringACall) {
    const int timeout_s = 5;
    UnitConfig cfg;
    cfg.netns = lan_.unit_ns;
    cfg.model = "975";
    cfg.sys_xml = "<sys><motion><enable>1</enable><sensitivity>1</sensitivity><timeout>" +
                  std::to_string(timeout_s) + "</timeout></motion></sys>";
    unit_ = std::make_unique<Unit>(cfg);
    ASSERT_TRUE(unit_->start()) << unit_->output();
    auto at = watch(*unit_, "/ui/move/result", 2, 30000ms);
    ASSERT_EQ(2u, at.size()) << unit_->output();
    // The timeout counts whole seconds of the clock, so a report may come up to a second early.
    EXPECT_GE(ms(at[1] - at[0]), (timeout_s - 1) * 1000 - 300);
    for (const std::string& body : unit_->wait_for_ui("/ui/move/result", 0ms, 0)) {
        int cnt = field(body, "cnt");
        ASSERT_GE(cnt, 1) << body;
        ASSERT_LE(cnt, 5) << body;
        for (int i = 0; i < cnt; ++i) {
            std::string r = "rect" + std::to_string(i);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(body, m, std::regex("<" + r + ">([\\s\\S]*?)</" + r + ">"))) << body;
            std::string box = m[1];
            EXPECT_LE(0, field(box, "sx")) << body;
            EXPECT_LE(field(box, "sx"), field(box, "ex")) << body;
            EXPECT_LT(field(box, "ex"), 640) << body;
            EXPECT_LE(0, field(box, "sy")) << body;
            EXPECT_LE(field(box, "sy"), field(box, "ey")) << body;
            EXPECT_LT(field(box, "ey"), 480) << body;
            EXPECT_GT(field(box, "confidence"), 450) << body;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_search(body, m, std::regex("<url>/var/([0-9]+\\.jpg)</url>"))) << body;
        struct stat st;
        EXPECT_EQ(0, stat(unit_->var(m[1]).c_str(), &st)) << body;
    }

    Process& sipp = lan_.in_peer({"sipp", "-sf", orvik::test::source_path("tests/media/scenarios/uas_video.xml"), "-i",
                             "10.79.0.3", "-p", "5060", "-m", "1", "-timeout", "120s", "-timeout_error", "-nostdin",
                             "-key", "video_port", "7000", "-key", "video_pt", "96", "-key", "video_codec", "H264",
                             "-key", "video_fmtp", "packetization-mode=1",
                             "-trace_err", "-error_file", dir_.file("sipp_errors.log")},
                            dir_.file("sipp.out"));
    ASSERT_TRUE(orvik::test::wait_until(
        [&] {
            // SIPp's port 5060 bound in its namespace.
            return orvik::test::read_file("/proc/" + std::to_string(sipp.pid()) + "/net/udp").find(":13C4 ") !=
                   std::string::npos;
        },
        5000ms));
    ASSERT_EQ(200, unit_->send("/talk/sip/call", "<params><url>sip:2000@10.79.0.3</url></params>").code);
    ASSERT_EQ(1u, unit_->wait_for_ui("/ui/talk/play", 5000ms).size()) << unit_->output();
    size_t before = unit_->wait_for_ui("/ui/move/result", 0ms, 0).size();
    // Two timeouts of the call go by without a report.
    EXPECT_EQ(before, watch(*unit_, "/ui/move/result", before + 1, std::chrono::seconds(2 * timeout_s + 1)).size());
    ASSERT_EQ(200, unit_->send("/talk/stop").code);
    EXPECT_EQ(0, sipp.wait(10000ms)) << orvik::test::read_file(dir_.file("sipp_errors.log"));
    // After the call, reports come again.
    EXPECT_EQ(before + 1, watch(*unit_, "/ui/move/result", before + 1, 30000ms).size()) << unit_->output();
    EXPECT_TRUE(unit_->running());
}

// Each route answers 200 without a body before it acts, and the daemon carries on.
struct RouteCase {
    const char* path;
    const char* body;
};

class DetectorRoutes : public ::testing::TestWithParam<RouteCase> {
protected:
    static void SetUpTestSuite() {
        UnitConfig cfg;
        cfg.model = "975";
        unit = std::make_unique<Unit>(cfg);
        if (!unit->start()) unit.reset();
    }
    static void TearDownTestSuite() { unit.reset(); }
    static std::unique_ptr<Unit> unit;
};
std::unique_ptr<Unit> DetectorRoutes::unit;

TEST_P(DetectorRoutes, AnswersWithoutBody) {
    ASSERT_TRUE(unit);
    const RouteCase& c = GetParam();
    auto reply = unit->send(c.path, c.body);
    EXPECT_EQ(200, reply.code) << c.path;
    EXPECT_EQ("", reply.body) << c.path;
    EXPECT_EQ(200, unit->send("/talk/version").code) << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DetectorRoutes,
    ::testing::Values(RouteCase{"/talk/sip/query", "<params><id>1234</id></params>"},
                      RouteCase{"/talk/sip/sendto", "<params><to>sip:1@10.0.0.9</to><data/></params>"},
                      RouteCase{"/talk/sip/debug", "<params><level>3</level></params>"},
                      RouteCase{"/talk/sip/debug", ""},
                      RouteCase{"/talk/elev/appoint", "<params><floor>3</floor></params>"},
                      RouteCase{"/talk/elev/permit", ""},
                      RouteCase{"/talk/arp/query", "<params><ip>10.0.0.9</ip><id>1</id></params>"},
                      RouteCase{"/talk/arp/query2", "<params><ip>10.0.0.9</ip><data>1</data></params>"},
                      RouteCase{"/talk/broadcast/data", "<params><x>1</x></params>"},
                      RouteCase{"/talk/light/test", "<params><onoff>1</onoff></params>"},
                      RouteCase{"/talk/light/set", "<params><max>9000</max></params>"},
                      RouteCase{"/talk/move/start", ""},
                      RouteCase{"/talk/move/stop", ""},
                      RouteCase{"/talk/qrcode/start", ""},
                      RouteCase{"/talk/qrcode/stop", "junk<<"}),
    [](const auto& info) {
        std::string n = std::string(info.param.path).substr(6) + (info.param.body[0] ? "_body" : "");
        for (char& ch : n)
            if (ch == '/') ch = '_';
        return n + "_" + std::to_string(info.index);
    });

// Started with detection disabled, "/talk/move/start" runs once, returns after its first
// second without touching the camera, and a second start posts nothing.
TEST(MotionDetectorDisabled, StartRunsOnceAndLeavesTheCameraAlone) {
    UnitConfig cfg;
    cfg.model = "975";
    Unit unit(cfg);
    ASSERT_TRUE(unit.start()) << unit.output();
    EXPECT_TRUE(orvik::test::wait_until([&] { return has(unit.output(), "OrvikQrcode::start_thread 0"); }, 5000ms))
        << unit.output();
    EXPECT_FALSE(has(unit.output(), "OrvikMove::process start"));
    ASSERT_EQ(200, unit.send("/talk/move/start").code);
    ASSERT_TRUE(orvik::test::wait_until([&] { return has(unit.output(), "OrvikMove::process start"); }, 5000ms));
    ASSERT_EQ(200, unit.send("/talk/move/start").code);
    ASSERT_EQ(200, unit.send("/talk/qrcode/start").code);
    ASSERT_TRUE(orvik::test::wait_until([&] { return has(unit.output(), "OrvikQrcode::process"); }, 5000ms));
    std::string out = unit.output();
    size_t first = out.find("OrvikMove::process start");
    EXPECT_EQ(std::string::npos, out.find("OrvikMove::process start", first + 1)) << out;
    EXPECT_FALSE(has(out, "IMP_IVS")) << out;
    EXPECT_TRUE(unit.running());
}

}  // namespace
