// The SIP agent in this process against SIPp peers, with the fake user-interface peer taking
// its notices. The test owns the clock, so the call time-outs pass in an instant.
#include <gtest/gtest.h>
#include <osipparser2/sdp_message.h>

#include <atomic>
#include <deque>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "daemon/Globals.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "sipstack/SipContext.h"
#include "tests/harness/AgentWorld.h"
#include "tests/harness/FakeUi.h"
#include "tests/harness/PortProbe.h"
#include "tests/harness/SippPeers.h"
#include "tests/harness/TestSupport.h"

using namespace std::chrono_literals;
using orvik::test::Process;
using orvik::test::TempDir;
using orvik::test::wait_until;

namespace {

constexpr const char* kUnitIp = "10.77.0.1";
constexpr const char* kPeerIp = "10.77.0.2";
constexpr const char* kStrangerIp = "11.0.0.2";  // another network: not a caller of ours

using orvik::test::agent_clock;
time_t test_clock() { return agent_clock(); }

// Records what the agent asks of the media; gives a fixed offer.
class TestMedia : public CallMedia {
public:
    int start() override { return note("start"); }
    int reset(int alternate) override {
        m_rx = test_clock();
        return note("reset " + std::to_string(alternate));
    }
    std::string sdp() override {
        return std::string(
            "v=0\r\no=unit 1 1 IN IP4 10.77.0.1\r\ns=-\r\nc=IN IP4 10.77.0.1\r\nt=0 0\r\n"
            "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
    }
    void parse_sdp(sdp_message* remote) override { note(remote ? "parse" : "parse null"); }
    void sdp_183(const char*) override {}
    int proto_turn() override { return note("proto_turn"); }
    void prepare() override { note("prepare"); }
    void prepare_audio() override { note("prepare_audio"); }
    void start_talk(int no_local) override {
        m_rx = test_clock();
        note("start_talk " + std::to_string(no_local));
    }
    void stop_talk() override { note("stop_talk"); }
    void set_remote_changed() override {}
    void clear_video_destinations() override {}
    void send_dtmf(const char* digits) override { note(std::string("dtmf ") + digits); }
    time_t last_rx() const override { return m_flowing ? test_clock() : m_rx.load(); }

    int count(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const std::string& s : m_log) n += s == what;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.clear();
    }
    std::atomic<bool> m_flowing{false};  // audio keeps arriving

private:
    int note(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(what);
        return 0;
    }
    std::mutex m_mutex;
    std::vector<std::string> m_log;
    std::atomic<time_t> m_rx{0};
};

bool sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

TestMedia* g_media = nullptr;

class Env : public orvik::test::AgentEnvironment {
protected:
    void prepare() override {
        ASSERT_TRUE(orvik::test::enter_private_network());
        // The unit's eth0, the peers' addresses on the same LAN and one on a foreign network.
        ASSERT_TRUE(sh("ip link add eth0 type veth peer name eth0-far && ip link set eth0-far up && ip addr add 10.77.0.1/24 dev eth0 && "
                       "ip addr add 10.77.0.2/24 dev eth0 && ip addr add 11.0.0.2/8 dev eth0 && "
                       "ip link set eth0 up"));
        // The unit's own /var and /orvik, with a user-agent file that ends in a line end.
        ASSERT_TRUE(sh("mkdir -p " + files_.file("var") + " " + files_.file("orvik/bin")));
        ASSERT_TRUE(orvik::test::write_file(files_.file("orvik/bin/user_agent"), "Door Test 1.0\n"));
        ASSERT_TRUE(orvik::test::enter_private_mounts(files_.file("var"), files_.file("orvik")));
        g_media = &media_;
    }
    CallMedia* media() override { return &media_; }

private:
    TempDir files_;
    TestMedia media_;
};

using orvik::test::port_bound;

class SipCall : public ::testing::Test {
protected:
    orvik::test::AgentWorld& world = orvik::test::AgentEnvironment::world();
    OrvikSipTalk& agent = world.agent;
    TestMedia& media = *g_media;
    orvik::test::FakeUi& ui = world.ui;

    void SetUp() override {
        ASSERT_TRUE(wait_until([&] { return !agent.busy(); }, 5s));
        orvik::test::reset_agent_clock();
        g_sys_config.update([&](SysConfigValues& v) { v.talk_timeout = 300; });
        media.m_flowing = false;
        media.clear();
        ui.set_script("");
        ui.clear();
    }
    void TearDown() override {
        if (agent.busy()) agent.stop_talk();
    }

