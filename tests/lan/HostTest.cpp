// The host's slave table, the extension unit's link, the forwarding rules and the snapshot
// upload, driven as their threads drive them, with the fake user interface in a private
// network namespace (where iptables changes only this namespace's tables).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/xml_doc.h"
#include "daemon/Globals.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "media/video/JpegSnapshot.h"
#include "tests/harness/FakeUi.h"
#include "tests/harness/TestSupport.h"
#include "tests/lan/PrivateUiEnvironment.h"

using namespace std::chrono_literals;

namespace {

using orvik::test::g_ui;

testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new orvik::test::PrivateUiEnvironment);

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A clock moved by hand: set_clock(test_clock) makes the host table, the link and the message
// centre read g_now, so 40 s of silence takes one assignment rather than a sleep. SetUp puts it
// back to 100000.
time_t g_now = 100000;
time_t test_clock() { return g_now; }

constexpr const char* kSync = "4711";
constexpr const char* kUnit2 = "sip:1011111@10.0.0.12:5060";
constexpr const char* kUnit5 = "sip:1011111@10.0.0.15:5060";

// A dcode below 0 or a null sync leaves that tag out, for the cases that test missing fields.
std::string heartbeat(int dcode, const char* sync) {
    std::string s = "<params><app>slave</app><event>heartbeat</event><event_url>/slave/heartbeat</event_url>";
    if (dcode >= 0) s += "<dcode>" + std::to_string(dcode) + "</dcode>";
    if (sync) s += std::string("<sync>") + sync + "</sync>";
    return s + "</params>";
}

class Host : public ::testing::Test {
protected:
    // Makes this unit a host (device code 0) with id 1011111 and pairing code 4711 at time 100000,
    // then asks for a reset and runs expire() so the table is empty. That announces one /ui/slaves
    // notice, which settle(1) waits for and throws away, so each test starts with an empty log.
    void SetUp() override {
        g_sys_config.update([&](SysConfigValues& v) {
            v.talk_dcode = 0;
            snprintf(v.talk_sync, sizeof v.talk_sync, "%s", kSync);
        });
        g_sip_talk.set_talk_id("1011111");
        g_now = 100000;
        g_orvik_host.set_clock(test_clock);
        g_ui->set_script("");
        g_ui->clear();
        g_orvik_host.request_reset();
        g_orvik_host.expire();
        settle(1);
    }
    void TearDown() override { g_orvik_host.set_clock(nullptr); }

    // Waits for the count of "/ui/slaves" notices sent so far, then forgets them.
    void settle(size_t count) {
        // The result is not checked: if fewer notices come, this only costs the 2 s wait.
        g_ui->wait_for("/ui/slaves", 2000ms, count);
        g_ui->clear();
    }
    // Zeroes reply_ first so a refused heartbeat can be checked as an empty reply; returns
    // heartBeat()'s result, which the tests expect to be 0 when the beat is taken and -1 when it
    // is refused.
    int beat(int dcode, const char* sync, const char* from, const char* source) {
        xml_doc doc(heartbeat(dcode, sync).c_str());
        memset(reply_, 0, sizeof reply_);
        return g_orvik_host.heartBeat(from, source, doc, reply_);
    }
    char reply_[4096] = {};
};

// Device code d lives in slot d - 1, so kUnit2 at code 2 is slot(1). The answer names the host's
// own url as url0 and each registered unit as url<code>, with no url1 because code 1 is free. The
// beat at 100030 moves last_seen to 100030.
TEST_F(Host, HeartbeatOfARegisteredUnitIsAnsweredWithTheFamily) {
    ASSERT_EQ(0, g_orvik_host.add_slave(kUnit2, 2, nullptr));
    ASSERT_EQ(0, g_orvik_host.add_slave(kUnit5, 5, nullptr));
    g_now += 30;
    // From its address on whatever port: a connection's port is its own.
    ASSERT_EQ(0, beat(2, kSync, kUnit2, "sip:src@10.0.0.12:40312"));
    xml_doc answer(reply_);
    ASSERT_NE(nullptr, answer.get_text("/params/url0")) << reply_;
    EXPECT_TRUE(has(answer.get_text("/params/url0"), "sip:1011111@")) << reply_;
    EXPECT_STREQ(kUnit2, answer.get_text("/params/url2"));
    EXPECT_STREQ(kUnit5, answer.get_text("/params/url5"));
    EXPECT_EQ(nullptr, answer.get_text("/params/url1"));
    EXPECT_EQ(g_now, g_orvik_host.slot(1).last_seen);
}

