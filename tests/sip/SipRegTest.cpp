// The SIP agent's registrations, keep-alive, SRV look-ups and INFO DTMF in this process,
// against SIPp as registrar or caller and dnsmasq as the DNS server, inside the test's own
// network and mount namespaces. The servers run in a second network namespace behind the
// unit's eth0, so the agent keeps the device's ports. The test owns the agent's clock, so
// the 30 s keep-alive, the 60 s port toggle and the learned refresh intervals pass in an instant.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <thread>

#include "daemon/Globals.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "sipstack/SipContext.h"
#include "tests/harness/AgentWorld.h"
#include "tests/harness/FakeUi.h"
#include "tests/harness/SignallingOnlyMedia.h"
#include "tests/harness/PortProbe.h"
#include "tests/harness/SippPeers.h"
#include "tests/harness/TestSupport.h"

using namespace std::chrono_literals;
using orvik::test::Process;
using orvik::test::TempDir;
using orvik::test::wait_until;

namespace {

constexpr const char* kServerIp = "10.77.0.2";   // the talk server
constexpr const char* kAccountIp = "10.77.0.3";  // the SIP account's server
// How long a test waits for what it expects: a passing test never waits that long, and a
// loaded machine running a sanitizer may need much of it.
constexpr auto kWait = std::chrono::seconds(15);

// Servers that go away with a request of the unit's unanswered: the request outlives its
// test (its transaction resends it for 32 s), so no later test's server may listen there.
constexpr const char* kSilentIp = "10.77.0.4";   // a talk server nobody answers on 5060
constexpr const char* kRetiredIp = "10.77.0.5";  // an account's server gone before its un-REGISTER

// The servers' network namespace, at the far end of the unit's eth0.
std::string g_peer_ns;

time_t test_clock() { return orvik::test::agent_clock(); }
// The clock only moves forwards: the agent counts a step back as time passed.
void advance(long seconds) { orvik::test::advance_agent_clock(seconds); }

// Video sources the INFO digits selected.
std::mutex g_switches_lock;
std::vector<int> g_switches;
TempDir* g_root = nullptr;

bool sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

class Env : public orvik::test::AgentEnvironment {
protected:
    void prepare() override {
        ASSERT_TRUE(orvik::test::enter_private_network());
        ASSERT_TRUE(sh("ip link add eth0 type veth peer name eth0-far && "
                       "ip addr add 10.77.0.1/24 dev eth0 && ip link set eth0 up"));
        // /var and /orvik of the test's own, and a resolver that asks the test's dnsmasq.
        g_root = &root_;
        ASSERT_TRUE(sh("mkdir -p " + root_.file("var/nfs/cert") + " " + root_.file("orvik")));
        ASSERT_TRUE(orvik::test::write_file(root_.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
        ASSERT_TRUE(orvik::test::enter_private_mounts(root_.file("var"), root_.file("orvik")));
        ASSERT_EQ(0, mount(root_.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr));
        // Held by a mount of the test's own: it goes with the test even if the test dies.
        g_peer_ns = "orvik-reg-" + std::to_string(getpid());
        const std::string in_ns = "ip -n " + g_peer_ns + " ";
        ASSERT_TRUE(sh("ip netns add " + g_peer_ns + " && ip link set eth0-far netns " + g_peer_ns + " && " + in_ns +
                       "addr add 10.77.0.2/24 dev eth0-far && " + in_ns + "addr add 10.77.0.3/24 dev eth0-far && " +
                       in_ns + "addr add 10.77.0.4/24 dev eth0-far && " + in_ns +
                       "addr add 10.77.0.5/24 dev eth0-far && " + in_ns + "link set lo up && " + in_ns +
                       "link set eth0-far up"));
    }
    CallMedia* media() override { return &media_; }
    void configure(OrvikSipTalk& agent) override {
        agent.m_info.set_video_switch([](int index) {
            std::lock_guard<std::mutex> lock(g_switches_lock);
            g_switches.push_back(index);
        });
    }
    bool start_registrations() const override { return false; }
    void clean_up() override {
        if (!g_peer_ns.empty()) sh("ip netns del " + g_peer_ns);
    }

private:
    TempDir root_;
    orvik::test::SignallingOnlyMedia media_{&test_clock};
};

using orvik::test::port_bound;

// The same in the servers' namespace: a thread of ours joins it to read the tables.
bool peer_port_bound(int port, bool tcp) {
    bool bound = false;
    std::thread([&] {
        if (orvik::test::enter_named_network(g_peer_ns)) bound = port_bound(port, tcp, "/proc/thread-self/net/");
    }).join();
    return bound;
}

// argv run in the servers' namespace.
std::vector<std::string> in_peers(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", g_peer_ns});
    return argv;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Values of header `name` in one message (exact name, any case).
std::vector<std::string> header(const std::string& msg, const std::string& name) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < msg.size()) {
        size_t end = msg.find('\n', at);
        if (end == std::string::npos) end = msg.size();
        std::string line = msg.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;  // end of the headers
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            size_t v = line.find_first_not_of(' ', name.size() + 1);
            out.push_back(v == std::string::npos ? "" : line.substr(v));
        }
        at = end + 1;
    }
    return out;
}
std::string one_header(const std::string& msg, const std::string& name) {
    auto v = header(msg, name);
    return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " headers>";
}

class SipReg : public ::testing::Test {
protected:
    orvik::test::AgentWorld& world = orvik::test::AgentEnvironment::world();
    OrvikSipTalk& agent = world.agent;
    orvik::test::FakeUi& ui = world.ui;

