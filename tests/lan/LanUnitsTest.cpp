// Three whole units on one virtual LAN without a default route, and a probe of the test on
// the same LAN: searches on the group, look-ups by unit id and the calls and door openings
// that follow them. Units A and B have a route for multicast; C has none at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/xml_doc.h"
#include "tests/harness/Unit.h"
#include "tests/lan/ProbeSocket.h"
#include "tools/sandbox_unit.h"

using namespace std::chrono_literals;
using orvik::test::Unit;
using orvik::test::UnitConfig;
using orvik::test::wait_until;

namespace {

constexpr const char* kProbeIp = "10.77.0.9";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Member {
    const char* name;
    const char* ip;
    const char* id;
    const char* family;
    bool multicast_route;
};
const Member kMembers[] = {
    {"a", "10.77.0.2", "1011111", "11", true},
    {"b", "10.77.0.3", "1011112", "12", true},
    {"c", "10.77.0.4", "1011113", "13", false},
};

using orvik::test::receive;

// A socket of the probe namespace on a port, sending to the group through its eth0.
int open_probe_socket(const std::string& ns, int port = 8400) {
    return orvik::test::open_probe_socket(ns, port, kProbeIp, true);
}

class LanUnits : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tag = std::to_string(getpid());
        hub_ = "orvik-lanhub-" + tag;
        probe_ns_ = "orvik-lanp-" + tag;
        for (const Member& m : kMembers) {
            std::string ns = "orvik-lan" + std::string(m.name) + "-" + tag;
            namespaces_.push_back(ns);
            ASSERT_EQ(0, orvik::sandbox::lan_add(hub_, ns, std::string(m.ip) + "/24"));
            if (m.multicast_route) {
                ASSERT_EQ(0, orvik::sandbox::run_command({"ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0"}));
            }
        }
        namespaces_.push_back(probe_ns_);
        ASSERT_EQ(0, orvik::sandbox::lan_add(hub_, probe_ns_, std::string(kProbeIp) + "/24"));
        probe_ = open_probe_socket(probe_ns_);
        ASSERT_GE(probe_, 0);
        for (const Member& m : kMembers) {
            UnitConfig c;
            c.netns = "orvik-lan" + std::string(m.name) + "-" + tag;
            // Each unit registers with the probe's address, where the test may listen.
            c.sys_xml = std::string("<sys><talk><family>") + m.family +
                        "</family><cms_enable>1</cms_enable><server>" + kProbeIp + "</server></talk></sys>";
            units_.push_back(std::make_unique<Unit>(c));
            ASSERT_TRUE(units_.back()->start()) << units_.back()->output();
        }
    }
    void TearDown() override {
        if (probe_ >= 0) close(probe_);
        units_.clear();
        orvik::sandbox::lan_del(hub_, namespaces_);
    }

    void send_from_probe(const std::string& text, const char* ip) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8400);
        inet_aton(ip, &to.sin_addr);
        sendto(probe_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // Searches on the group until every unit has answered (and `done` holds for the answers);
    // the answers by unit id.
    using Answers = std::map<std::string, std::string>;
    Answers search_all(std::chrono::milliseconds timeout, std::function<bool(const Answers&)> done = nullptr) {
        Answers answers;
        auto complete = [&] { return answers.size() == std::size(kMembers) && (!done || done(answers)); };
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!complete() && std::chrono::steady_clock::now() < end) {
            send_from_probe("<event><active>search</active><type>req</type></event>", "238.9.9.1");
            auto turn = std::chrono::steady_clock::now() + 500ms;
            pollfd p{probe_, POLLIN, 0};
            while (std::chrono::steady_clock::now() < turn && poll(&p, 1, 100) >= 0) {
                if (!(p.revents & POLLIN)) continue;
                char buf[8192];
                ssize_t n = recv(probe_, buf, sizeof buf - 1, 0);
                if (n <= 0) continue;
                buf[n] = 0;
                xml_doc doc(buf);
                const char* active = doc.get_text("/event/active");
                const char* type = doc.get_text("/event/type");
                const char* id = doc.get_text("/event/id");
                if (active && type && id && std::string(active) == "search" && std::string(type) == "ack")
                    answers[id] = buf;
            }
        }
        return answers;
    }

    std::string mac_of(Unit& u) {
        orvik::test::TempDir dir;
        orvik::test::Process cat = u.run_inside({"cat", "/sys/class/net/eth0/address"}, dir.file("mac"));
        cat.wait(5000ms);
        std::string mac = orvik::test::read_file(dir.file("mac"));
        if (!mac.empty() && mac.back() == '\n') mac.pop_back();
        std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char ch) { return std::toupper(ch); });
        return mac;
    }

    Unit& a() { return *units_[0]; }
    Unit& b() { return *units_[1]; }
    Unit& c() { return *units_[2]; }

    std::string hub_, probe_ns_;
    std::vector<std::string> namespaces_;
    std::vector<std::unique_ptr<Unit>> units_;
    int probe_ = -1;
};