// Every case is refused with -1 and an empty reply, and stderr is captured to check that no
// refusal prints the pairing code. Slot 1's last_seen, read before the clock moves 10 s, must stay
// as it was.
TEST_F(Host, HeartbeatsThatAreRefused) {
    ASSERT_EQ(0, g_orvik_host.add_slave(kUnit2, 2, nullptr));
    struct Case {
        const char* name;
        int dcode;
        const char* sync;
        const char* from;
        const char* source;
    } cases[] = {
        {"device code 0", 0, kSync, kUnit2, "sip:src@10.0.0.12:5060"},
        {"no device code", -1, kSync, kUnit2, "sip:src@10.0.0.12:5060"},
        {"device code 10", 10, kSync, kUnit2, "sip:src@10.0.0.12:5060"},
        {"wrong pairing code", 2, "0000", kUnit2, "sip:src@10.0.0.12:5060"},
        {"no pairing code", 2, nullptr, kUnit2, "sip:src@10.0.0.12:5060"},
        {"free slot", 3, kSync, kUnit2, "sip:src@10.0.0.12:5060"},
        {"other host in From", 2, kSync, "sip:1011111@10.0.0.99:5060", "sip:src@10.0.0.99:5060"},
        {"other port in From", 2, kSync, "sip:1011111@10.0.0.12:5070", "sip:src@10.0.0.12:5070"},
        // The From header names the unit, but the request came from elsewhere.
        {"forged From", 2, kSync, kUnit2, "sip:src@10.0.0.66:5060"},
        {"no sender address", 2, kSync, kUnit2, nullptr},
    };
    time_t seen = g_orvik_host.slot(1).last_seen;
    g_now += 10;
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, beat(c.dcode, c.sync, c.from, c.source)) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(has(err, kSync)) << c.name << ": the pairing code was printed: " << err;
        EXPECT_STREQ("", reply_) << c.name;
    }
    EXPECT_EQ(seen, g_orvik_host.slot(1).last_seen) << "a refused heartbeat kept the slot alive";
}

// Unit 2 was last seen at 100000 and unit 5 beats at 100020. At 100039 unit 2 has been silent 39 s
// and both stay; at 100040 unit 2 is freed and unit 5, silent 20 s, stays. The one /ui/slaves
// notice lists only url5.
TEST_F(Host, SlotLivesThirtyNineSecondsAndIsFreedAtForty) {
    ASSERT_EQ(0, g_orvik_host.add_slave(kUnit2, 2, nullptr));
    ASSERT_EQ(0, g_orvik_host.add_slave(kUnit5, 5, nullptr));
    settle(2);
    g_now += 20;
    ASSERT_EQ(0, beat(5, kSync, kUnit5, "sip:src@10.0.0.15:5060"));
    g_now += 19;  // unit 2 silent for 39 s
    g_orvik_host.expire();
    EXPECT_EQ(2, g_orvik_host.slave_count());
    g_now += 1;
    g_orvik_host.expire();
    EXPECT_EQ(1, g_orvik_host.slave_count());
    auto lists = g_ui->wait_for("/ui/slaves", 2000ms);
    ASSERT_EQ(1u, lists.size());
    xml_doc list(lists[0].c_str());
    EXPECT_EQ(1, list.get_int("/params/slaves", -1));
    EXPECT_STREQ(kUnit5, list.get_text("/params/url5"));
    EXPECT_EQ(nullptr, list.get_text("/params/url2"));
    // A clock stepped back counts as time gone by as well.
    g_now -= 60;
    // g_now is now 99980, before unit 5's last beat at 100020, and expire() frees that slot too.
    g_orvik_host.expire();
    EXPECT_EQ(0, g_orvik_host.slave_count());
}

// request_reset() only asks: the count stays 1 until expire(), the next turn, empties the table
// and announces a list of 0.
TEST_F(Host, ResetEmptiesTheTableOnTheNextTurn) {
    ASSERT_EQ(0, g_orvik_host.add_slave(kUnit2, 2, nullptr));
    settle(1);
    g_orvik_host.request_reset();
    EXPECT_EQ(1, g_orvik_host.slave_count());
    g_orvik_host.expire();
    EXPECT_EQ(0, g_orvik_host.slave_count());
    auto lists = g_ui->wait_for("/ui/slaves", 2000ms);
    ASSERT_EQ(1u, lists.size());
    EXPECT_TRUE(has(lists[0], "<slaves>0</slaves>")) << lists[0];
}

// At 100039 unit 2 is still alive, so code 2 at another address is refused and slot(1) keeps its
// url.
TEST_F(Host, ALiveSlotIsNotTakenByAnotherAddress) {
    ASSERT_EQ(0, g_orvik_host.add_slave(kUnit2, 2, nullptr));
    g_now += 39;
    EXPECT_EQ(-1, g_orvik_host.add_slave("sip:1011111@10.0.0.66:5060", 2, nullptr));
    EXPECT_STREQ(kUnit2, g_orvik_host.slot(1).url);
    // The same unit may register again; it is announced without, then with itself.
    settle(1);
    EXPECT_EQ(0, g_orvik_host.add_slave(kUnit2, 2, nullptr));
    auto lists = g_ui->wait_for("/ui/slaves", 2000ms, 2);
    ASSERT_EQ(2u, lists.size());
    EXPECT_TRUE(has(lists[0], "<slaves>0</slaves>")) << lists[0];
    EXPECT_TRUE(has(lists[1], "<slaves>1</slaves>")) << lists[1];
    // Once silent for 40 s the slot is free for the new address.
    g_now += 40;
    // g_now is now 100079, 40 s after the re-registration at 100039.
    EXPECT_EQ(0, g_orvik_host.add_slave("sip:1011111@10.0.0.66:5060", 2, nullptr));
}