    void SetUp() override {
        ui.set_script("");
        configure_nothing();
        restart();
        // One keep-alive pass now, so the next falls 30 s of the test's clock from here.
        advance(SipRegistrar::kKeepAlive);
        ASSERT_TRUE(world.wait_passes(2));
        ui.clear();
        std::lock_guard<std::mutex> lock(g_switches_lock);
        g_switches.clear();
    }
    void TearDown() override {
        if (agent.busy()) agent.stop_talk();
        g_special_dtmf = 0;
        configure_nothing();
        restart();
    }
    static void configure_nothing() {
        g_sys_config.update([](SysConfigValues& c) {
            c.talk_cms_enable = 0;
            c.sip_enable = 0;
            c.sip_dns_srv = 0;
            c.sip_transport = 0;
            snprintf(c.talk_server, sizeof c.talk_server, "%s", kServerIp);
            snprintf(c.talk_passwd, sizeof c.talk_passwd, "%s", "talk-secret");
        });
    }
    static void configure_account(int transport, const char* proxy, const char* realm, const char* user) {
        g_sys_config.update([&](SysConfigValues& c) {
            c.sip_enable = 1;
            c.sip_transport = transport;
            snprintf(c.sip_proxy, sizeof c.sip_proxy, "%s", proxy);
            snprintf(c.sip_realm, sizeof c.sip_realm, "%s", realm);
            snprintf(c.sip_user, sizeof c.sip_user, "%s", user);
            snprintf(c.sip_passwd, sizeof c.sip_passwd, "%s", "pw100");
            c.sip_userid[0] = 0;
            c.sip_expires = 0;
        });
    }
    // What "/talk/setid" does after the configuration changed.
    void restart() { ASSERT_EQ(0, agent.start()); }

    // SIPp as a server on `ip`:`port` (transport "u1" or "t1"), or as a caller of the unit (port 0).
    Process& sipp(const std::string& scenario, const std::string& ip, int port, int calls = 1,
                  const std::string& transport = "u1") {
        std::vector<std::string> argv{"sipp"};
        if (port == 0) argv.push_back("10.77.0.1:5060");
        std::vector<std::string> rest{
            "-sf", orvik::test::source_path("tests/sip/scenarios/" + scenario), "-i", ip, "-p",
            std::to_string(port ? port : 5090), "-t", transport, "-m", std::to_string(calls), "-s", "1011111",
            "-timeout", "20s", "-timeout_error", "-nostdin"};
        argv.insert(argv.end(), rest.begin(), rest.end());
        Process& peer = sipp_.start(argv, in_peers({}));
        if (port) {
            EXPECT_TRUE(wait_until([&] { return peer_port_bound(port, transport == "t1"); }, kWait));
        }
        return peer;
    }
    void expect_passed(size_t i) { sipp_.expect_passed(i); }
    std::string log(size_t i) { return sipp_.log(i); }
    // The requests SIPp `i` received whose method is `method`, oldest first.
    std::vector<std::string> received(size_t i, const std::string& method) { return sipp_.received(i, method + " "); }
    int count_bodies(const std::string& path, const std::string& part) {
        int n = 0;
        for (const std::string& b : ui.bodies(path)) n += has(b, part);
        return n;
    }
    // "/ui/sip/oversea/register" notices for account `index` in state `registered`.
    int count_account(const std::string& index, const std::string& registered) {
        int n = 0;
        for (const std::string& b : ui.bodies("/ui/sip/oversea/register"))
            n += has(b, "<index>" + index + "</index>") && has(b, "<register>" + registered + "</register>");
        return n;
    }
    std::vector<int> switches() {
        std::lock_guard<std::mutex> lock(g_switches_lock);
        return g_switches;
    }