TEST_F(LanUnits, SearchOnTheGroupIsAnsweredByEveryUnit) {
    auto answers = search_all(30000ms);
    ASSERT_EQ(std::size(kMembers), answers.size());
    for (size_t i = 0; i < std::size(kMembers); ++i) {
        const Member& m = kMembers[i];
        SCOPED_TRACE(m.name);
        ASSERT_EQ(1u, answers.count(m.id));
        xml_doc doc(answers[m.id].c_str());
        EXPECT_STREQ(m.ip, doc.get_text_or("/event/ip", ""));
        EXPECT_EQ(mac_of(*units_[i]), doc.get_text_or("/event/mac", ""));
        // No route for the group is no reason to give up joining it.
        EXPECT_FALSE(has(units_[i]->output(), "IP_ADD_MEMBERSHIP")) << units_[i]->output();
        EXPECT_TRUE(units_[i]->running());
    }
}

TEST_F(LanUnits, QueryByIdFindsTheUnitAndTheCallAndDoorOpeningReachIt) {
    ASSERT_EQ(std::size(kMembers), search_all(30000ms).size());
    // An answer nobody asked for, naming B's id with the probe's address: not a call target.
    send_from_probe(
        "<event><active>discover</active><type>ack</type><url>sip:1011112@10.77.0.9:5060</url></event>",
        "10.77.0.2");
    ASSERT_EQ(200, a().send("/talk/sip/query", "<params><id>1011112</id></params>").code);
    auto found = a().wait_for_ui("/ui/sip/query", 5000ms);
    ASSERT_EQ(1u, found.size()) << a().output();
    EXPECT_TRUE(has(found[0], "<url>sip:1011112@10.77.0.3:5060</url>")) << found[0];
    // The look-up's handler has ended (and with it the time its answers take) once the next
    // request is answered: still one notice.
    ASSERT_EQ(200, a().send("/talk/version").code);
    EXPECT_EQ(1u, a().wait_for_ui("/ui/sip/query", 10ms).size());

    // C, without any route, is found as well.
    ASSERT_EQ(200, a().send("/talk/sip/query", "<params><id>1011113</id></params>").code);
    auto found_c = a().wait_for_ui("/ui/sip/query", 5000ms, 2);
    ASSERT_EQ(2u, found_c.size());
    EXPECT_TRUE(has(found_c[1], "<url>sip:1011113@10.77.0.4:5060</url>")) << found_c[1];

    ASSERT_EQ(200, a().send("/talk/sip/call", "<params><url>sip:1011112@10.77.0.3:5060</url></params>").code);
    auto start = b().wait_for_ui("/ui/talk/start", 5000ms);
    ASSERT_EQ(1u, start.size()) << b().output();
    EXPECT_TRUE(has(start[0], "<ip>10.77.0.2</ip>")) << start[0];

    // The door opening goes to the peer of the call, with this unit's identity.
    ASSERT_EQ(200, a().send("/talk/open", "<params><index>3</index></params>").code);
    auto unlock = b().wait_for_ui("/ui/r290/unlock", 5000ms);
    ASSERT_EQ(1u, unlock.size()) << b().output();
    EXPECT_TRUE(has(unlock[0], "<index>3</index>")) << unlock[0];
    EXPECT_TRUE(has(unlock[0], "<host>1011111</host>")) << unlock[0];
    EXPECT_TRUE(has(unlock[0], "<event_url>/talk/unlock</event_url>")) << unlock[0];
    ASSERT_EQ(200, a().send("/talk/stop").code);
    EXPECT_EQ(1u, b().wait_for_ui("/ui/talk/stop", 5000ms).size());
}

