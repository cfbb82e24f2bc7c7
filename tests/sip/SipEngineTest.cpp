// Calls of the SIP agent with the real call media engine behind it, checked on the wire with
// SIPp: the offers and answers the engine builds at the moments the agent asks for them.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <regex>

#include "base/SysConfig.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "media/audio/OrvikAudio.h"
#include "tests/harness/AgentWorld.h"
#include "tests/harness/PortProbe.h"
#include "tests/harness/SippPeers.h"
#include "tests/harness/TestSupport.h"

using namespace std::chrono_literals;
using orvik::test::Process;
using orvik::test::TempDir;
using orvik::test::wait_until;

namespace {

constexpr const char* kPeerIp = "10.77.0.2";

// True only when the shell command exits with status 0. Any failure in a `&&` chain makes the
// whole command fail.
bool sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

// Global environment that every test shares: a private network and private mounts, with the
// agent's engine supplying call media.
class Env : public orvik::test::AgentEnvironment {
protected:
    void prepare() override {
        ASSERT_TRUE(orvik::test::enter_private_network());
        ASSERT_TRUE(sh("ip link add eth0 type veth peer name eth0-far && ip link set eth0-far up && "
                       "ip addr add 10.77.0.1/24 dev eth0 && ip addr add 10.77.0.2/24 dev eth0 && ip link set eth0 up"));
        // The directories must exist before enter_private_mounts mounts them. An ASSERT failure
        // here returns from prepare at once.
        ASSERT_TRUE(sh("mkdir -p " + files_.file("var") + " " + files_.file("orvik/bin")));
        ASSERT_TRUE(orvik::test::enter_private_mounts(files_.file("var"), files_.file("orvik")));
        // The audio engine's thread is started once, after the network and mounts, and serves
        // every test.
        g_orvik_audio.start_thread();
    }
    // Null: the agent's own engine.
    CallMedia* media() override { return nullptr; }

private:
    // Holds the var and orvik/bin directories that the private mounts use.
    TempDir files_;
};

using orvik::test::port_bound;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The m= lines of a message's body.
std::vector<std::string> media_lines(const std::string& msg) {
    std::vector<std::string> out;
    // A plain `^` matches only at the start of the input, so `(^|\n)` also catches each m= line
    // after a newline. Group 2 stops before the `\r`. For example, "...\r\nm=audio 6000 RTP/AVPF 0
    // 8\r\n" gives "m=audio 6000 RTP/AVPF 0 8".
    std::regex m_line("(^|\n)(m=[^\r\n]*)");
    for (std::sregex_iterator it(msg.begin(), msg.end(), m_line), end; it != end; ++it) out.push_back((*it)[2]);
    return out;
}

// Every test uses the one agent and fake UI held by the environment's world, so each test must
// leave the agent idle.
class SipEngine : public ::testing::Test {
protected:
    orvik::test::AgentWorld& world = orvik::test::AgentEnvironment::world();
    OrvikSipTalk& agent = world.agent;
    orvik::test::FakeUi& ui = world.ui;

    void SetUp() override {
        // A call left over from the previous test must end within 5 s, or the test fails before it
        // starts.
        ASSERT_TRUE(wait_until([&] { return !agent.busy(); }, 5s));
        orvik::test::reset_agent_clock();
        // AVPF is switched on so that first offers carry RTP/AVPF, and the audio port is fixed at
        // 6000.
        g_sys_config.update([&](SysConfigValues& v) {
            v.talk_avpf = 1;
            v.rtp_port_audio = 6000;
        });
        g_panel = 0;
        ui.set_script("");
        ui.clear();
    }
    void TearDown() override {
        // Stops any call still running, so that the next SetUp finds the agent idle.
        if (agent.busy()) agent.stop_talk();
    }

    Process& sipp(const std::string& scenario, int port, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"sipp"};
        if (port == 0) argv.push_back("10.77.0.1:5060");
        // A scenario path starting with '/' is used as it stands; any other is looked up under
        // tests/sip/scenarios. The `extra` arguments are appended after these defaults.
        std::vector<std::string> rest{
            "-sf", scenario[0] == '/' ? scenario : orvik::test::source_path("tests/sip/scenarios/" + scenario), "-i",
            kPeerIp, "-p", std::to_string(port ? port : 5090), "-m", "1", "-s", "1011111", "-mp", "7000", "-timeout",
            "20s", "-timeout_error", "-nostdin"};
        argv.insert(argv.end(), rest.begin(), rest.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Peers are indexed in the order they were started, so the first one started is index 0
        // for expect_passed, log and received.
        Process& peer = sipp_.start(argv);
        if (port) {
            // EXPECT rather than ASSERT, so a slow bind is reported but the test goes on.
            EXPECT_TRUE(wait_until([&] { return port_bound(port); }, 5s));
        }
        return peer;
    }
    void expect_passed(size_t i) { sipp_.expect_passed(i); }
    std::string log(size_t i) { return sipp_.log(i); }
    // Messages SIPp `i` received whose first line begins with `start`, oldest first.
    std::vector<std::string> received(size_t i, const std::string& start) { return sipp_.received(i, start); }
    // The refusing callee answering every INVITE with `status`.
    std::string refusing(int status) {
        std::string text = orvik::test::read_file(orvik::test::source_path("tests/sip/scenarios/uas_refuse.xml"));
        // Replaces only the first "[status]"; 8 is that placeholder's length. A template without
        // it is written out unchanged.
        size_t at = text.find("[status]");
        if (at != std::string::npos) text.replace(at, 8, std::to_string(status));
        // One file per status, so peers that refuse with different statuses never overwrite each
        // other's scenario.
        std::string file = dir_.file("uas_refuse_" + std::to_string(status) + ".xml");
        orvik::test::write_file(file, text);
        return file;
    }