    TempDir dir_;
    orvik::test::SippPeers sipp_{dir_};
};

TEST_F(SipReg, TalkAccountAnswersTheChallengeAndRepairsItsContact) {
    sipp("reg_talk_registrar.xml", kServerIp, 5060);
    g_sys_config.update([&](SysConfigValues& v) { v.talk_cms_enable = 1; });
    // Everything the agent and the stack print, at the highest trace level.
    orvik::sip::SipContext::set_trace_level(7);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    restart();
    expect_passed(0);
    ASSERT_TRUE(wait_until([&] { return count_account("0", "1") == 2; }, kWait));
    fflush(stdout);
    std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    orvik::sip::SipContext::set_trace_level(3);
    EXPECT_TRUE(has(printed, "registration success")) << printed;
    EXPECT_FALSE(has(printed, "talk-secret")) << "the password is never printed";
    auto regs = received(0, "REGISTER");
    ASSERT_EQ(3u, regs.size()) << log(0);
    const std::string& first = regs[0];
    EXPECT_EQ(0u, first.find("REGISTER sip:10.77.0.2:5060 SIP/2.0")) << first;
    EXPECT_EQ("<sip:10.77.0.2:5060;lr>", one_header(first, "Route"));
    EXPECT_EQ("INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO", one_header(first, "Allow"));
    EXPECT_EQ("3600", one_header(first, "Expires"));
    EXPECT_TRUE(has(one_header(first, "From"), "<sip:1011111@10.77.0.2>")) << first;
    EXPECT_TRUE(header(first, "Authorization").empty());
    // The answer to the challenge: same Call-ID (SIPp matched it to this call), digest only.
    EXPECT_EQ(one_header(first, "Call-ID"), one_header(regs[1], "Call-ID"));
    EXPECT_TRUE(has(one_header(regs[1], "Authorization"), "response=\"")) << regs[1];
    EXPECT_FALSE(has(log(0), "talk-secret")) << "the password never goes on the wire";
    // The 200 showed 10.0.0.5:6000: the unit registers that address for 600 s.
    EXPECT_EQ("600", one_header(regs[2], "Expires"));
    EXPECT_EQ("<sip:1011111@10.0.0.5:6000>", one_header(regs[2], "Contact"));
    EXPECT_FALSE(header(regs[2], "Authorization").empty()) << "the repair reuses the challenge";

    ASSERT_TRUE(wait_until([&] { return agent.m_talk_registered == 1; }, kWait));
    // Both successes reported: the challenged REGISTER and the repaired one.
    ASSERT_TRUE(wait_until([&] { return count_account("0", "1") == 2; }, kWait));
    EXPECT_STREQ("<sip:1011111@10.0.0.5:6000>", agent.m_talk_contact);
    EXPECT_EQ(5060, agent.m_talk_port);
    EXPECT_EQ(2, count_bodies("/ui/sip/register", "<register>1</register>")) << "SIP account off: talk state shown";
}

TEST_F(SipReg, KeepAliveOptionsEvery30Seconds) {
    sipp("reg_accept.xml", kServerIp, 5060);
    g_sys_config.update([&](SysConfigValues& v) { v.talk_cms_enable = 1; });
    restart();
    ASSERT_TRUE(wait_until([&] { return agent.m_talk_registered == 1; }, kWait));
    expect_passed(0);

    sipp("reg_options.xml", kServerIp, 5060, 2);
    advance(30);
    ASSERT_TRUE(wait_until([&] { return received(1, "OPTIONS").size() == 1; }, kWait)) << log(1);
    ASSERT_TRUE(world.wait_passes(5));  // several loop passes: no second one yet
    EXPECT_EQ(1u, received(1, "OPTIONS").size());
    advance(26);  // the clock also runs: stay clear of 30
    ASSERT_TRUE(world.wait_passes(4));
    EXPECT_EQ(1u, received(1, "OPTIONS").size()) << log(1);
    advance(4);
    expect_passed(1);
    auto options = received(1, "OPTIONS");
    ASSERT_EQ(2u, options.size());
    EXPECT_EQ(0u, options[0].find("OPTIONS sip:10.77.0.2:5060 SIP/2.0")) << options[0];
    EXPECT_TRUE(has(one_header(options[0], "From"), "sip:1011111@10.77.0.2")) << options[0];
}

TEST_F(SipReg, RegistrarPortTogglesUntilAFailureAnswer) {
    // Nobody answers on 5060; on 15060 a registrar refuses.
    sipp("reg_refuse.xml", kSilentIp, 15060);
    g_sys_config.update([&](SysConfigValues& v) {
        v.talk_cms_enable = 1;
        snprintf(v.talk_server, sizeof v.talk_server, "%s", kSilentIp);
    });
    restart();
    EXPECT_EQ("sip:10.77.0.4:5060", agent.talk_registrar());
    advance(56);  // the clock also runs: stay clear of 60
    ASSERT_TRUE(world.wait_passes(3));
    EXPECT_EQ(5060, agent.m_talk_port);
    advance(4);
    // The REGISTER to 15060 follows the port.
    expect_passed(0);
    EXPECT_EQ(15060, agent.m_talk_port);
    EXPECT_EQ("sip:10.77.0.4:15060", agent.talk_registrar());
    // The refusal stops the toggling.
    ASSERT_TRUE(wait_until([&] { return agent.m_talk_lost == 0; }, kWait));
    advance(120);
    ASSERT_TRUE(world.wait_passes(4));
    EXPECT_EQ(15060, agent.m_talk_port);
    EXPECT_EQ(0, agent.m_talk_registered);
}

TEST_F(SipReg, RealmOfTheChallengeBecomesTheTalkDomain) {
    sipp("reg_realm.xml", kServerIp, 5060, 2);
    g_sys_config.update([&](SysConfigValues& v) { v.talk_cms_enable = 1; });
    restart();
    expect_passed(0);
    ASSERT_TRUE(wait_until([&] { return agent.m_talk_registered == 1; }, kWait));
    EXPECT_EQ("pbx.realm", agent.talk_domain());
    bool rebuilt = false;
    for (const std::string& r : received(0, "REGISTER")) rebuilt |= has(one_header(r, "From"), "<sip:1011111@pbx.realm>");
    EXPECT_TRUE(rebuilt) << log(0);
}

TEST_F(SipReg, SipAccountOverTcpRefreshesAfterTheLearnedInterval) {
    sipp("reg_account.xml", kAccountIp, 5060, 1, "t1");
    configure_account(1, "10.77.0.3", "10.77.0.3", "100");
    restart();
    ASSERT_TRUE(wait_until([&] { return agent.m_sip_registered == 1; }, kWait)) << log(0);
    EXPECT_EQ(2, agent.m_sip_state);
    EXPECT_EQ(30, agent.m_sip_interval) << "expires 120 asks for a refresh every 30 s";
    EXPECT_STREQ("sip:10.77.0.3", agent.m_sip_proxy);
    EXPECT_TRUE(has(agent.m_sip_contact, ":5070;transport=tcp>")) << agent.m_sip_contact;
    auto regs = received(0, "REGISTER");
    ASSERT_EQ(2u, regs.size());
    EXPECT_EQ("3600", one_header(regs[0], "Expires")) << "expires 0 in the configuration";
    EXPECT_EQ("<sip:10.77.0.3;lr>", one_header(regs[0], "Route"));
    EXPECT_TRUE(has(one_header(regs[0], "Contact"), ":5070;transport=tcp>")) << regs[0];
    EXPECT_TRUE(has(regs[0], "SIP/2.0/TCP")) << regs[0];

    advance(26);  // the clock also runs: stay clear of 30
    ASSERT_TRUE(world.wait_passes(3));
    EXPECT_EQ(2u, received(0, "REGISTER").size());
    advance(4);
    expect_passed(0);  // the refresh carried valid credentials and drew no challenge
    regs = received(0, "REGISTER");
    ASSERT_EQ(3u, regs.size());
    EXPECT_EQ(one_header(regs[0], "Call-ID"), one_header(regs[2], "Call-ID"));
    EXPECT_LE(1, count_account("1", "1"));
}

// SIPp speaks no TLS here: openssl's server takes the REGISTER and the test writes the answer
// into its input.
TEST_F(SipReg, SipAccountOverTls) {
    const std::string certs = g_root->file("var/nfs/cert");
    ASSERT_TRUE(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=10.77.0.3 "
                   "-addext subjectAltName=IP:10.77.0.3 -keyout " + dir_.file("key.pem") + " -out " +
                   certs + "/account.pem 2>/dev/null && openssl rehash " + certs));
    ASSERT_TRUE(sh("mkfifo " + dir_.file("in")));
    Process server(in_peers({"sh", "-c",
                             "exec openssl s_server -quiet -accept 10.77.0.3:5061 -cert " + certs +
                                 "/account.pem -key " + dir_.file("key.pem") + " <" + dir_.file("in") + " >" +
                                 dir_.file("out") + " 2>" + dir_.file("err")}));
    int input = open(dir_.file("in").c_str(), O_RDWR);  // never waits for the reader
    ASSERT_GE(input, 0);
    ASSERT_TRUE(wait_until([] { return peer_port_bound(5061, true); }, kWait))
        << orvik::test::read_file(dir_.file("err"));