// register_slave() takes a message's From, the address it came from, the body and a reply buffer.
// Only two cases of the table register: code 9 into slot(8), the last slot, and code 6 into
// slot(5) from port 40312, because the source must share the url's address but not its port. Codes
// 0 and 10, another id, a wrong pairing code, a missing url and another source address are all
// refused.
TEST_F(Host, RegistrationMessages) {
    struct Case {
        const char* name;
        const char* body;
        const char* source;
        int expected;
    } cases[] = {
        {"last slot", "<params><id>1011111</id><sync>4711</sync><dcode>9</dcode><url>sip:1011111@10.0.0.19:5060</url></params>",
         "sip:src@10.0.0.19:5060", 0},
        {"device code 0", "<params><id>1011111</id><sync>4711</sync><dcode>0</dcode><url>sip:1011111@10.0.0.19:5060</url></params>",
         "sip:src@10.0.0.19:5060", -1},
        {"device code 10", "<params><id>1011111</id><sync>4711</sync><dcode>10</dcode><url>sip:1011111@10.0.0.19:5060</url></params>",
         "sip:src@10.0.0.19:5060", -1},
        {"other unit id", "<params><id>1099999</id><sync>4711</sync><dcode>4</dcode><url>sip:1011111@10.0.0.14:5060</url></params>",
         "sip:src@10.0.0.14:5060", -1},
        {"wrong pairing code", "<params><id>1011111</id><sync>1</sync><dcode>4</dcode><url>sip:1011111@10.0.0.14:5060</url></params>",
         "sip:src@10.0.0.14:5060", -1},
        {"no URL", "<params><id>1011111</id><sync>4711</sync><dcode>4</dcode></params>", "sip:src@10.0.0.14:5060", -1},
        {"URL of another address", "<params><id>1011111</id><sync>4711</sync><dcode>4</dcode><url>sip:1011111@10.0.0.14:5060</url></params>",
         "sip:src@10.0.0.77:5060", -1},
        {"from another port of the URL's address", "<params><id>1011111</id><sync>4711</sync><dcode>6</dcode>"
         "<url>sip:1011111@10.0.0.16:5060</url></params>", "sip:src@10.0.0.16:40312", 0},
    };
    char reply[4096];
    for (const Case& c : cases) {
        xml_doc doc(c.body);
        EXPECT_EQ(c.expected, g_orvik_host.register_slave("sip:x@10.0.0.1", c.source, doc, reply)) << c.name;
    }
    EXPECT_EQ(1, g_orvik_host.slot(8).used);
    EXPECT_EQ(1, g_orvik_host.slot(5).used);
    EXPECT_EQ(2, g_orvik_host.slave_count());

    // Slot 3 held by one URL: the same URL is taken again, another is refused.
    ASSERT_EQ(0, g_orvik_host.add_slave("sip:1011111@10.0.0.13:5060", 3, nullptr));
    xml_doc same("<params><id>1011111</id><sync>4711</sync><dcode>3</dcode><url>sip:1011111@10.0.0.13:5060</url></params>");
    EXPECT_EQ(0, g_orvik_host.register_slave("", "sip:src@10.0.0.13:5060", same, reply));
    xml_doc other("<params><id>1011111</id><sync>4711</sync><dcode>3</dcode><url>sip:1011111@10.0.0.23:5060</url></params>");
    EXPECT_EQ(-1, g_orvik_host.register_slave("", "sip:src@10.0.0.23:5060", other, reply));
}

// Device code 3 makes this unit an extension, so both registration and heartbeat are refused. The
// code is set back to 0 here because Host::TearDown leaves the configuration alone.
TEST_F(Host, AnExtensionUnitKeepsNoTable) {
    g_sys_config.update([&](SysConfigValues& v) { v.talk_dcode = 3; });
    xml_doc doc("<params><id>1011111</id><sync>4711</sync><dcode>4</dcode><url>sip:1011111@10.0.0.14:5060</url></params>");
    EXPECT_EQ(-1, g_orvik_host.register_slave("", "sip:src@10.0.0.14:5060", doc, reply_));
    EXPECT_EQ(-1, beat(4, kSync, "sip:1011111@10.0.0.14:5060", "sip:src@10.0.0.14:5060"));
    g_sys_config.update([&](SysConfigValues& v) { v.talk_dcode = 0; });
}

// --- the extension unit's link ----------------------------------------------------------------

class Link : public Host {
protected:
    // Turns the unit into an extension (device code 3). The static round moves the clock on by
    // 1000, 2000, ... s for each case, so earlier cases' heartbeats and requests are long past.
    // The link's reset and process() leave no host, and the /ui/slave/device notice of that turn
    // is waited for and cleared.
    void SetUp() override {
        Host::SetUp();
        g_sys_config.update([&](SysConfigValues& v) { v.talk_dcode = 3; });
        // Each case starts long after the last one's heartbeats.
        static int round = 0;
        g_now += 1000 * ++round;
        g_slave_link.set_clock(test_clock);
        g_slave_link.request_reset();
        g_ui->clear();
        g_slave_link.process();  // drops any link and sends a slave request
        g_ui->wait_for("/ui/slave/device", 2000ms);
        g_ui->clear();
    }
    // Restores device code 0 before the Host teardown, as the Host tests expect a host.
    void TearDown() override {
        g_slave_link.set_clock(nullptr);
        g_sys_config.update([&](SysConfigValues& v) { v.talk_dcode = 0; });
        Host::TearDown();
    }
};

