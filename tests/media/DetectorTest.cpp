// The QR-code reader and the person detector of a panel unit on the simulated sensor: what
// reaches the user interface, how often, and not during a call (SIPp answers one); and the
// service's detector and trace routes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/Unit.h"
#include "tests/harness/UnitPeerLanTest.h"
#include "tests/lan/ProbeSocket.h"
#include "tools/sandbox_unit.h"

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

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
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
    // When the detector decided to report (its line in the output) and when each result reached
    // the user interface.
    std::vector<Clock::time_point> decided, told;
    orvik::test::wait_until(
        [&] {
            size_t d = count(unit_->output(), "OrvikMove::report ---");
            while (decided.size() < d) decided.push_back(Clock::now());
            size_t n = unit_->wait_for_ui("/ui/move/result", 0ms, 0).size();
            while (told.size() < n) told.push_back(Clock::now());
            return told.size() >= 2 && decided.size() >= 2;
        },
        30000ms);
    ASSERT_EQ(2u, told.size()) << unit_->output();
    ASSERT_LE(2u, decided.size()) << unit_->output();
    // Timed where the detector decides: each result then waits for its snapshot, whose time
    // varies with the load. The timeout counts whole seconds of the clock, so a report may be
    // decided up to a second early.
    EXPECT_GE(ms(decided[1] - decided[0]), (timeout_s - 1) * 1000 - 300);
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

// The detector, light, LAN and trace routes, one unit each on a LAN of its own. Each route
// answers 200 without a body before it acts; what it did shows where it lands: the unit's user
// interface, its camera light, its output, or a probe on the LAN (the peer's address, which is
// also the unit's talk server).
constexpr const char* kRouteUnitIp = "10.83.0.2";
constexpr const char* kRouteUnitId = "1019901";  // a panel's id
constexpr const char* kRoutePeerIp = "10.83.0.3";
constexpr const char* kRefusalNote = "sip: refused a PUBLISH with 501";

class DetectorRoutes;

struct RouteCase {
    const char* name;
    const char* path;
    const char* body;
    const char* sys;      // the unit's configuration besides its talk server
    const char* picture;  // the camera's picture; "qr" shows a code
    void (*before)(DetectorRoutes&);  // brings the unit where the effect shows; may be null
    void (*effect)(DetectorRoutes&);  // what the route must have done
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.path << " " << c.body; }

class DetectorRoutes : public orvik::test::UnitPeerLanTest<::testing::TestWithParam<RouteCase>> {
public:
    DetectorRoutes() : UnitPeerLanTest("orvik-rte", "10.83.0") {}

    Unit& unit() { return *unit_; }
    const RouteCase& row() const { return GetParam(); }

    // The first datagram to the probe's port within the wait that holds every part; "" if none.
    std::string wait_datagram(int port, const std::vector<std::string>& parts,
                              std::chrono::milliseconds wait = 10000ms) {
        int fd = probes_.at(port);
        auto end = Clock::now() + wait;
        while (Clock::now() < end) {
            std::string d = orvik::test::receive(fd, 100ms);
            bool all = !d.empty();
            for (const std::string& p : parts) all = all && has(d, p);
            if (all) return d;
        }
        return "";
    }

    // Replaces the unit's configuration file (row's settings plus `extra`) and has it reloaded.
    void reconfigure(const std::string& extra) {
        ASSERT_TRUE(orvik::test::write_file(unit().orvik("cfg/sys.xml"),
                                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + sys_xml(extra) + "\n"));
        ASSERT_EQ(200, unit().send("/talk/setid").code);
        handled();
    }

    // Requests are handled one at a time: once this one is answered, the earlier ones are done.
    void handled() { ASSERT_EQ(200, unit().send("/talk/version").code); }

    std::string led() { return orvik::test::read_file(unit().gpio("gpio8/value")).substr(0, 1); }
    bool led_becomes(const char* value) {
        return orvik::test::wait_until([&] { return led() == value; }, 10000ms);
    }