    TempDir dir_;
    // dir_ is declared first, so it is built before sipp_, which is given it, and outlives it.
    orvik::test::SippPeers sipp_{dir_};
};

TEST_F(SipEngine, OfferAfterA488IsPlainRtpAvpAndStillComplete) {
    // "-m 2" lets the refusing callee take both INVITEs: the first offer and the one sent after
    // the 488.
    sipp(refusing(488), 5062, {"-m", "2"});
    ASSERT_EQ(0, agent.invite("sip:300@10.77.0.2:5062", 0, nullptr));
    expect_passed(0);
    // The call ends exactly once after the second refusal.
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/stop", 5s).size());
    auto invites = received(0, "INVITE ");
    ASSERT_EQ(2u, invites.size()) << log(0);
    auto first = media_lines(invites[0]);
    auto second = media_lines(invites[1]);
    ASSERT_EQ(1u, first.size()) << invites[0];
    // AVPF comes from SetUp's talk_avpf = 1.
    EXPECT_TRUE(std::regex_match(first[0], std::regex("m=audio [0-9]+ RTP/AVPF( [0-9]+)+"))) << first[0];
    ASSERT_EQ(first.size(), second.size()) << invites[1];
    // Same port and formats; only the profile turned.
    std::string turned = std::regex_replace(first[0], std::regex(" RTP/AVPF "), " RTP/AVP ");
    EXPECT_EQ(turned, second[0]);
    // "Still complete": the second offer keeps its PCMU rtpmap line.
    EXPECT_TRUE(has(invites[1], "a=rtpmap:0 PCMU/8000")) << invites[1];
    EXPECT_FALSE(agent.busy());
}

// The unit's answer to a re-INVITE, without and with a new offer from the far end.
struct ReInvite {
    // Names the test instance.
    const char* name;
    const char* scenario;
    // Whether the far end's re-INVITE carries an SDP offer.
    bool new_offer;
};

class SipEngineReInvite : public SipEngine, public ::testing::WithParamInterface<ReInvite> {};

TEST_P(SipEngineReInvite, AnswerCarriesTheEnginesDescription) {
    const ReInvite& c = GetParam();
    // AVPF is off, so both answers must match the plain RTP/AVP patterns below.
    g_sys_config.update([&](SysConfigValues& v) { v.talk_avpf = 0; });
    sipp(c.scenario, 0);
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/start", 5s).size());
    agent.answer(0, nullptr);
    expect_passed(0);
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/stop", 5s).size());
    // Keeps only 200 responses whose text contains " INVITE", such as a "CSeq: 1 INVITE" line.
    // This drops the 200s for a BYE, leaving the answers to the first INVITE and to the re-INVITE.
    auto oks = received(0, "SIP/2.0 200");
    std::vector<std::string> invite_oks;
    for (const std::string& m : oks)
        if (has(m, " INVITE")) invite_oks.push_back(m);
    ASSERT_EQ(2u, invite_oks.size()) << log(0);
    auto answer = media_lines(invite_oks[0]);
    auto again = media_lines(invite_oks[1]);
    ASSERT_EQ(1u, answer.size()) << invite_oks[0];
    ASSERT_EQ(1u, again.size()) << invite_oks[1];
    // The answer to the re-INVITE names the agent's own address as its connection.
    EXPECT_TRUE(has(invite_oks[1], "c=IN IP4 10.77.0.1")) << invite_oks[1];
    std::smatch m0, m1;
    // Group 1 is the media port and group 2 the format list.
    ASSERT_TRUE(std::regex_match(answer[0], m0, std::regex("m=audio ([0-9]+) RTP/AVP (.*)")));
    ASSERT_TRUE(std::regex_match(again[0], m1, std::regex("m=audio ([0-9]+) RTP/AVP (.*)"))) << again[0];
    // The scenario's first offer had PCMU only, so the answer's format list starts with 0.
    EXPECT_EQ("0", std::string(m0[2]).substr(0, 1)) << "the first offer had PCMU only: " << answer[0];
    if (c.new_offer) {
        // New sessions on the alternate ports, answering PCMA, the only format offered.
        EXPECT_NE(m0[1], m1[1]) << again[0];
        EXPECT_EQ("8", std::string(m1[2]).substr(0, 1)) << again[0];
        EXPECT_TRUE(has(invite_oks[1], "a=rtpmap:8 PCMA/8000")) << invite_oks[1];
    } else {
        // The media runs on: the same port, offered again.
        EXPECT_EQ(m0[1], m1[1]) << again[0];
        EXPECT_TRUE(has(invite_oks[1], "a=rtpmap:0 PCMU/8000")) << invite_oks[1];
    }
    EXPECT_FALSE(agent.busy());
}

// The lambda turns each case's name into the test's suffix, such as ".../with_offer".
INSTANTIATE_TEST_SUITE_P(Cases, SipEngineReInvite,
                         ::testing::Values(ReInvite{"without_offer", "uac_reinvite_nosdp.xml", false},
                                           ReInvite{"with_offer", "uac_reinvite_offer.xml", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Env);
    return RUN_ALL_TESTS();
}