// The request sent in SetUp is answered once: the first host is taken and a second answer is
// refused.
TEST_F(Link, TakesOnlyTheFirstAnswerToItsOwnRequest) {
    EXPECT_EQ(0, g_slave_link.take_host("sip:1011111@10.0.0.2:5060"));
    EXPECT_EQ(-1, g_slave_link.take_host("sip:1011111@10.0.0.66:5060"));
    EXPECT_EQ("sip:1011111@10.0.0.2:5060", g_slave_link.host_url());
    // After a drop, no answer is taken until the next request goes out (10 s after the last).
    g_slave_link.request_reset();
    // 5 s after the request the drop takes effect and is announced, but no new request is due yet,
    // so an answer is refused; at 10 s the request goes out and the same host is taken.
    g_now += 5;
    g_slave_link.process();
    EXPECT_FALSE(g_slave_link.known());
    EXPECT_EQ(1u, g_ui->wait_for("/ui/slave/device", 2000ms).size());
    EXPECT_EQ(-1, g_slave_link.take_host("sip:1011111@10.0.0.66:5060"));
    g_now += 5;
    g_slave_link.process();
    EXPECT_EQ(0, g_slave_link.take_host("sip:1011111@10.0.0.2:5060"));
}

// Heartbeats go out every 5 s: beat 1 at start time T, a check at T + 1 changes nothing, and beat
// 5 goes at T + 20. missed counts each unanswered beat, and an answer from another url returns 0
// and resets nothing. At T + 21 the fifth miss drops the link, clears host_url and sends an empty
// /ui/slave/device notice.
TEST_F(Link, FiveUnansweredHeartbeatsDropTheLink) {
    ASSERT_EQ(0, g_slave_link.take_host("sip:1011111@10.0.0.2:5060"));
    for (int beat = 1; beat <= 5; ++beat) {
        g_slave_link.process();
        EXPECT_EQ(beat, g_slave_link.missed());
        EXPECT_TRUE(g_slave_link.known());
        // Answers from another unit do not keep the link.
        EXPECT_EQ(0, g_slave_link.heartbeat_answered("sip:1011111@10.0.0.66:5060"));
        if (beat == 5) break;
        g_now += 1;
        g_slave_link.process();  // not yet due
        EXPECT_EQ(beat, g_slave_link.missed());
        g_now += 4;
    }
    // The turn after the fifth heartbeat, without waiting for another period.
    g_now += 1;
    g_slave_link.process();
    EXPECT_FALSE(g_slave_link.known());
    EXPECT_EQ("", g_slave_link.host_url());
    auto notices = g_ui->wait_for("/ui/slave/device", 2000ms);
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ("", notices[0]);
}

// Eight periods of 5 s, each answered by the host itself (return 1), leave missed at 0 and the
// link up.
TEST_F(Link, AnsweredHeartbeatsKeepTheLink) {
    ASSERT_EQ(0, g_slave_link.take_host("sip:1011111@10.0.0.2:5060"));
    for (int i = 0; i < 8; ++i) {
        g_slave_link.process();
        EXPECT_EQ(1, g_slave_link.heartbeat_answered("sip:1011111@10.0.0.2:5060"));
        g_now += 5;
    }
    EXPECT_TRUE(g_slave_link.known());
    EXPECT_EQ(0, g_slave_link.missed());
}