    configure_account(2, "10.77.0.3", "10.77.0.3", "100");
    restart();
    ASSERT_TRUE(wait_until([&] { return has(orvik::test::read_file(dir_.file("out")), "\r\n\r\n"); }, kWait))
        << orvik::test::read_file(dir_.file("err"));
    std::string reg = orvik::test::read_file(dir_.file("out"));
    EXPECT_EQ(0u, reg.find("REGISTER sip:10.77.0.3 SIP/2.0")) << reg;
    EXPECT_TRUE(has(one_header(reg, "Via"), "SIP/2.0/TLS 10.77.0.1:5071")) << reg;
    EXPECT_TRUE(has(one_header(reg, "Contact"), ":5071;transport=tls>")) << reg;
    EXPECT_EQ("<sip:10.77.0.3;lr>", one_header(reg, "Route"));
    EXPECT_TRUE(has(agent.m_sip_contact, ":5071;transport=tls>")) << agent.m_sip_contact;

    std::string ok = "SIP/2.0 200 OK\r\nVia: " + one_header(reg, "Via") + "\r\nFrom: " + one_header(reg, "From") +
                     "\r\nTo: " + one_header(reg, "To") + ";tag=srv1\r\nCall-ID: " + one_header(reg, "Call-ID") +
                     "\r\nCSeq: " + one_header(reg, "CSeq") + "\r\nContact: " + one_header(reg, "Contact") +
                     ";expires=3600\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ((ssize_t)ok.size(), write(input, ok.data(), ok.size()));
    EXPECT_TRUE(wait_until([&] { return agent.m_sip_registered == 1; }, kWait));
    EXPECT_EQ(2, agent.m_sip_state);
    EXPECT_EQ(1770, agent.m_sip_interval);
    close(input);
}

