// The discovery handlers fed datagrams directly, in a private network namespace with the
// fake user interface taking the notices and a socket of the test playing the requester.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/xml_doc.h"
#include "daemon/Globals.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "daemon/OrvikMulticast.h"
#include "tests/harness/FakeUi.h"
#include "tests/harness/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// The one fake user interface for the whole binary. The environment makes it before any test runs,
// each Discovery SetUp clears it, and it collects the notices the handlers send under paths such
// as /ui/sip/query.
orvik::test::FakeUi* g_ui = nullptr;

class LanEnvironment : public testing::Environment {
public:
    // Runs once before all tests. The fake interface and the discovery socket are made only after
    // enter_private_network() succeeds, so both live in whatever network it entered; a failed
    // ASSERT stops this SetUp early.
    void SetUp() override {
        ASSERT_TRUE(orvik::test::enter_private_network());
        g_ui = new orvik::test::FakeUi;
        ASSERT_TRUE(g_ui->start());
        // The discovery socket on port 8400, without its thread: the test dispatches.
        g_orvik_multicast.open_socket();
    }
    void TearDown() override {
        delete g_ui;
        g_ui = nullptr;
    }
};
// Registering through a namespace-scope initializer puts the environment in place before the tests
// run; gtest takes ownership of the object.
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new LanEnvironment);

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

void feed(const std::string& text, int from_port = 8400) {
    g_orvik_multicast.dispatch(text.data(), text.size(), loopback(from_port));
}