// The router's test of a "/slave/" event's sender: the unit's family by its From and by
// the address the request came from, as for a heartbeat; a copied From is not enough.
TEST_F(Link, FamilyIsTheRegisteredUnitOrTheHost) {
    // The router's hook is read straight from g_msg_router; it returns 1 for a sender of this
    // unit's family and 0 otherwise.
    auto from_family = g_msg_router.m_slave_hooks.from_family;
    ASSERT_NE(nullptr, from_family);
    struct Case {
        const char* name;
        int dcode;  // 0 on the host, else on an extension unit linked to kUnit2's address
        const char* from;
        const char* source;
        int family;
    } cases[] = {
        {"host: its extension unit", 0, kUnit5, "sip:src@10.0.0.15:5060", 1},
        {"host: its extension unit's From from elsewhere", 0, kUnit5, "sip:src@10.0.0.66:5060", 0},
        {"host: a stranger", 0, "sip:1011111@10.0.0.66:5060", "sip:src@10.0.0.66:5060", 0},
        {"extension: its host", 3, kUnit2, "sip:src@10.0.0.12:5060", 1},
        {"extension: its host's From from elsewhere", 3, kUnit2, "sip:src@10.0.0.66:5060", 0},
        // Over TCP or TLS the source port is the connection's, never the unit's listener.
        {"extension: its host's address on another port", 3, kUnit2, "sip:src@10.0.0.12:40312", 1},
        {"host: its extension unit on another port", 0, kUnit5, "sip:src@10.0.0.15:5071", 1},
        {"extension: another extension unit of the host", 3, kUnit5, "sip:src@10.0.0.15:5060", 0},
    };
    // Device code 0 while adding kUnit5, so the host table holds it; then back to 3 for the link.
    g_sys_config.update([&](SysConfigValues& v) { v.talk_dcode = 0; });
    ASSERT_EQ(0, g_orvik_host.add_slave(kUnit5, 5, nullptr));
    g_sys_config.update([&](SysConfigValues& v) { v.talk_dcode = 3; });
    EXPECT_EQ(0, from_family(kUnit2, "sip:src@10.0.0.12:5060")) << "no host known yet";
    ASSERT_EQ(0, g_slave_link.take_host(kUnit2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The kUnit5 entry and the kUnit2 link stay in place for every case; only the device code
        // changes between cases.
        g_sys_config.update([&](SysConfigValues& v) { v.talk_dcode = c.dcode; });
        EXPECT_EQ(c.family, from_family(c.from, c.source));
    }
}

// A host (device code 0) refuses a host answer, even right after SetUp's request.
TEST_F(Link, HostUnitHasNoLink) {
    g_sys_config.update([&](SysConfigValues& v) { v.talk_dcode = 0; });
    EXPECT_EQ(-1, g_slave_link.take_host("sip:1011111@10.0.0.2:5060"));
}

// --- port forwarding --------------------------------------------------------------------------

std::string nat_rules() {
    // Lists the nat PREROUTING rules with `iptables -S` in a child whose stdout is the pipe,
    // trying PATH first and then /usr/sbin/iptables, and exiting with 127 if neither runs. The
    // parent closes its write end so that read() ends when the child exits, and returns what was
    // read, or "" when the pipe cannot be made.
    const char* argv[] = {"iptables", "-t", "nat", "-S", "PREROUTING", nullptr};
    std::string out;
    int fds[2];
    if (pipe(fds) != 0) return out;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execvp(argv[0], const_cast<char* const*>(argv));
        execv("/usr/sbin/iptables", const_cast<char* const*>(argv));
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    int st;
    waitpid(pid, &st, 0);
    return out;
}

// Counts matches that may overlap, since each search starts one past the last hit; e.g. "aa" in
// "aaa" counts 2.
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(Host, ForwardingRulesAreAddedOnceAndReplaced) {
    // `-S` prints the chain's policy as "-P PREROUTING ...", so its absence means no rule listing
    // could be had here.
    ASSERT_TRUE(has(nat_rules(), "-P PREROUTING")) << "iptables cannot run here";
    ASSERT_EQ(0, g_orvik_host.add_slave("sip:1011111@10.0.0.5:5060", 2, nullptr));
    int sport = 0, vport = 0;
    ASSERT_EQ(0, g_orvik_host.forward_ports(2, "10.0.0.5", "5060", "192.168.7.2", &sport, &vport));
    EXPECT_EQ(5260, sport);
    EXPECT_EQ(16400, vport);
    EXPECT_EQ(1, g_orvik_host.slot(1).mapped);
    EXPECT_STREQ("sip:1011111@192.168.7.2:5260", g_orvik_host.slot(1).mapped_url);
    // The same call again must leave one rule per port, not two.
    ASSERT_EQ(0, g_orvik_host.forward_ports(2, "10.0.0.5", "5060", "192.168.7.2", &sport, &vport));
    std::string rules = nat_rules();
    EXPECT_EQ(1, count_of(rules, "--dport 5260 -j DNAT --to-destination 10.0.0.5:5060")) << rules;
    EXPECT_EQ(1, count_of(rules, "--dport 16400 -j DNAT --to-destination 10.0.0.5:6200")) << rules;

    // The unit comes back at a new address: its old rules go.
    ASSERT_EQ(0, g_orvik_host.forward_ports(2, "10.0.0.6", "5060", "192.168.7.2", &sport, &vport));
    rules = nat_rules();
    EXPECT_EQ(0, count_of(rules, "10.0.0.5")) << rules;
    EXPECT_EQ(1, count_of(rules, "--dport 5260 -j DNAT --to-destination 10.0.0.6:5060")) << rules;
    EXPECT_EQ(1, count_of(rules, "--dport 16400 -j DNAT --to-destination 10.0.0.6:6200")) << rules;
}

TEST_F(Host, ForwardingRefusesNamesAndShellText) {
    // Each shell-text case would create this file if its text ever reached a shell, so the file's
    // absence at the end, with the rules unchanged, shows none ran.
    std::string marker = "/tmp/orvik-forward-ran-" + std::to_string(getpid());
    std::string before = nat_rules();
    struct Case {
        std::string host, port;
    } cases[] = {
        {"door.example", "5060"},
        {"10.0.0.5;touch " + marker, "5060"},
        {"$(touch " + marker + ")", "5060"},
        {"10.0.0.5", "5060;touch " + marker},
        {"10.0.0.5", "`touch " + marker + "`"},
        {"10.0.0.5", "0"},
        {"10.0.0.5", "70000"},
        {"10.0.0.5", "65500"},  // the forwarded port would pass 65535
        {"10.0.0.5", ""},
        {"10.0.0.5", "-5060"},
        {"10.0.0.5 -j ACCEPT", "5060"},
    };
    for (const Case& c : cases) {
        int sport = 0, vport = 0;
        EXPECT_EQ(-1, g_orvik_host.forward_ports(2, c.host.c_str(), c.port.c_str(), "192.168.7.2", &sport, &vport))
            << c.host << " " << c.port;
    }
    EXPECT_EQ(before, nat_rules());
    EXPECT_NE(0, access(marker.c_str(), F_OK));
}

// --- snapshot upload --------------------------------------------------------------------------

std::string make_file(const std::string& path, size_t size) {
    // Writes size bytes of value i * 7 + 3, so a shifted or truncated copy does not compare equal,
    // and returns the bytes for comparison.
    std::ofstream f(path, std::ios::binary);
    std::string data;
    for (size_t i = 0; i < size; ++i) data.push_back(char(i * 7 + 3));
    f << data;
    return data;
}

class Upload : public ::testing::Test {
protected:
    void SetUp() override {
        g_sys_config.update([&](SysConfigValues& v) {
            snprintf(v.talk_server, sizeof v.talk_server, "%s", "127.0.0.1");
        });
        g_sip_talk.set_talk_id("1011111");
        while (g_osg.held() > 0) g_osg.upload_next();
    }
    orvik::test::TempDir dir_;
};

// A talk server's snapshot receiver: everything one connection sends until it closes.
class Receiver {
public:
    // rcvbuf: bytes of the receive buffer of what it accepts (0: the system's).
    explicit Receiver(int rcvbuf = 0) {
        // SO_REUSEADDR lets each test bind 9800 again soon after the last one closed. A receive
        // buffer set on the listening socket before listen() is the one the connections it accepts
        // start with. ok() is false when the port cannot be bound or listened on.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9800);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
    }
    ~Receiver() { close(fd_); }
    bool ok() const { return ok_; }
    // Returns "" if no connection comes within `wait`; otherwise reads until the sender closes, a
    // read fails, or `wait` passes with no data, and returns every byte read.
    std::string take(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(wait.count())) <= 0) return "";
        int c = accept(fd_, nullptr, nullptr);
        std::string got;
        char buf[4096];
        for (;;) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, int(wait.count())) <= 0) break;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        close(c);
        return got;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Reads a 32-bit little-endian field at byte offset `at`.