TEST_F(SipReg, ReplacedSipAccountIsUnregistered) {
    sipp("reg_accept.xml", kRetiredIp, 5060, 2);
    configure_account(0, "sip:10.77.0.5", "10.77.0.5", "100");
    restart();
    ASSERT_TRUE(wait_until([&] { return agent.m_sip_registered == 1; }, kWait)) << log(0);
    configure_account(0, "sip:10.77.0.5", "10.77.0.5", "101");
    restart();
    expect_passed(0);
    ASSERT_TRUE(wait_until(
        [&] { return agent.m_sip_registered == 1 && agent.m_reg.pending_unregisters() == 1; }, kWait));
    auto regs = received(0, "REGISTER");
    ASSERT_EQ(3u, regs.size()) << log(0);
    std::string removal, fresh;
    for (const std::string& r : regs) {
        if (one_header(r, "Expires") == "0") removal = r;
        if (has(one_header(r, "From"), "sip:101@")) fresh = r;
    }
    ASSERT_FALSE(removal.empty()) << log(0);
    EXPECT_TRUE(has(one_header(removal, "From"), "sip:100@10.77.0.5")) << removal;
    EXPECT_EQ(one_header(regs[0], "Call-ID"), one_header(removal, "Call-ID"));
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ("3600", one_header(fresh, "Expires"));
    // Two registrations succeeded; the removal's 200 is not a third.
    ASSERT_TRUE(world.wait_passes(3));
    EXPECT_EQ(2, count_bodies("/ui/sip/register", "<register>1</register>"));
}

TEST_F(SipReg, NoticesOnceWhileTheRegisterCannotBeBuilt) {
    configure_account(0, "", "", "100");
    restart();
    ASSERT_TRUE(world.wait_passes(6));  // several loop passes, each one trying again
    EXPECT_EQ(-1, agent.m_sip_rid);
    EXPECT_EQ(1u, ui.bodies("/ui/sip/register").size());
    EXPECT_EQ(1u, ui.bodies("/ui/sip/oversea/register").size());
}

// dnsmasq on the loopback serves the SRV records of pbx.test and the address of its target.
class SipRegSrv : public SipReg {
protected:
    void SetUp() override {
        SipReg::SetUp();
        dns_.start({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
                    "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--pid-file=" + dir_.file("dnsmasq.pid"),
                    "--log-queries", "--log-facility=" + dir_.file("dnsmasq.log"),
                    "--srv-host=_sip._udp.pbx.test,srv1.pbx.test,5070,0,0",
                    "--srv-host=_sip._tcp.pbx.test,srv1.pbx.test,5080,0,0",
                    "--srv-host=_sips._tcp.pbx.test,srv1.pbx.test,5081,0,0",
                    "--host-record=srv1.pbx.test,10.77.0.2", "--host-record=pbx-a.test,10.77.0.3"},
                   dir_.file("dnsmasq.out"));
        ASSERT_TRUE(wait_until([] { return port_bound(53, false); }, kWait));
    }
    Process dns_;
};

TEST_F(SipRegSrv, SrvAnswerGivesTheRouteAndTheCachedAddress) {
    sipp("reg_accept.xml", kServerIp, 5070);
    configure_account(0, "pbx.test", "pbx.test", "100");
    g_sys_config.update([&](SysConfigValues& v) { v.sip_dns_srv = 1; });
    restart();
    ASSERT_TRUE(wait_until([&] { return agent.m_sip_registered == 1; }, kWait)) << log(0);
    EXPECT_EQ(5070, agent.m_srv_port);
    auto regs = received(0, "REGISTER");
    ASSERT_GE(regs.size(), 1u);
    EXPECT_EQ("<sip:pbx.test:5070;lr>", one_header(regs[0], "Route"));
    EXPECT_EQ(0u, regs[0].find("REGISTER sip:pbx.test SIP/2.0")) << regs[0];
    EXPECT_TRUE(has(orvik::test::read_file(dir_.file("dnsmasq.log")), "_sip._udp.pbx.test")) << "query name";
}

TEST_F(SipRegSrv, ProxyNameIsCachedForTheStack) {
    sipp("reg_accept.xml", kAccountIp, 5060, 2);
    configure_account(0, "pbx-a.test", "pbx-a.test", "100");
    restart();
    ASSERT_TRUE(wait_until([&] { return agent.m_sip_registered == 1; }, kWait)) << log(0);
    auto regs = received(0, "REGISTER");
    ASSERT_EQ(1u, regs.size());
    EXPECT_EQ(0u, regs[0].find("REGISTER sip:pbx-a.test SIP/2.0")) << regs[0];
    EXPECT_EQ("<sip:pbx-a.test;lr>", one_header(regs[0], "Route"));
    // Without the DNS server the cached address still leads to the registrar.
    dns_.stop();
    configure_account(0, "pbx-a.test", "pbx-a.test", "101");
    restart();
    expect_passed(0);
    ASSERT_TRUE(wait_until([&] { return agent.m_sip_registered == 1; }, kWait));
    EXPECT_EQ(3u, received(0, "REGISTER").size());
}