    // A request of a method the unit's SIP layer does not know, from the probe; the unit's
    // refusal has come back (and any trace of it been written) when this returns.
    void provoke_refusal() {
        std::string call_id = "probe-" + std::to_string(++refusals_);
        std::string unit_uri = std::string("sip:") + kRouteUnitId + "@" + kRouteUnitIp;
        std::string text = "PUBLISH " + unit_uri + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP " + kRoutePeerIp +
                           ":5060;branch=z9hG4bK" + call_id + "\r\n" + "From: <sip:probe@" + kRoutePeerIp +
                           ">;tag=1\r\n" + "To: <" + unit_uri + ">\r\n" + "Call-ID: " + call_id + "\r\n" +
                           "CSeq: 1 PUBLISH\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5060);
        inet_aton(kRouteUnitIp, &to.sin_addr);
        ASSERT_EQ(ssize_t(text.size()), sendto(probes_.at(5060), text.data(), text.size(), 0,
                                                reinterpret_cast<sockaddr*>(&to), sizeof to));
        ASSERT_NE("", wait_datagram(5060, {"SIP/2.0 501", call_id}));
    }
    size_t refusal_notes() { return count(unit().output(), kRefusalNote); }

    // After a stop has been handled, at most one more request to `path` comes (one already
    // under way) over a window that would hold two more if it had not stopped.
    void expect_stopped(const std::string& path, std::chrono::milliseconds window) {
        handled();
        size_t stopped = unit().wait_for_ui(path, 0ms, 0).size();
        EXPECT_LE(watch(unit(), path, stopped + 2, window).size(), stopped + 1) << unit().output();
    }

protected:
    void SetUp() override {
        UnitPeerLanTest::SetUp();
        if (HasFatalFailure()) return;
        // The unit reaches the discovery group through eth0, where the probe has joined it.
        ASSERT_EQ(0, orvik::sandbox::run_command(
                         {"ip", "-n", lan_.unit_ns, "route", "add", "224.0.0.0/4", "dev", "eth0"}));
        for (int port : {5060, 8400, 9060}) {
            int fd = orvik::test::open_probe_socket(lan_.peer_ns, port, kRoutePeerIp);
            ASSERT_GE(fd, 0) << port;
            probes_[port] = fd;
        }
        ip_mreq group{};
        inet_aton("238.9.9.1", &group.imr_multiaddr);
        inet_aton(kRoutePeerIp, &group.imr_interface);
        ASSERT_EQ(0, setsockopt(probes_[8400], IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group));
    }
    void TearDown() override {
        for (auto& p : probes_) close(p.second);
        UnitPeerLanTest::TearDown();
    }

    std::string sys_xml(const std::string& extra) const {
        return std::string("<sys><talk><server>") + kRoutePeerIp + "</server></talk>" + row().sys + extra + "</sys>";
    }
    std::string picture() {
        std::string p = row().picture;
        if (p != "qr") return p;
        std::string png = dir_.file("qr.png");
        EXPECT_EQ(0, system(("qrencode -s 8 -m 4 -o " + png + " 'orvik gate 2046'").c_str()));
        return "file:" + png;
    }

    std::map<int, int> probes_;
    int refusals_ = 0;
};

TEST_P(DetectorRoutes, AnswersAtOnceAndActs) {
    const RouteCase& c = GetParam();
    UnitConfig cfg;
    cfg.netns = lan_.unit_ns;
    cfg.model = "975";
    cfg.sys_xml = sys_xml("");
    cfg.env = {"ORVIK_VIDEO_SOURCE=" + picture(), "ORVIK_CAMSYS_LOG=/var/camsys.log"};
    unit_ = std::make_unique<Unit>(cfg);
    ASSERT_TRUE(unit_->start()) << unit_->output();
    // Messages go out once start-up is over: the unit's own id is known only from then on.
    ASSERT_TRUE(orvik::test::wait_until([&] { return unit_->sip_loop_runs(); }, 10000ms)) << unit_->output();
    if (c.before) {
        c.before(*this);
        if (HasFatalFailure()) return;
    }
    auto reply = unit_->send(c.path, c.body);
    EXPECT_EQ(200, reply.code);
    EXPECT_EQ("", reply.body);
    c.effect(*this);
    EXPECT_TRUE(unit_->running());
}

std::string peer_uri() { return std::string("sip:2000@") + kRoutePeerIp; }
std::string unit_url() { return std::string("<url>sip:") + kRouteUnitId + "@" + kRouteUnitIp + ":5060</url>"; }