    // SIPp as a caller of the unit (port 0) or as a callee listening on `port`.
    Process& sipp(const std::string& scenario, const std::string& ip, int port, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"sipp"};
        if (port == 0) argv.push_back(std::string(kUnitIp) + ":5060");
        std::vector<std::string> rest{
            "-sf", scenario[0] == '/' ? scenario : orvik::test::source_path("tests/sip/scenarios/" + scenario), "-i", ip, "-p",
            std::to_string(port ? port : 5090 + (int)sipp_.size()), "-m", "1", "-s", "1011111",
            "-timeout", "20s", "-timeout_error", "-nostdin"};
        argv.insert(argv.end(), rest.begin(), rest.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        Process& peer = sipp_.start(argv);
        if (port) { EXPECT_TRUE(wait_until([&] { return port_bound(port); }, 5s)); }
        return peer;
    }
    // Waits for SIPp `i` to end; every step of its scenario must have held.
    void expect_passed(size_t i) { sipp_.expect_passed(i); }
    // The refusing callee with its status filled in (SIPp reads response codes as it loads).
    std::string refusing(int status, int delay_ms = 0) {
        std::string text = orvik::test::read_file(orvik::test::source_path("tests/sip/scenarios/uas_refuse.xml"));
        size_t at = text.find("[status]");
        if (at != std::string::npos) text.replace(at, 8, std::to_string(status));
        if (delay_ms) {
            std::string recv = "<recv request=\"INVITE\" crlf=\"true\"/>";
            at = text.find(recv);
            if (at != std::string::npos)
                text.insert(at + recv.size(), "\n  <pause milliseconds=\"" + std::to_string(delay_ms) + "\"/>");
        }
        std::string file = dir_.file("uas_refuse_" + std::to_string(status) + "_" + std::to_string(delay_ms) + ".xml");
        orvik::test::write_file(file, text);
        return file;
    }
    std::string messages(size_t i) { return sipp_.log(i); }

    std::vector<std::string> ui_paths() {
        std::vector<std::string> out;
        for (const auto& r : ui.requests()) out.push_back(r.path);
        return out;
    }
    std::string last_body(const std::string& path) {
        auto b = ui.bodies(path);
        return b.empty() ? "" : b.back();
    }
    // After a flood: a retransmission the layer took after refusing its first copy may still
    // wait for the agent, and would ring in the next test. The interface keeps refusing until
    // a few loop passes go by without a question.
    void drain_flood() {
        size_t asked = ui.bodies("/ui/dnd").size();
        EXPECT_TRUE(wait_until(
            [&] {
                if (!world.wait_passes(3)) return false;
                size_t now = ui.bodies("/ui/dnd").size();
                bool settled = now == asked;
                asked = now;
                return settled;
            },
            30s));
    }