// A requester's socket on 127.0.0.1: what the unit sends back to it.
class Requester {
public:
    // Binds to port 0 on loopback and reads back the port the kernel chose with getsockname(), so
    // each Requester has its own reply address.
    Requester() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Requester() { close(fd_); }
    int port() const { return port_; }
    // The next datagram within the wait, "" when none came.
    std::string receive(int wait_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return "";
        char buf[8192];
        ssize_t n = recv(fd_, buf, sizeof buf - 1, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

class Discovery : public ::testing::Test {
protected:
    // Puts every global the handlers read back to a known state: own id 1011111, the variant flags
    // off, device code 0 and panel mode 0, no pending look-up, a zeroed forwarding record and an
    // empty interface log. The table test calls it again for each case.
    void SetUp() override {
        g_sip_talk.set_talk_id("1011111");
        g_brimol = g_nalvo = g_panel = 0;
        g_sys_config.update([&](SysConfigValues& v) {
            v.talk_dcode = 0;
            v.panel_mode = 0;
        });
        g_orvik_multicast.clear_pending();
        memset(&g_forward_urls, 0, sizeof g_forward_urls);
        g_ui->clear();
    }
    void TearDown() override { g_brimol = g_nalvo = g_panel = 0; }
};

// `extra` goes after the url and before </event>, which is how the cases add slave urls or the
// brand marker, e.g. ack(u, "<brimol>1</brimol>").
std::string ack(const std::string& url, const std::string& extra = "") {
    return "<event><active>discover</active><type>ack</type><url>" + url + "</url>" + extra + "</event>";
}

TEST_F(Discovery, AnswerFillsTheTargetsOnlyForThePendingLookUp) {
    struct Case {
        const char* name;
        int brimol;
        const char* looked_for;  // nullptr: no discover sent
        std::string datagram;
        const char* taken;  // url taken, "" none
    } cases[] = {
        {"unsolicited", 0, nullptr, ack("sip:1022222@10.0.0.5:5060"), ""},
        {"another unit's url", 0, "1022222", ack("sip:1099999@10.0.0.9:5060"), ""},
        {"url without user", 0, "1022222", ack("sip:10.0.0.9:5060"), ""},
        {"the unit looked for", 0, "1022222", ack("sip:1022222@10.0.0.5:5060"), "sip:1022222@10.0.0.5:5060"},
        {"legacy form of the id", 0, "10222223333", ack("sip:1222223333@10.0.0.6:5060"),
         "sip:1222223333@10.0.0.6:5060"},
        {"current form of a legacy id", 0, "1222223333", ack("sip:10222223333@10.0.0.6:5060"),
         "sip:10222223333@10.0.0.6:5060"},
        {"url too long to keep", 0, "1022222", ack("sip:1022222@" + std::string(60, 'h') + ":5060"), ""},
        {"brand marker missing", 1, "1022222", ack("sip:1022222@10.0.0.5:5060"), ""},
        {"brand marker present", 1, "1022222", ack("sip:1022222@10.0.0.5:5060", "<brimol>1</brimol>"),
         "sip:1022222@10.0.0.5:5060"},
        {"arp announcement for the pending id", 0, "1022222",
         "<event><active>arp_query</active><type>ack</type><arp_id>1022222</arp_id>"
         "<url>sip:1022222@10.0.0.7:5060</url></event>",
         "sip:1022222@10.0.0.7:5060"},
        {"arp announcement for another id", 0, "1022222",
         "<event><active>arp_query</active><type>ack</type><arp_id>1033333</arp_id>"
         "<url>sip:1022222@10.0.0.7:5060</url></event>",
         ""},
        {"no type", 0, "1022222", "<event><active>discover</active><url>sip:1022222@10.0.0.5</url></event>", ""},
        {"not xml", 0, "1022222", "discover ack sip:1022222@10.0.0.5", ""},
    };
    // Each case calls SetUp() itself, so it starts with no look-up pending and an empty record;
    // SCOPED_TRACE adds the case name to any failure inside the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        g_brimol = c.brimol;
        if (c.looked_for) g_orvik_multicast.discover(c.looked_for);
        // Counted before feeding, so the wait below asks for exactly one notice more than was
        // already logged.
        size_t before = g_ui->bodies("/ui/sip/query").size();
        feed(c.datagram);
        // found is 1 only for a case with a url to take; otherwise the url stays the empty string
        // SetUp zeroed.
        EXPECT_EQ(*c.taken ? 1 : 0, g_forward_urls.found);
        EXPECT_STREQ(c.taken, g_forward_urls.url);
        if (*c.taken) {
            // The notice may reach the fake interface after feed() returns, hence a wait of up to
            // 5 s for the count before + 1.
            auto notices = g_ui->wait_for("/ui/sip/query", 5000ms, before + 1);
            ASSERT_EQ(before + 1, notices.size());
            EXPECT_TRUE(has(notices.back(), std::string("<url>") + c.taken + "</url>")) << notices.back();
        }
    }
}

TEST_F(Discovery, OnlyTheFirstAnswerCountsUntilTheNextLookUp) {
    g_orvik_multicast.discover("1022222");
    feed(ack("sip:1022222@10.0.0.5:5060",
             "<slave0>sip:1022222@10.0.0.50:5060</slave0><slave2>sip:1022222@10.0.0.52:5060</slave2>"));
    feed(ack("sip:1022222@10.0.0.66:5060"));
    EXPECT_STREQ("sip:1022222@10.0.0.5:5060", g_forward_urls.url);
    ASSERT_EQ(2, g_forward_urls.count);
    EXPECT_STREQ("sip:1022222@10.0.0.50:5060", g_forward_urls.slave_urls[0]);
    EXPECT_STREQ("sip:1022222@10.0.0.52:5060", g_forward_urls.slave_urls[1]);
    EXPECT_EQ(1u, g_ui->wait_for("/ui/sip/query", 5000ms).size());

    // A new look-up clears the record and takes the next answer.
    g_orvik_multicast.discover("1022222");
    EXPECT_EQ(0, g_forward_urls.found);
    EXPECT_EQ(0, g_forward_urls.count);
    feed(ack("sip:1022222@10.0.0.66:5060"));
    EXPECT_STREQ("sip:1022222@10.0.0.66:5060", g_forward_urls.url);
    // The log was not cleared in between, so the second notice makes a total of 2.
    EXPECT_EQ(2u, g_ui->wait_for("/ui/sip/query", 5000ms, 2).size());
}

// Requests come from the Requester's port, so any answer lands there. Answered cases wait 5 s; for
// a silent case, 200 ms with nothing counts as no answer.
TEST_F(Discovery, DiscoverRequestIsAnsweredByTheHostWithThatId) {
    struct Case {
        const char* name;
        const char* own;
        int panel, mode, dcode;
        std::string request;
        bool answered;
    } cases[] = {
        {"own id", "1011111", 0, 0, 0, "<id>1011111</id><version>1</version>", true},
        {"another id", "1011111", 0, 0, 0, "<id>1011112</id>", false},
        {"extension unit", "1011111", 0, 0, 3, "<id>1011111</id>", false},
        {"no id", "1011111", 0, 0, 0, "<version>1</version>", false},
        {"legacy id on a mode-2 panel", "10222223333", 1, 2, 0, "<id>1222223333</id>", true},
        {"legacy id with a version", "10222223333", 1, 2, 0, "<id>1222223333</id><version>1</version>", false},
        {"legacy id on an indoor unit", "10222223333", 0, 2, 0, "<id>1222223333</id>", false},
        {"id longer than any field", "1011111", 0, 0, 0, "<id>" + std::string(300, '1') + "</id>", false},
    };
    Requester requester;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_sip_talk.set_talk_id(c.own);
        g_panel = c.panel;
        g_sys_config.update([&](SysConfigValues& v) {
            v.panel_mode = c.mode;
            v.talk_dcode = c.dcode;
        });
        feed(std::string("<event><active>discover</active><type>req</type>") + c.request + "</event>",
             requester.port());
        std::string answer = requester.receive(c.answered ? 5000 : 200);
        if (!c.answered) {
            EXPECT_EQ("", answer);
            continue;
        }
        xml_doc doc(answer.c_str());
        EXPECT_STREQ("discover", doc.get_text_or("/event/active", ""));
        EXPECT_STREQ("ack", doc.get_text_or("/event/type", ""));
        std::string url = doc.get_text_or("/event/url", "");
        // rfind with position 0 can only match at the start, so this checks that the url begins
        // with "sip:<own>@".
        EXPECT_EQ(0u, url.rfind(std::string("sip:") + c.own + "@", 0)) << url;
        EXPECT_TRUE(has(url, ":5060")) << url;
    }
}

// Worked numbers for the rule above: 1003011 has 3 and 0 in those places, 30 % 15 + 1 = 1; 1009011
// gives 90 % 15 + 1 = 1; 1001611 gives 16 % 15 + 1 = 2. 1000011 gives 1, so n 0 and 16 select
// nothing; device code 2, or an id as short as 11, sends nothing either.
TEST_F(Discovery, ArpQuerySelectsUnitsByTwoDigitsOfTheirId) {
    Requester requester;
    // "1011111" reads 11 in the fourth and third places from the end: selected by 11 % 15 + 1.
    struct Case {
        const char* own;
        int n, dcode;
        bool sent;
    } cases[] = {
        {"1011111", 12, 0, true}, {"1011111", 11, 0, false}, {"1011111", 12, 2, false},
        {"1003011", 1, 0, true},  {"1009011", 1, 0, true},   {"1001611", 2, 0, true},
        {"1000011", 0, 0, false}, {"1000011", 16, 0, false}, {"11", 1, 0, false},
    };
    // arp_query sends to port 8400 of the address: the test's own discovery socket hears it.
    char stale[8192];
    // Empties the discovery socket of datagrams left by earlier tests, so the poll below sees only
    // this case's query; MSG_DONTWAIT makes recv fail rather than wait once the socket is empty.
    while (recv(g_orvik_multicast.m_sock, stale, sizeof stale, MSG_DONTWAIT) > 0) {
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.own) + " n=" + std::to_string(c.n));
        g_sip_talk.set_talk_id(c.own);
        g_sys_config.update([&](SysConfigValues& v) { v.talk_dcode = c.dcode; });
        g_orvik_multicast.arp_query("127.0.0.1", c.n);
        pollfd p{g_orvik_multicast.m_sock, POLLIN, 0};
        bool came = poll(&p, 1, c.sent ? 5000 : 200) > 0;
        EXPECT_EQ(c.sent, came);
        if (!came) continue;
        char buf[8192];
        ssize_t n = recv(g_orvik_multicast.m_sock, buf, sizeof buf - 1, 0);
        ASSERT_GT(n, 0);
        buf[n] = 0;
        xml_doc doc(buf);
        EXPECT_STREQ("arp_query", doc.get_text_or("/event/active", ""));
        EXPECT_STREQ(c.own, doc.get_text_or("/event/arp_id", ""));
    }
}