TEST_F(LanUnits, NewAddressIsAnnouncedAndRegisteredAfterThePause) {
    int registrar = open_probe_socket(probe_ns_, 5060);
    ASSERT_GE(registrar, 0);
    ASSERT_EQ(std::size(kMembers), search_all(30000ms).size());
    ASSERT_EQ(0, orvik::sandbox::run_command({"ip", "-n", namespaces_[2], "addr", "flush", "dev", "eth0"}));
    ASSERT_EQ(0, orvik::sandbox::run_command({"ip", "-n", namespaces_[2], "addr", "add", "10.77.0.14/24", "dev", "eth0"}));

    // The registration follows the new address.
    bool registered = wait_until(
        [&] {
            std::string d = receive(registrar, 200ms);
            return has(d, "REGISTER sip:") && has(d, "Contact: <sip:1011113@10.77.0.14:5060>");
        },
        30000ms);
    EXPECT_TRUE(registered) << c().output();
    // And the group is joined again: the search answer names the new address.
    auto answers = search_all(30000ms, [](const Answers& got) {
        auto it = got.find("1011113");
        return it != got.end() && has(it->second, "<ip>10.77.0.14</ip>");
    });
    ASSERT_EQ(1u, answers.count("1011113"));
    EXPECT_TRUE(has(answers["1011113"], "<ip>10.77.0.14</ip>")) << answers["1011113"];
    close(registrar);
}

TEST_F(LanUnits, BroadcastDataAndAnswersToOneAddress) {
    ASSERT_EQ(std::size(kMembers), search_all(30000ms).size());
    // Broadcast data leaves through eth0's subnet broadcast and reaches every other unit.
    ASSERT_EQ(200, a().send("/talk/broadcast/data", "<event><note>wet paint</note></event>").code);
    for (Unit* u : {&b(), &c()}) {
        auto got = u->wait_for_ui("/ui/broadcast/data", 5000ms);
        ASSERT_EQ(1u, got.size()) << u->output();
        EXPECT_TRUE(has(got[0], "<note>wet paint</note>")) << got[0];
        EXPECT_TRUE(has(got[0], "<active>broadcast_data</active>")) << got[0];
    }

    // A discover answer to one address, as if that address had looked this unit up.
    ASSERT_EQ(200, a().send("/talk/arp/query", std::string("<params><ip>") + kProbeIp +
                                                    "</ip><id>1011111</id></params>").code);
    std::string answer;
    ASSERT_TRUE(wait_until([&] { return has(answer = receive(probe_, 200ms), "<active>discover</active>"); }, 5000ms));
    EXPECT_TRUE(has(answer, "<url>sip:1011111@10.77.0.2:5060</url>")) << answer;
    // The announcement to one address goes only from the units its number selects:
    // "1011111" reads 11, selected by 12.
    ASSERT_EQ(200, a().send("/talk/arp/query2", std::string("<params><ip>") + kProbeIp +
                                                     "</ip><data>12</data></params>").code);
    ASSERT_TRUE(wait_until([&] { return has(answer = receive(probe_, 200ms), "<active>arp_query</active>"); }, 5000ms));
    EXPECT_TRUE(has(answer, "<arp_id>1011111</arp_id>")) << answer;
}

}  // namespace