uint32_t le32(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The connection carries a 176-byte header and then the file: 1000 + 176 = 1176. The header's
// words at offsets 0, 4, 8 and 12 are a constant, the total length 1176, the value 1, and a time
// in seconds that lies between the clock readings taken before and after queue(); bytes 16 to 175
// hold the id, padded with zeros.
TEST_F(Upload, FileGoesOutBehindTheHeaderAndIsDeleted) {
    Receiver server;
    ASSERT_TRUE(server.ok());
    std::string path = dir_.file("snap.jpg");
    std::string data = make_file(path, 1000);
    uint32_t before = uint32_t(time(nullptr));
    ASSERT_EQ(0, g_osg.queue(path.c_str()));
    uint32_t after = uint32_t(time(nullptr));
    g_osg.upload_next();
    EXPECT_NE(0, access(path.c_str(), F_OK)) << "the file outlived its upload";
    std::string got = server.take(3000ms);
    ASSERT_EQ(1176u, got.size());
    EXPECT_EQ(0xaa637143u, le32(got, 0));
    EXPECT_EQ(1176u, le32(got, 4));
    EXPECT_EQ(1u, le32(got, 8));
    EXPECT_GE(le32(got, 12), before);
    EXPECT_LE(le32(got, 12), after);
    std::string id = got.substr(16, 160);
    EXPECT_EQ(std::string("1011111") + std::string(160 - 7, '\0'), id);
    EXPECT_EQ(data, got.substr(176));
}

// The queue holds 11 files: the twelfth queue() returns -1 and deletes the file. File i has 10 + i
// bytes, so each upload's size, 176 + 10 + i, shows the files leave oldest first, and each is
// deleted once sent.
TEST_F(Upload, TwelfthFileIsDeletedAtOnceAndTheRestGoInOrder) {
    Receiver server;
    ASSERT_TRUE(server.ok());
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        paths.push_back(dir_.file("s" + std::to_string(i) + ".jpg"));
        make_file(paths.back(), size_t(10 + i));
    }
    for (int i = 0; i < 11; ++i) ASSERT_EQ(0, g_osg.queue(paths[i].c_str())) << i;
    EXPECT_EQ(-1, g_osg.queue(paths[11].c_str()));
    EXPECT_NE(0, access(paths[11].c_str(), F_OK));
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(0, access(paths[i].c_str(), F_OK)) << i;
        g_osg.upload_next();
        std::string got = server.take(3000ms);
        EXPECT_EQ(size_t(176 + 10 + i), got.size()) << "file " << i << " out of order";
        EXPECT_NE(0, access(paths[i].c_str(), F_OK)) << i;
    }
    EXPECT_EQ(0, g_osg.held());
}