// The unit's own servers are the addresses their names resolve to, as the loop learns them
// from the stacks' look-ups; a server no longer configured is nobody's.
TEST_F(SipRegSrv, OwnServersAreTheAddressesTheirNamesResolveTo) {
    auto addr = [](const char* ip) { return inet_addr(ip); };
    // Registered with, so that its registrar and domain follow it, whatever an earlier test left.
    g_sys_config.update([](SysConfigValues& c) {
        snprintf(c.talk_server, sizeof c.talk_server, "srv1.pbx.test");
        c.talk_cms_enable = 1;
    });
    configure_account(0, "pbx-a.test", "pbx-a.test", "100");
    restart();
    // The slots still hold the last configuration's addresses until a whole pass has read
    // the new one; then each name's slot fills when its answer comes.
    ASSERT_TRUE(world.wait_passes(2));
    ASSERT_TRUE(wait_until(
        [&] { return agent.from_talk_server("sip:src@10.77.0.2:40312") && agent.is_own_server(addr(kAccountIp)); },
        kWait));
    EXPECT_TRUE(agent.is_own_server(addr(kServerIp)));
    EXPECT_FALSE(agent.is_own_server(addr("10.77.0.4")));
    EXPECT_FALSE(agent.is_own_server(0));
    EXPECT_FALSE(agent.from_talk_server("sip:src@10.77.0.3:5060")) << "the proxy is not the talk server";
    EXPECT_FALSE(agent.from_talk_server("sip:src@srv1.pbx.test:5060")) << "a name is no source";

    // The account off: its proxy is a stranger again; the talk server by address stays.
    g_sys_config.update([](SysConfigValues& c) {
        c.sip_enable = 0;
        snprintf(c.talk_server, sizeof c.talk_server, "10.77.0.5");
    });
    restart();
    // Addresses only: a whole pass sets every slot.
    ASSERT_TRUE(world.wait_passes(2));
    EXPECT_FALSE(agent.is_own_server(addr(kAccountIp)));
    EXPECT_TRUE(agent.is_own_server(addr("10.77.0.5")));
    EXPECT_FALSE(agent.from_talk_server("sip:src@10.77.0.2:40312")) << "the talk server's old name still counts";
    // Its registrar and domain follow it once the registration has moved.
    EXPECT_TRUE(wait_until([&] { return !agent.is_own_server(addr(kServerIp)); }, kWait))
        << "the talk server's old name still counts";
}

TEST_F(SipRegSrv, QueryNameFollowsTheTransport) {
    struct Case {
        int transport;
        int port;
    };
    // Asked again until the stack's worker has the answer, as the loop does; never waiting.
    auto look_up = [&](const char* host, int transport) {
        return wait_until([&] { return agent.m_reg.do_srv_lookup(agent.m_udp.get(), host, transport) == 0; }, 10s);
    };
    for (Case c : {Case{1, 5080}, Case{2, 5081}, Case{0, 5070}}) {
        agent.m_srv_port = -1;
        EXPECT_TRUE(look_up("pbx.test", c.transport));
        EXPECT_EQ(c.port, agent.m_srv_port) << c.transport;
    }
    // Nothing found: the port stays as it was.
    EXPECT_TRUE(look_up("nothing.test", 0));
    EXPECT_EQ(5070, agent.m_srv_port);
}

// A caller of the unit speaking SIP by hand from the unit's own address, so the test times
// exactly how long its INVITE waits for the unit's 180.
class HandCaller {
public:
    HandCaller() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = std::to_string(ntohs(a.sin_port));
    }
    ~HandCaller() { close(fd_); }

    // Microseconds from the INVITE to the 180, -1 when none came within `limit`; the call is
    // cancelled afterwards either way.
    long ring_us(std::chrono::milliseconds limit) {
        ++calls_;
        std::string id = std::to_string(getpid()) + "-" + std::to_string(calls_);
        std::string sdp = "v=0\r\no=door 1 1 IN IP4 10.77.0.1\r\ns=-\r\nc=IN IP4 10.77.0.1\r\nt=0 0\r\n"
                          "m=audio 7000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        std::string dialog = "Via: SIP/2.0/UDP 10.77.0.1:" + port_ + ";branch=z9hG4bKhand" + id +
                             ";rport\r\nFrom: \"Door\" <sip:door@10.77.0.1:" + port_ + ">;tag=h" + id +
                             "\r\nCall-ID: hand-" + id + "@10.77.0.1\r\n";
        std::string invite = "INVITE sip:1011111@10.77.0.1:5060 SIP/2.0\r\n" + dialog +
                             "To: <sip:1011111@10.77.0.1:5060>\r\nCSeq: 1 INVITE\r\nContact: <sip:door@10.77.0.1:" +
                             port_ + ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
                             std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        auto start = std::chrono::steady_clock::now();
        long rang = -1;
        bool provisional = false;
        auto next_send = start;
        while (std::chrono::steady_clock::now() - start < limit) {
            // Sent again as a caller would until something provisional comes back.
            if (!provisional && std::chrono::steady_clock::now() >= next_send) {
                send(invite);
                next_send += 500ms;
            }
            std::string got = receive(50);
            if (!got.empty()) heard.push_back(got.substr(0, got.find('\r')));
            if (got.rfind("SIP/2.0 1", 0) == 0) provisional = true;
            if (got.rfind("SIP/2.0 180", 0) == 0) {
                rang = (long)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                   start)
                           .count();
                break;
            }
        }
        send("CANCEL sip:1011111@10.77.0.1:5060 SIP/2.0\r\n" + dialog +
             "To: <sip:1011111@10.77.0.1:5060>\r\nCSeq: 1 CANCEL\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
        auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            std::string got = receive(50);
            if (got.rfind("SIP/2.0 487", 0) != 0) continue;
            send("ACK sip:1011111@10.77.0.1:5060 SIP/2.0\r\n" + dialog + "To: " + one_header(got, "To") +
                 "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
            break;
        }
        return rang;
    }