const RouteCase kRouteCases[] = {
    // The look-up by id: discovery on the LAN, then the question to the message centre.
    {"sip_query", "/talk/sip/query", "<params><id>1011112</id></params>", "", "pattern", nullptr,
     [](DetectorRoutes& t) {
         EXPECT_NE("", t.wait_datagram(8400, {"<active>discover</active>", "<type>req</type>", "<id>1011112</id>"}));
         std::string query = t.wait_datagram(9060, {"MESSAGE sip:msg@", "/msg/talk/query"});
         EXPECT_TRUE(has(query, "<to>1011112</to>")) << query;
         EXPECT_TRUE(has(query, std::string("<id>") + kRouteUnitId + "</id>")) << query;
     }},
    // Only the first element under data travels, as the MESSAGE's body.
    {"sip_sendto", "/talk/sip/sendto",
     "<params><to>sip:2000@10.83.0.3</to><data><door><state>open</state></door></data></params>", "", "pattern",
     nullptr,
     [](DetectorRoutes& t) {
         std::string m = t.wait_datagram(5060, {"MESSAGE " + peer_uri(), "<state>open</state>"});
         ASSERT_NE("", m);
         EXPECT_TRUE(has(m, "<door>")) << m;
         EXPECT_FALSE(has(m, "<params>")) << m;
         EXPECT_FALSE(has(m, "<data>")) << m;
     }},
    // The refusal of an unknown request is traced from level 6 on; the start-up level is below.
    {"sip_debug_on", "/talk/sip/debug", "<params><level>6</level></params>", "", "pattern",
     [](DetectorRoutes& t) {
         t.provoke_refusal();
         ASSERT_EQ(0u, t.refusal_notes()) << t.unit().output();
     },
     [](DetectorRoutes& t) {
         t.provoke_refusal();
         EXPECT_EQ(1u, t.refusal_notes()) << t.unit().output();
     }},
    // Without a level every trace is off.
    {"sip_debug_off", "/talk/sip/debug", "", "", "pattern",
     [](DetectorRoutes& t) {
         ASSERT_EQ(200, t.unit().send("/talk/sip/debug", "<params><level>7</level></params>").code);
         t.provoke_refusal();
         ASSERT_EQ(1u, t.refusal_notes()) << t.unit().output();
     },
     [](DetectorRoutes& t) {
         t.provoke_refusal();
         EXPECT_EQ(1u, t.refusal_notes()) << t.unit().output();
     }},
    // The caller's document with the elevator envelope, whose keys replace the caller's own.
    {"elev_appoint", "/talk/elev/appoint",
     "<params><to>sip:2000@10.83.0.3</to><floor>3</floor><event>lift</event></params>", "", "pattern", nullptr,
     [](DetectorRoutes& t) {
         std::string m = t.wait_datagram(5060, {"MESSAGE " + peer_uri(), "<event>appoint</event>"});
         ASSERT_NE("", m);
         EXPECT_TRUE(has(m, "<app>elev</app>")) << m;
         EXPECT_TRUE(has(m, "<event_url>/elev/appoint</event_url>")) << m;
         EXPECT_TRUE(has(m, "<floor>3</floor>")) << m;
         EXPECT_FALSE(has(m, "<event>lift</event>")) << m;
     }},
    {"elev_permit", "/talk/elev/permit", "<params><to>sip:2000@10.83.0.3</to></params>", "", "pattern", nullptr,
     [](DetectorRoutes& t) {
         std::string m = t.wait_datagram(5060, {"MESSAGE " + peer_uri(), "<event>permit</event>"});
         ASSERT_NE("", m);
         EXPECT_TRUE(has(m, "<app>elev</app>")) << m;
         EXPECT_TRUE(has(m, "<event_url>/elev/permit</event_url>")) << m;
     }},
    // A discover answer to one address, as if it had looked this unit up.
    {"arp_query", "/talk/arp/query", "<params><ip>10.83.0.3</ip><id>1019901</id></params>", "", "pattern", nullptr,
     [](DetectorRoutes& t) {
         EXPECT_NE("", t.wait_datagram(8400, {"<active>discover</active>", "<type>ack</type>", unit_url()}))
             << t.unit().output();
     }},
    // The announcement to one address, from the unit its number selects: "1019901" reads 99,
    // selected by 99 % 15 + 1.
    {"arp_query2", "/talk/arp/query2", "<params><ip>10.83.0.3</ip><data>10</data></params>", "", "pattern", nullptr,
     [](DetectorRoutes& t) {
         EXPECT_NE("", t.wait_datagram(8400, {"<active>arp_query</active>", "<arp_id>1019901</arp_id>", unit_url()}));
     }},
    {"broadcast_data", "/talk/broadcast/data", "<event><note>wet paint</note></event>", "", "pattern", nullptr,
     [](DetectorRoutes& t) {
         EXPECT_NE("", t.wait_datagram(8400, {"<active>broadcast_data</active>", "<note>wet paint</note>"}));
     }},
    {"light_test_on", "/talk/light/test", "<params><onoff>1</onoff></params>", "", "pattern",
     [](DetectorRoutes& t) { ASSERT_EQ("0", t.led()); },
     [](DetectorRoutes& t) { EXPECT_TRUE(t.led_becomes("1")) << t.led(); }},
    {"light_test_off", "/talk/light/test", "", "", "pattern",
     [](DetectorRoutes& t) {
         ASSERT_EQ(200, t.unit().send("/talk/light/test", "<params><onoff>1</onoff></params>").code);
         ASSERT_TRUE(t.led_becomes("1"));
     },
     [](DetectorRoutes& t) { EXPECT_TRUE(t.led_becomes("0")) << t.led(); }},
    // A mid-grey picture is neither dark nor bright for the light test's own thresholds; with
    // the upper one set below its exposure, the running light test finds it dark.
    {"light_set", "/talk/light/set", "<params><max>500</max></params>", "", "level:60",
     [](DetectorRoutes& t) {
         // Each encoding period begins with the light test's own thresholds (and the ISP's day
         // mode): the route acts on a running one.
         auto resets = [&] {
             return count(orvik::test::read_file(t.unit().var("camsys.log")), "cam_tuning_set_running_mode");
         };
         size_t before = resets();
         ASSERT_EQ(200, t.unit().send("/talk/encode/start").code);
         ASSERT_TRUE(orvik::test::wait_until([&] { return resets() > before; }, 10000ms)) << t.unit().output();
         ASSERT_EQ("0", t.led());
     },
     [](DetectorRoutes& t) { EXPECT_TRUE(t.led_becomes("1")) << t.unit().output(); }},
    // Motion detection enabled in a reloaded configuration waits for the route.
    {"move_start", "/talk/move/start", "", "", "pattern",
     [](DetectorRoutes& t) {
         t.reconfigure("<motion><enable>1</enable><sensitivity>1</sensitivity><timeout>5</timeout></motion>");
     },
     [](DetectorRoutes& t) {
         EXPECT_EQ(1u, t.unit().wait_for_ui("/ui/move/result", 30000ms).size()) << t.unit().output();
     }},
    // Reports end with the run: one already under way may still come.
    {"move_stop", "/talk/move/stop", "",
     "<motion><enable>1</enable><sensitivity>1</sensitivity><timeout>1</timeout></motion>", "pattern",
     [](DetectorRoutes& t) {
         ASSERT_EQ(1u, t.unit().wait_for_ui("/ui/move/result", 30000ms).size()) << t.unit().output();
     },
     // Reports come every 3 s (the snapshots' pace).
     [](DetectorRoutes& t) { t.expect_stopped("/ui/move/result", 8000ms); }},
    {"qrcode_start", "/talk/qrcode/start", "", "", "qr",
     [](DetectorRoutes& t) { t.reconfigure("<qrcode><enable>1</enable></qrcode>"); },
     [](DetectorRoutes& t) {
         auto got = t.unit().wait_for_ui("/ui/qrcode/result", 20000ms);
         ASSERT_EQ(1u, got.size()) << t.unit().output();
         EXPECT_TRUE(has(got[0], "<data>orvik gate 2046</data>")) << got[0];
     }},
    // The body is not read.
    {"qrcode_stop", "/talk/qrcode/stop", "junk<<", "<qrcode><enable>1</enable></qrcode>", "qr",
     [](DetectorRoutes& t) {
         ASSERT_EQ(1u, t.unit().wait_for_ui("/ui/qrcode/result", 20000ms).size()) << t.unit().output();
     },
     // The code is told once a second while it is read.
     [](DetectorRoutes& t) { t.expect_stopped("/ui/qrcode/result", 4000ms); }},
};

INSTANTIATE_TEST_SUITE_P(Table, DetectorRoutes, ::testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