// Each request kind must reach its own interface path with its body intact, which the room 12 it
// carries shows.
TEST_F(Discovery, DocumentsOfOtherDevicesReachTheUserInterface) {
    struct Case {
        const char* active;
        const char* ui_path;
    } cases[] = {
        {"broadcast_data", "/ui/broadcast/data"},
        {"broadcast_settings", "/ui/broadcast/settings"},
        {"bank", "/ui/bank/broadcast/host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.active);
        feed(std::string("<event><active>") + c.active + "</active><type>req</type><room>12</room></event>");
        auto got = g_ui->wait_for(c.ui_path, 5000ms);
        ASSERT_EQ(1u, got.size());
        EXPECT_TRUE(has(got[0], "<room>12</room>")) << got[0];
    }
    // An answer of the same kind is nobody's business here: the next document passes alone.
    feed("<event><active>bank</active><type>ack</type></event>");
    feed("<event><active>broadcast_data</active><type>req</type></event>");
    // 2 in all: one from the loop and one now. The bank path still holding 1 shows the ack was not
    // passed on.
    ASSERT_EQ(2u, g_ui->wait_for("/ui/broadcast/data", 5000ms, 2).size());
    EXPECT_EQ(1u, g_ui->bodies("/ui/bank/broadcast/host").size());
}

}  // namespace