// No Receiver listens, so connect() fails: each file is tried once, logged once and deleted, and
// all three together take under 10 s.
TEST_F(Upload, UnreachableServerCostsEachFileOneAttempt) {
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        paths.push_back(dir_.file("u" + std::to_string(i) + ".jpg"));
        make_file(paths.back(), 100);
        ASSERT_EQ(0, g_osg.queue(paths.back().c_str()));
    }
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) g_osg.upload_next();
    auto spent = std::chrono::steady_clock::now() - start;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(3, count_of(err, "OSG::upload connect() error!")) << err;
    for (const std::string& p : paths) EXPECT_NE(0, access(p.c_str(), F_OK));
    EXPECT_LT(spent, 10s);
}

TEST_F(Upload, ReceiverThatStopsReadingIsAFailureWithinTheDeadline) {
    // A receiver that accepts and never reads, with little room: the largest snapshot sent
    // cannot leave in full.
    Receiver server(4096);
    // Nothing accepts or reads the connection, so its 4096-byte buffer fills, and upload() must
    // give up within 8 s.
    ASSERT_TRUE(server.ok());
    std::string path = dir_.file("big.jpg");
    make_file(path, JpegSnapshot::kMaxFileBytes);
    // upload() is called on a record built here, outside the queue, with only its path set.
    OsgRecord r{};
    snprintf(r.path, sizeof r.path, "%s", path.c_str());
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, g_osg.upload(r));
    auto spent = std::chrono::steady_clock::now() - start;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "OSG::upload send() error")) << err;
    EXPECT_LT(spent, 8s);
}

// What another process may put at a queued snapshot's name before its upload: each is refused
// at once and said so, nothing is sent, the file a link names is left as it was, and the next
// snapshot goes out.
TEST_F(Upload, OnlyARegularFileOfASnapshotsSizeIsRead) {
    // Each case's upload runs on its own thread, because opening a fifo for reading waits for a
    // writer; the main thread waits up to 5 s for it. Sparse files of 50 GiB and of kMaxFileBytes
    // + 1 bytes test the size check without writing data. After each case a normal 2000-byte
    // snapshot must still arrive, and the link's target must still read "keep".
    Receiver server;
    ASSERT_TRUE(server.ok());
    orvik::test::TempDir outside;
    ASSERT_TRUE(orvik::test::write_file(outside.file("secret"), "keep"));
    struct Case {
        const char* name;
        const char* said;
    } cases[] = {
        {"fifo", "not read: Invalid argument"},
        {"sparse_50g", "is larger than 4194304 bytes: not sent"},
        {"one_byte_more", "is larger than 4194304 bytes: not sent"},
        {"link", "not read: Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        const std::string name = c.name, path = dir_.file(name + ".jpg");
        if (name == "fifo") {
            ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
        }
        if (name == "link") {
            ASSERT_EQ(0, symlink(outside.file("secret").c_str(), path.c_str()));
        }
        if (name == "sparse_50g" || name == "one_byte_more") {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            // 50LL << 30 is 50 GiB; ftruncate makes the file that long without writing any blocks.
            ASSERT_EQ(0, ftruncate(fd, name == "sparse_50g" ? off_t(50LL << 30) : off_t(JpegSnapshot::kMaxFileBytes + 1)));
            close(fd);
        }
        ASSERT_EQ(0, g_osg.queue(path.c_str())) << c.name;
        testing::internal::CaptureStderr();
        std::atomic<bool> done{false};
        std::thread misc([&] {
            g_osg.upload_next();
            done = true;
        });
        // wait_until polls done for up to 5 s; returned is false if upload_next() has not come
        // back by then.
        const bool returned = orvik::test::wait_until([&] { return done.load(); }, 5000ms);
        // Let a waiting open go, so that a failure ends.
        if (!returned) close(open(path.c_str(), O_RDWR | O_NONBLOCK));
        misc.join();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(returned) << c.name << ": the misc thread waited";
        EXPECT_TRUE(has(err, "OSG::upload " + path + " " + c.said)) << c.name << ": " << err;
        EXPECT_EQ("", server.take(3000ms)) << c.name;
        EXPECT_NE(0, access(path.c_str(), F_OK)) << c.name << ": the name is deleted";
        const std::string next = dir_.file("next.jpg");
        const std::string data = make_file(next, 2000);
        ASSERT_EQ(0, g_osg.queue(next.c_str()));
        g_osg.upload_next();
        std::string got = server.take(3000ms);
        // std::min keeps substr in range when fewer than 176 bytes came, so a short reply fails
        // the comparison instead of throwing.
        EXPECT_EQ(data, got.substr(std::min(got.size(), size_t(176)))) << c.name << ": the next snapshot";
    }
    EXPECT_EQ("keep", orvik::test::read_file(outside.file("secret")));
}

// --- the message centre -----------------------------------------------------------------------

TEST(Centre, UrlFollowsTheConfigurationAndTheVariant) {
    // update_center_url() builds the centre url from talk_server: port 9060 normally, 9062 with
    // g_brimol set, and g_brimol is put back to 0 at the end.
    g_sys_config.update([&](SysConfigValues& v) { snprintf(v.talk_server, sizeof v.talk_server, "%s", "10.1.2.3"); });
    g_brimol = 0;
    g_sys_config.update_center_url();
    EXPECT_STREQ("sip:msg@10.1.2.3:9060", g_msg_center.url);
    g_brimol = 1;
    g_sys_config.update_center_url();
    EXPECT_STREQ("sip:msg@10.1.2.3:9062", g_msg_center.url);
    g_brimol = 0;
}

// Starting at 500000: at +19 there is no beat, at +20 there is one (500020). Stepping back 25 s to
// 499995 also counts as due, and last_heartbeat follows the clock back.
TEST(Centre, HeartbeatEveryTwentySecondsEitherWayOfTheClock) {
    g_now = 500000;
    g_msg_center.set_clock(test_clock);
    g_msg_center.last_heartbeat = 0;
    g_msg_center.heartbeat();
    EXPECT_EQ(500000, g_msg_center.last_heartbeat);
    g_now += 19;
    g_msg_center.heartbeat();
    EXPECT_EQ(500000, g_msg_center.last_heartbeat);
    g_now += 1;
    g_msg_center.heartbeat();
    EXPECT_EQ(500020, g_msg_center.last_heartbeat);
    g_now -= 25;
    g_msg_center.heartbeat();
    EXPECT_EQ(499995, g_msg_center.last_heartbeat);
    g_msg_center.set_clock(nullptr);
}

}  // namespace