    TempDir dir_;
    orvik::test::SippPeers sipp_{dir_};
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(SipCall, IncomingCallIsAnsweredAndEndedByTheCaller) {
    unsigned long begun = agent.calls_begun();
    sipp("uac_answer_bye.xml", kPeerIp, 0);
    auto start = ui.wait_for("/ui/talk/start", 5s);
    ASSERT_EQ(1u, start.size());
    EXPECT_TRUE(has(start[0], "<host>door</host>")) << start[0];
    EXPECT_TRUE(has(start[0], "<ip>10.77.0.2</ip>"));
    EXPECT_TRUE(has(start[0], "<proxy>0</proxy>"));
    EXPECT_TRUE(has(start[0], "<user_agent>SippDoor</user_agent>"));
    EXPECT_TRUE(has(start[0], "<user_header>from-sipp</user_header>"));
    EXPECT_TRUE(agent.busy());
    EXPECT_EQ(0, agent.m_answered.load());
    EXPECT_EQ("sip:door@10.77.0.2:5090", agent.remote_uri());

    agent.answer(0, "to-sipp");
    EXPECT_EQ(1, agent.m_answered.load());
    expect_passed(0);
    EXPECT_TRUE(has(messages(0), "X-User-Header: to-sipp"));
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/stop", 5s).size());
    EXPECT_FALSE(agent.busy());
    EXPECT_EQ(begun + 1, agent.calls_begun());
    // The caller's display name "Door" is reported as its place (host2id).
    std::vector<std::string> want{"/ui/dnd", "/ui/talk/host2id", "/ui/talk/start", "/ui/sip/result", "/ui/talk/stop"};
    EXPECT_EQ(want, ui_paths());
    EXPECT_TRUE(has(last_body("/ui/sip/result"), "<result>480</result>"));
    for (const char* step : {"reset 0", "parse", "prepare", "prepare_audio", "start_talk 0", "stop_talk"})
        EXPECT_EQ(1, media.count(step)) << step;
}

TEST_F(SipCall, OutgoingCallIsAnsweredAndEndedWithBye) {
    unsigned long begun = agent.calls_begun();
    sipp("uas_answer.xml", kPeerIp, 5062);
    ASSERT_EQ(0, agent.invite("sip:200@10.77.0.2:5062", 0, "to-callee"));
    EXPECT_EQ(-1, agent.invite("sip:201@10.77.0.2:5062", 0, nullptr)) << "one call at a time";
    EXPECT_EQ(begun + 1, agent.calls_begun());
    auto play = ui.wait_for("/ui/talk/play", 5s);
    ASSERT_EQ(1u, play.size());
    EXPECT_TRUE(has(play[0], "<host>200</host>")) << play[0];
    EXPECT_TRUE(has(play[0], "<ip>10.77.0.2</ip>"));
    EXPECT_TRUE(has(play[0], "<width>352</width>"));
    EXPECT_TRUE(has(play[0], "<height>240</height>"));
    EXPECT_TRUE(has(play[0], "<user_header>from-callee</user_header>"));
    EXPECT_EQ(1, agent.m_answered.load());
    EXPECT_EQ("sip:200@10.77.0.2:5062", agent.remote_uri());
    EXPECT_EQ(0, agent.send_dtmf("12"));
    EXPECT_EQ(1, media.count("dtmf 12"));

    agent.stop_talk();
    expect_passed(0);
    EXPECT_TRUE(has(messages(0), "X-User-Header: to-callee"));
    EXPECT_TRUE(has(messages(0), "From: \"M-1-1-1111\" <sip:1011111@10.77.0.1:5060>"));
    std::vector<std::string> want{"/ui/sip/result", "/ui/sip/ringing", "/ui/sip/result", "/ui/sip/ringing",
                                  "/ui/talk/play", "/ui/talk/stop"};
    EXPECT_EQ(want, ui_paths());
    EXPECT_EQ(1, media.count("start_talk 0"));
    EXPECT_EQ(-1, agent.send_dtmf("1")) << "no call";
}

TEST_F(SipCall, ReInviteWithoutAnOfferKeepsTheMediaAndOffersInTheAnswer) {
    sipp("uac_reinvite_nosdp.xml", kPeerIp, 0);
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/start", 5s).size());
    agent.answer(0, nullptr);
    expect_passed(0);  // the 200 to the re-INVITE carries our offer
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/stop", 5s).size());
    EXPECT_EQ(1, media.count("parse")) << "only the first INVITE had SDP";
    EXPECT_EQ(0, media.count("parse null"));
    EXPECT_EQ(0, media.count("reset 1"));
    EXPECT_EQ(1, media.count("start_talk 0"));
    EXPECT_EQ(1, media.count("stop_talk")) << "the media ran on until the end of the call";
}

TEST_F(SipCall, SecondAnswerOfAForkedInviteIsAcknowledgedAndEnded) {
    sipp("uas_forked_answers.xml", kPeerIp, 5062);
    ASSERT_EQ(0, agent.invite("sip:200@10.77.0.2:5062", 0, nullptr));
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/play", 5s).size());
    // The second branch's dialog gets its BYE at once; the call itself goes on.
    ASSERT_TRUE(wait_until([&] { return has(messages(0), "BYE sip:branch2@"); }, 5s)) << messages(0);
    EXPECT_TRUE(agent.busy());
    EXPECT_FALSE(has(messages(0), "BYE sip:branch1@"));
    agent.stop_talk();
    expect_passed(0);
    EXPECT_TRUE(has(messages(0), "BYE sip:branch1@"));
    EXPECT_EQ(1u, ui.bodies("/ui/talk/play").size());
    EXPECT_EQ(1u, ui.bodies("/ui/talk/stop").size());
}

TEST_F(SipCall, UserAgentComesFromTheFileCutAtItsLineEnd) {
    sipp("uac_refused.xml", kStrangerIp, 0);
    expect_passed(0);
    EXPECT_EQ("Door Test 1.0", agent.user_agent());
    EXPECT_TRUE(has(messages(0), "User-Agent: Door Test 1.0\r\n") || has(messages(0), "User-Agent: Door Test 1.0\n"))
        << messages(0);
}

TEST_F(SipCall, CallerCancelsWhileTheUnitRings) {
    sipp("uac_cancel.xml", kPeerIp, 0);
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/start", 5s).size());
    expect_passed(0);
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/stop", 5s).size());
    EXPECT_TRUE(has(last_body("/ui/sip/result"), "<result>480</result>"));
    EXPECT_FALSE(agent.busy());
}

// Incoming calls the unit refuses: do-not-disturb with the interface's code, or a caller
// on another network.
struct Refusal {
    const char* name;
    const char* dnd_script;
    const char* caller_ip;
    int code;
};

class IncomingRefused : public SipCall, public ::testing::WithParamInterface<Refusal> {};

TEST_P(IncomingRefused, AnswersTheCodeAndTellsTheInterface) {
    const Refusal& r = GetParam();
    if (*r.dnd_script) ui.set_script(r.dnd_script);
    sipp("uac_refused.xml", r.caller_ip, 0);
    expect_passed(0);
    EXPECT_TRUE(has(messages(0), "SIP/2.0 " + std::to_string(r.code))) << messages(0);
    auto busy = ui.wait_for("/ui/talk/busy", 5s);
    ASSERT_EQ(1u, busy.size());
    EXPECT_TRUE(has(busy[0], "<code>" + std::to_string(r.code) + "</code>")) << busy[0];
    EXPECT_TRUE(has(busy[0], "<host>door</host>"));
    EXPECT_TRUE(ui.bodies("/ui/talk/start").empty());
    EXPECT_FALSE(agent.busy());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IncomingRefused,
    ::testing::Values(Refusal{"dnd_busy", "/ui/dnd 200 body=<params><dnd>1</dnd></params>", kPeerIp, 486},
                      Refusal{"dnd_decline", "/ui/dnd 200 body=<params><dnd>1</dnd><code>603</code></params>",
                              kPeerIp, 603},
                      Refusal{"not_for_me", "", kStrangerIp, 486}),
    [](const auto& info) { return std::string(info.param.name); });

// Failure answers to an outgoing call.
class OutgoingRefused : public SipCall, public ::testing::WithParamInterface<int> {};

TEST_P(OutgoingRefused, ReportsTheStatusAndEnds) {
    int status = GetParam();
    sipp(refusing(status), kPeerIp, 5062);
    ASSERT_EQ(0, agent.invite("sip:300@10.77.0.2:5062", 0, nullptr));
    expect_passed(0);
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/stop", 5s).size());
    auto results = ui.bodies("/ui/sip/result");
    ASSERT_EQ(1u, results.size());
    EXPECT_TRUE(has(results[0], "<result>" + std::to_string(status) + "</result>")) << results[0];
    EXPECT_FALSE(agent.busy());
}

INSTANTIATE_TEST_SUITE_P(Cases, OutgoingRefused, ::testing::Values(486, 404, 503, 603));

// No INVITE can go out at all (here the target is no URI): the call fails at once as an
// unanswered one does, and what was set up for it is taken down again.
TEST_F(SipCall, CallWhoseTargetsAllFailAtOnceReportsAndEnds) {
    struct PanelForThisTest {
        PanelForThisTest() : saved(g_panel) { g_panel = 1; }  // a panel prepares video for a call
        ~PanelForThisTest() { g_panel = saved; }
        int saved;
    } panel;
    ASSERT_EQ(0, agent.invite("sip:", 0, nullptr));
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/stop", 5s).size());
    auto results = ui.bodies("/ui/sip/result");
    ASSERT_EQ(1u, results.size());
    EXPECT_TRUE(has(results[0], "<result>480</result>")) << results[0];
    EXPECT_FALSE(agent.busy());
    EXPECT_EQ(1, media.count("stop_talk"));
    EXPECT_EQ(0, media.count("prepare")) << "nothing to send video to";
    // A request that names nobody starts nothing and tells nothing.
    ui.clear();
    media.clear();
    ASSERT_EQ(0, agent.invite(nullptr, 0, nullptr));
    ASSERT_TRUE(world.wait_passes(3));
    EXPECT_TRUE(ui.requests().empty());
    EXPECT_EQ(0, media.count("reset 0"));
}

// Two forks that fail: the call ends with the failure that empties the table, or at once
// with a global failure, which also cancels the fork still ringing.
struct ForkFailure {
    const char* name;
    int first_status;
    int first_delay_ms;
    int second_status;  // 0: the second fork rings until cancelled
    int second_delay_ms;
    int reported;
};

class TwoForksFail : public SipCall, public ::testing::WithParamInterface<ForkFailure> {};

TEST_P(TwoForksFail, ReportsOnceAndEnds) {
    const ForkFailure& c = GetParam();
    sipp(refusing(c.first_status, c.first_delay_ms), kPeerIp, 5062);
    if (c.second_status)
        sipp(refusing(c.second_status, c.second_delay_ms), kPeerIp, 5063);
    else
        sipp("uas_ring_cancel.xml", kPeerIp, 5063);
    memset(g_extra_urls, 0, sizeof g_extra_urls);
    snprintf(g_extra_urls[0].url, sizeof g_extra_urls[0].url, "sip:501@10.77.0.2:5063");
    g_extra_urls[0].used = 1;
    ASSERT_EQ(0, agent.invite("sip:500@10.77.0.2:5062", 0, nullptr));
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/stop", 5s).size());
    expect_passed(0);
    expect_passed(1);
    auto results = ui.bodies("/ui/sip/result");
    ASSERT_FALSE(results.empty());
    EXPECT_TRUE(has(results.back(), "<result>" + std::to_string(c.reported) + "</result>")) << results.back();
    for (const std::string& r : results)
        EXPECT_TRUE(has(r, "<result>180</result>") || r == results.back()) << "one failure reported: " << r;
    EXPECT_FALSE(agent.busy());
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoForksFail,
                         ::testing::Values(ForkFailure{"not_found_then_busy", 404, 0, 486, 400, 486},
                                           ForkFailure{"decline_ends_all", 603, 400, 0, 0, 603}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SipCall, A488IsOfferedAgainOnceThenReported) {
    sipp(refusing(488), kPeerIp, 5062, {"-m", "2"});
    ASSERT_EQ(0, agent.invite("sip:300@10.77.0.2:5062", 0, nullptr));
    expect_passed(0);
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/stop", 5s).size());
    EXPECT_EQ(1, media.count("proto_turn"));
    auto results = ui.bodies("/ui/sip/result");
    ASSERT_EQ(1u, results.size());
    EXPECT_TRUE(has(results[0], "<result>488</result>"));
    EXPECT_FALSE(agent.busy());
}

// Ends of an answered incoming call that the agent decides on its own.
struct Timeout {
    const char* name;
    bool audio_flowing;
    int talk_timeout;
    int advance;
    bool ends;
};

class AnsweredTimeout : public SipCall, public ::testing::WithParamInterface<Timeout> {};

TEST_P(AnsweredTimeout, EndsTheCallWithBye) {
    const Timeout& t = GetParam();
    g_sys_config.update([&](SysConfigValues& v) { v.talk_timeout = t.talk_timeout; });
    media.m_flowing = t.audio_flowing;
    sipp("uac_answer_wait_bye.xml", kPeerIp, 0);
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/start", 5s).size());
    agent.answer(0, nullptr);
    ASSERT_EQ(1, agent.m_answered.load());
    orvik::test::advance_agent_clock(t.advance);
    if (t.ends) {
        ASSERT_EQ(1u, ui.wait_for("/ui/talk/stop", 5s).size());
    } else {
        ASSERT_TRUE(world.wait_passes(3));  // each pass supervises the call
        EXPECT_TRUE(agent.busy());
        EXPECT_TRUE(ui.bodies("/ui/talk/stop").empty());
        agent.stop_talk();
    }
    expect_passed(0);
    EXPECT_FALSE(agent.busy());
}

INSTANTIATE_TEST_SUITE_P(Cases, AnsweredTimeout,
                         ::testing::Values(Timeout{"no_audio_20s", false, 300, 21, true},
                                           Timeout{"talk_time_reached", true, 30, 31, true},
                                           Timeout{"quiet_for_15s", false, 300, 15, false},
                                           Timeout{"talking_under_limit", true, 30, 25, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An outgoing call that rings and is given up: by the 120 s limit or by the user.
class UnansweredEnd : public SipCall, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnansweredEnd, CancelsTheRingingCall) {
    sipp("uas_ring_cancel.xml", kPeerIp, 5062);
    ASSERT_EQ(0, agent.invite("sip:400@10.77.0.2:5062", 0, nullptr));
    ASSERT_EQ(1u, ui.wait_for("/ui/sip/ringing", 5s).size());
    std::string how = GetParam();
    if (how == "ring_limit") {
        orvik::test::advance_agent_clock(100);
        ASSERT_TRUE(world.wait_passes(3));
        EXPECT_TRUE(agent.busy()) << "still within the ringing limit";
        orvik::test::advance_agent_clock(21);
        ASSERT_EQ(1u, ui.wait_for("/ui/talk/stop", 5s).size());
    } else {
        agent.hangup(603);
        EXPECT_FALSE(agent.busy());
    }
    expect_passed(0);
    EXPECT_FALSE(agent.busy());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnansweredEnd, ::testing::Values("ring_limit", "hangup"));

// What a SIP scanner does to a door unit: a stream of INVITEs while it is in do-not-disturb.
// Each one is refused, by the interface's answer (486) or, when more wait than the unit can
// take soon, at once by the SIP layer (503); none after SIPp has given up on it (how late is
// the benchmark's figure).
TEST_F(SipCall, FloodOfInvitesInDoNotDisturbIsAllAnswered) {
    constexpr int kInvites = 300;
    ui.set_script("/ui/dnd 200 body=<params><dnd>1</dnd></params>");
    unsigned long dropped_before = agent.m_udp->dropped();
    sipp("uac_flood_dnd.xml", kPeerIp, 0,
         {"-m", std::to_string(kInvites), "-r", "100", "-l", "400"});
    expect_passed(0);
    size_t refused = agent.m_udp->dropped() - dropped_before;
    ASSERT_TRUE(wait_until([&] { return ui.bodies("/ui/talk/busy").size() + refused >= (size_t)kInvites; }, 10s))
        << ui.bodies("/ui/talk/busy").size() << " + " << refused;
    // At most one refusal by the interface per INVITE: no retransmission went unanswered long
    // enough to be taken twice. (The layer's 503 is stateless: an INVITE and its
    // retransmission waiting together are refused twice.)
    EXPECT_LE(ui.bodies("/ui/talk/busy").size(), (size_t)kInvites);
    EXPECT_FALSE(agent.busy());
    drain_flood();
}

// Beyond the backlog the layer refuses new calls at once; those already taken are answered.
TEST_F(SipCall, BurstBeyondTheBacklogIsRefusedAtOnce) {
    constexpr int kInvites = 40;
    agent.m_udp->set_max_backlog(4);
    // The interface takes its time with each INVITE's question, so they pile up.
    ui.set_script("/ui/dnd 200 delay=100 body=<params><dnd>1</dnd></params>");
    unsigned long dropped_before = agent.m_udp->dropped();
    sipp("uac_flood_dnd.xml", kPeerIp, 0,
         {"-m", std::to_string(kInvites), "-r", "1000", "-l", "400"});
    expect_passed(0);
    size_t refused = agent.m_udp->dropped() - dropped_before;
    EXPECT_GT(refused, 0u);
    ASSERT_TRUE(wait_until([&] { return ui.bodies("/ui/talk/busy").size() + refused >= (size_t)kInvites; }, 10s));
    EXPECT_LE(ui.bodies("/ui/talk/busy").size(), (size_t)kInvites);
    drain_flood();
}

TEST_F(SipCall, ParallelForksFirstAnswerWinsTheOtherIsCancelled) {
    sipp("uas_answer.xml", kPeerIp, 5062);
    sipp("uas_ring_cancel.xml", kPeerIp, 5063);
    memset(g_extra_urls, 0, sizeof g_extra_urls);
    snprintf(g_extra_urls[1].url, sizeof g_extra_urls[1].url, "sip:500@10.77.0.2:5063");
    g_extra_urls[1].used = 1;
    ASSERT_EQ(0, agent.invite("sip:200@10.77.0.2:5062", 0, nullptr));
    EXPECT_EQ(0, g_extra_urls[1].used);
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/play", 5s).size());
    expect_passed(1);  // the ringing fork got its CANCEL
    agent.stop_talk();
    expect_passed(0);
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/stop", 5s).size());
    EXPECT_EQ(1u, ui.bodies("/ui/talk/play").size());
    EXPECT_EQ(3u, ui.bodies("/ui/sip/ringing").size()) << "two forks rang, one answered";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Env);
    return RUN_ALL_TESTS();
}