private:
    void send(const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5060);
        inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::string receive(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return {};
        char buf[8192];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    int fd_ = -1;
    std::string port_;
    int calls_ = 0;

public:
    std::vector<std::string> heard;  // first lines of what the unit sent, oldest first
};

// The registrars by name, and a DNS server that answers or swallows every query. The
// resolver's time-out is long enough here to tell a wait for it from a slow loop pass.
class SipRegNoDns : public SipReg {
protected:
    static constexpr int kResolverTimeoutMs = 5000;

    void SetUp() override {
        SipReg::SetUp();
        ASSERT_TRUE(orvik::test::write_file(g_root->file("resolv.conf"),
                                            "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n"));
        agent.m_srv_port = -1;
    }
    void TearDown() override {
        dns_.stop();
        if (swallow_ >= 0) close(swallow_);
        orvik::test::write_file(g_root->file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
        SipReg::TearDown();
    }
    void dns_answers() {
        if (swallow_ >= 0) close(swallow_);
        swallow_ = -1;
        std::vector<std::string> argv{"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                      "--user=root", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
                                      "--pid-file=" + dir_.file("dnsmasq.pid"), "--log-queries",
                                      "--log-facility=" + dir_.file("dnsmasq.log")};
        for (const char* set : {"a", "b"}) {
            std::string s = set;
            argv.push_back("--host-record=talk-" + s + ".test," + kServerIp);
            argv.push_back("--host-record=pbx-" + s + ".test," + kAccountIp);
            argv.push_back("--srv-host=_sip._udp.pbx-" + s + ".test,pbx-" + s + ".test," +
                           std::to_string(account_port(s)) + ",0,0");
        }
        dns_.start(argv, dir_.file("dnsmasq.out"));
        ASSERT_TRUE(wait_until([] { return port_bound(53, false); }, kWait));
    }
    // The second set's registrar has a port of its own: an un-REGISTER of an earlier account
    // (an earlier test's, or the first set's), retransmitted for up to 32 s to the same
    // address, must not be the one REGISTER its SIPp answers.
    static int account_port(const std::string& set) { return set == "b" ? 5072 : 5060; }
    // Queries arrive and stay unread: every look-up waits for the resolver's time-out.
    void dns_swallows() {
        dns_.stop();
        ASSERT_TRUE(wait_until([] { return !port_bound(53, false); }, kWait));
        swallow_ = orvik::test::loopback_udp_socket(53);
        ASSERT_TRUE(port_bound(53, false));
    }
    // Both accounts by name (the SIP account's server through its SRV record).
    void configure_names(const std::string& set) {
        configure_account(0, ("pbx-" + set + ".test").c_str(), ("pbx-" + set + ".test").c_str(), "200");
        g_sys_config.update([&](SysConfigValues& v) {
            v.talk_cms_enable = 1;
            v.sip_dns_srv = 1;
            snprintf(v.talk_server, sizeof v.talk_server, "talk-%s.test", set.c_str());
        });
    }
    // Whether the DNS server has been asked for `name` (read from dnsmasq's log, or from the
    // queries the swallowing socket holds).
    bool asked(const std::string& name) {
        if (swallow_ < 0) return has(orvik::test::read_file(dir_.file("dnsmasq.log")), "] " + name + " from");
        char buf[512];
        ssize_t n;
        while ((n = recv(swallow_, buf, sizeof buf, MSG_DONTWAIT)) > 0) swallowed_.append(buf, size_t(n));
        std::string label = std::string(1, char(name.find('.'))) + name.substr(0, name.find('.'));
        return has(swallowed_, label);
    }
    // "/talk/setid" on a thread of its own, as the omsg thread runs it; once the talk server's
    // name is being looked up, a peer calls: the time the caller waits for ringing (µs).
    long ring_during_restart(const std::string& talk_server) {
        std::thread setid([&] { agent.start(); });
        EXPECT_TRUE(wait_until([&] { return asked(talk_server); }, 10s)) << "no look-up of " << talk_server;
        long us = caller_.ring_us(30s);
        setid.join();
        return us;
    }

    Process dns_;
    int swallow_ = -1;
    std::string swallowed_;
    HandCaller caller_;
};

TEST_F(SipRegNoDns, CallIsAnsweredWhileTheNamesWaitAndRegistrationsRecover) {
    // A first call, so that neither measured one pays for what a first call sets up.
    ASSERT_GE(caller_.ring_us(10s), 0) << "no ringing at all";
    ASSERT_TRUE(wait_until([&] { return !agent.busy(); }, kWait));
    dns_answers();
    configure_names("a");
    long answering = ring_during_restart("talk-a.test");
    ASSERT_GE(answering, 0) << "no ringing with DNS answering";
    ASSERT_TRUE(wait_until([&] { return !agent.busy(); }, kWait));

    dns_swallows();
    configure_names("b");
    ui.clear();
    long swallowing = ring_during_restart("talk-b.test");
    double ratio = double(swallowing < 0 ? 30000000 : swallowing) / double(answering > 0 ? answering : 1);
    printf("DNS-stall ratio: %.2f (ringing after %.1f ms with DNS answering, %.1f ms with DNS swallowing queries; "
           "resolver time-out %d ms)\n",
           ratio, answering / 1000.0, swallowing / 1000.0, kResolverTimeoutMs);
    std::string heard;
    for (const std::string& h : caller_.heard) heard += h + "; ";
    ASSERT_GE(swallowing, 0) << "no ringing while DNS swallows queries; heard " << heard;
    EXPECT_LT(swallowing, kResolverTimeoutMs * 1000L) << "the call waited for the resolver";

    // Both registrations fail once their names find no answer...
    EXPECT_TRUE(wait_until([&] { return agent.m_sip_state == -1 && count_account("0", "0") >= 2; }, 30s))
        << "SIP account state " << agent.m_sip_state;
    EXPECT_EQ(0, agent.m_talk_registered);
    // No REGISTER for a port that no name server gave: it would stay there once DNS is back.
    EXPECT_EQ(-1, agent.m_sip_rid);
    // ... and come back with DNS: the talk account at its next registrar port, the SIP
    // account once its SRV question is answered.
    dns_answers();
    sipp("reg_accept.xml", kServerIp, 15060);
    sipp("reg_accept.xml", kAccountIp, account_port("b"));
    advance(300);
    EXPECT_TRUE(wait_until([&] { return agent.m_talk_registered == 1 && agent.m_sip_registered == 1; }, 15s))
        << "talk " << agent.m_talk_registered << ", SIP account " << agent.m_sip_registered << " (state "
        << agent.m_sip_state << "); the account's registrar heard " << received(1, "REGISTER").size()
        << " REGISTER:\n"
        << log(1);
    expect_passed(0);
    expect_passed(1);
    EXPECT_EQ("sip:talk-b.test:15060", agent.talk_registrar());
}

// INFO DTMF during an answered call, from a caller whose display name tells its place.
class SipRegInfo : public SipReg, public ::testing::WithParamInterface<int> {};

TEST_P(SipRegInfo, DigitsOfAnAnsweredCall) {
    g_special_dtmf = GetParam();
    sipp("reg_info_dtmf.xml", kServerIp, 0);
    ASSERT_EQ(1u, ui.wait_for("/ui/talk/start", kWait).size());
    agent.answer(0, nullptr);
    expect_passed(0);
    if (GetParam() == 0) {
        auto unlock = ui.wait_for("/ui/r290/unlock", kWait);
        ASSERT_EQ(1u, unlock.size());
        EXPECT_TRUE(has(unlock[0], "<index>0</index>")) << unlock[0];
        EXPECT_TRUE(ui.bodies("/ui/r290/dtmf").empty());
    } else {
        auto digits = ui.wait_for("/ui/r290/dtmf", 3s, 2);
        ASSERT_EQ(2u, digits.size());
        EXPECT_TRUE(has(digits[0], "<dtmf>35</dtmf>")) << digits[0];
        EXPECT_TRUE(has(digits[1], "<dtmf>53</dtmf>")) << digits[1];
        EXPECT_TRUE(ui.bodies("/ui/r290/unlock").empty());
    }
    // The caller's place from its display name; the unit's own in its answers.
    auto ids = ui.bodies("/ui/talk/host2id");
    ASSERT_EQ(1u, ids.size());
    for (const char* part : {"<building>1</building>", "<unit>1</unit>", "<floor>11</floor>", "<family>11</family>",
                             "<host>door</host>", "<name>Alice</name>"})
        EXPECT_TRUE(has(ids[0], part)) << ids[0];
    EXPECT_TRUE(has(log(0), "To: \"M-1-1-1111\" <sip:1011111@")) << log(0);
    // SIPp saw a 200 for each INFO, the one without a body too.
    EXPECT_EQ(std::vector<int>{4}, switches()) << "Signal=5 selects media feed 4";
}

INSTANTIATE_TEST_SUITE_P(Variants, SipRegInfo, ::testing::Values(0, 1));

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // As in the daemon, a peer that went away must not end the process.
    signal(SIGPIPE, SIG_IGN);
    ::testing::AddGlobalTestEnvironment(new Env);
    return RUN_ALL_TESTS();
}