namespace {

// A sender address at `ip` on port 8400, the port used for discovery throughout this file.
sockaddr_in from_ip(const char* ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_aton(ip, &a.sin_addr);
    a.sin_port = htons(8400);
    return a;
}

void send_slave_req(const std::string& body, const char* sender) {
    g_orvik_multicast.dispatch(body.data(), body.size(), from_ip(sender));
}

// The cases run in order against code 2, which is slot(1): the first four are refused and leave
// slot(1) unused; the last registers kUnit2's url and records the sender's address 10.0.0.12.
TEST_F(Host, LanSlaveRequestsThatRegister) {
    struct Case {
        const char* name;
        std::string body;
        const char* sender;
        int registered;
    } cases[] = {
        {"wrong pairing code",
         "<event><active>slave</active><type>req</type><id>1011111</id><dcode>2</dcode><sync>1</sync>"
         "<url>sip:1011111@10.0.0.12:5060</url></event>",
         "10.0.0.12", 0},
        {"other unit id",
         "<event><active>slave</active><type>req</type><id>1099999</id><dcode>2</dcode><sync>4711</sync>"
         "<url>sip:1011111@10.0.0.12:5060</url></event>",
         "10.0.0.12", 0},
        {"URL of another address than the sender's",
         "<event><active>slave</active><type>req</type><id>1011111</id><dcode>2</dcode><sync>4711</sync>"
         "<url>sip:1011111@10.0.0.12:5060</url></event>",
         "10.0.0.66", 0},
        {"no URL",
         "<event><active>slave</active><type>req</type><id>1011111</id><dcode>2</dcode><sync>4711</sync></event>",
         "10.0.0.12", 0},
        {"accepted",
         "<event><active>slave</active><type>req</type><id>1011111</id><dcode>2</dcode><sync>4711</sync>"
         "<url>sip:1011111@10.0.0.12:5060</url></event>",
         "10.0.0.12", 1},
    };
    for (const Case& c : cases) {
        send_slave_req(c.body, c.sender);
        EXPECT_EQ(c.registered, g_orvik_host.slot(1).used) << c.name;
    }
    SlaveSlot s = g_orvik_host.slot(1);
    EXPECT_STREQ("sip:1011111@10.0.0.12:5060", s.url);
    EXPECT_EQ(1, s.has_addr);
    EXPECT_STREQ("10.0.0.12", inet_ntoa(s.addr.sin_addr));
    // Announced in discovery answers under its own URL (no forwarding on a wired host).
    char url[128];
    // The url given out in discovery answers for slot(1) is the unit's own, unmapped.
    g_orvik_host.announced_url(1, url, sizeof url);
    EXPECT_STREQ("sip:1011111@10.0.0.12:5060", url);
}

TEST_F(Link, LanHostAnswerIsTakenOnlyWhileAsked) {
    std::string ack =
        "<event><active>slave</active><type>ack</type><url>sip:1011111@10.0.0.2:5060</url></event>";
    g_orvik_multicast.dispatch(ack.data(), ack.size(), from_ip("10.0.0.2"));
    EXPECT_EQ("sip:1011111@10.0.0.2:5060", g_slave_link.host_url());
    std::string other =
        "<event><active>slave</active><type>ack</type><url>sip:1011111@10.0.0.66:5060</url></event>";
    g_orvik_multicast.dispatch(other.data(), other.size(), from_ip("10.0.0.66"));
    EXPECT_EQ("sip:1011111@10.0.0.2:5060", g_slave_link.host_url());
}

}  // namespace
