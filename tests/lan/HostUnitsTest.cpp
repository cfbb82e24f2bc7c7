// A host unit and its extension unit on one virtual LAN, with a probe of the test beside
// them that plays a stranger on the LAN and the talk server's message centre: pairing, the
// heartbeats and their loss, refusals of strangers, the centre's heartbeat and look-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/xml_doc.h"
#include "tests/harness/Unit.h"
#include "sipstack/SipTransport.h"
#include "tests/lan/ProbeSocket.h"
#include "tests/lan/SipExchange.h"
#include "tools/sandbox_unit.h"

using namespace std::chrono_literals;
using orvik::test::Unit;
using orvik::test::UnitConfig;
using orvik::test::wait_until;

namespace {

constexpr const char* kHostIp = "10.77.0.2";
constexpr const char* kExtIp = "10.77.0.3";
constexpr const char* kProbeIp = "10.77.0.9";
constexpr const char* kHostUrl = "sip:1011111@10.77.0.2:5060";
constexpr const char* kExtUrl = "sip:1011111@10.77.0.3:5060";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using Clock = std::chrono::steady_clock;

using orvik::test::receive;

// A UDP socket of the probe namespace on a port.
int open_probe_socket(const std::string& ns, int port) { return orvik::test::open_probe_socket(ns, port, kProbeIp); }

void send_to(int fd, const std::string& text, const char* ip, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_aton(ip, &to.sin_addr);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The value of a header line ("Via: ..."), "" when missing.
std::string header(const std::string& msg, const std::string& name) { return orvik::test::sip_header(msg, name); }

// A response to a request received by the probe, echoing its transaction headers.
std::string response(const std::string& req, int code, const std::string& body) {
    std::string r = "SIP/2.0 " + std::to_string(code) + (code == 200 ? " OK" : " Busy") + "\r\n";
    r += "Via: " + header(req, "Via") + "\r\n";
    r += "From: " + header(req, "From") + "\r\n";
    r += "To: " + header(req, "To") + ";tag=probe1\r\n";
    r += "Call-ID: " + header(req, "Call-ID") + "\r\n";
    r += "CSeq: " + header(req, "CSeq") + "\r\n";
    if (!body.empty()) r += "Content-Type: text/plain\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}

std::string heartbeat_body(int dcode, const std::string& sync) {
    return "<params><app>slave</app><event>heartbeat</event><event_url>/slave/heartbeat</event_url><dcode>" +
           std::to_string(dcode) + "</dcode><sync>" + sync + "</sync></params>";
}

// A MESSAGE to the host claiming to be `from_uri`, its Via naming `sent_by` ("ip:port" and
// any parameters but the branch).
std::string message_request(const char* transport, const std::string& sent_by, const std::string& from_uri,
                            const std::string& body, int n) {
    std::string r = std::string("MESSAGE ") + kHostUrl + " SIP/2.0\r\n";
    r += std::string("Via: SIP/2.0/") + transport + " " + sent_by + ";branch=z9hG4bKprobe" + std::to_string(n) +
         "\r\n";
    r += "From: <" + from_uri + ">;tag=p" + std::to_string(n) + "\r\n";
    r += std::string("To: <") + kHostUrl + ">\r\n";
    r += "Call-ID: probe-hb-" + std::to_string(n) + "\r\n";
    r += "CSeq: 1 MESSAGE\r\nMax-Forwards: 70\r\nContent-Type: text/plain\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}

// A heartbeat MESSAGE from the probe's socket, claiming to be `from_uri`.
std::string heartbeat_request(const std::string& from_uri, int dcode, const std::string& sync, int n) {
    return message_request("UDP", std::string(kProbeIp) + ":5090;rport", from_uri, heartbeat_body(dcode, sync), n);
}

int status_of(const std::string& res) { return orvik::test::sip_status_of(res); }

// Sends `request` from the probe's namespace to the host's SIP port of `protocol` (UDP from
// port 5060) and returns the final response, "" when none came.
std::string probe_exchange(const std::string& ns, orvik::sip::SipProtocol protocol, const std::string& request) {
    return orvik::test::sip_exchange(ns, kProbeIp, 5060, protocol, kHostIp, request);
}

class HostUnits : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tag = std::to_string(getpid());
        hub_ = "orvik-hosthub-" + tag;
        const char* ips[] = {kHostIp, kExtIp};
        for (int i = 0; i < 2; ++i) {
            std::string ns = "orvik-host" + std::to_string(i) + "-" + tag;
            namespaces_.push_back(ns);
            ASSERT_EQ(0, orvik::sandbox::lan_add(hub_, ns, std::string(ips[i]) + "/24"));
            ASSERT_EQ(0, orvik::sandbox::run_command({"ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0"}));
        }
        probe_ns_ = "orvik-hostp-" + tag;
        namespaces_.push_back(probe_ns_);
        ASSERT_EQ(0, orvik::sandbox::lan_add(hub_, probe_ns_, std::string(kProbeIp) + "/24"));
        ASSERT_EQ(0, orvik::sandbox::run_command({"ip", "-n", probe_ns_, "route", "add", "224.0.0.0/4", "dev", "eth0"}));
        lan_ = open_probe_socket(probe_ns_, 8400);
        sip_ = open_probe_socket(probe_ns_, 5090);
        ASSERT_GE(lan_, 0);
        ASSERT_GE(sip_, 0);
        for (int i = 0; i < 2; ++i) {
            UnitConfig c;
            c.netns = namespaces_[i];
            // Both share unit id 1011111 and the pairing code; the talk server is the probe.
            c.sys_xml = std::string("<sys><talk><family>11</family><dcode>") + (i == 0 ? "0" : "2") +
                        "</dcode><sync>4711</sync><server>" + kProbeIp + "</server></talk></sys>";
            units_.push_back(std::make_unique<Unit>(c));
            ASSERT_TRUE(units_.back()->start()) << units_.back()->output();
        }
    }
    void TearDown() override {
        for (auto& u : units_) kill(u->pid(), SIGCONT);
        for (int fd : {lan_, sip_})
            if (fd >= 0) close(fd);
        units_.clear();
        orvik::sandbox::lan_del(hub_, namespaces_);
    }

    // Waits for a "/ui/slaves" list of the host that satisfies `pred`, among the host's
    // requests from index `from` on.
    bool host_lists(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout,
                    size_t from = 0) {
        return wait_until(
            [&] {
                auto all = host().ui_requests();
                for (size_t i = from; i < all.size(); ++i)
                    if (all[i].path == "/ui/slaves" && pred(all[i].body)) return true;
                return false;
            },
            timeout);
    }
    size_t count_of(Unit& u, const std::string& path, const std::function<bool(const std::string&)>& pred) {
        size_t n = 0;
        for (const auto& r : u.ui_requests())
            if (r.path == path && pred(r.body)) ++n;
        return n;
    }
    bool paired(const std::string& body) { return has(body, "<url0>") && has(body, std::string("<url2>") + kExtUrl); }

    Unit& host() { return *units_[0]; }
    Unit& ext() { return *units_[1]; }

    std::string hub_, probe_ns_;
    std::vector<std::string> namespaces_;
    std::vector<std::unique_ptr<Unit>> units_;
    int lan_ = -1, sip_ = -1;
};

TEST_F(HostUnits, PairingHeartbeatsAndTheirLoss) {
    auto start = Clock::now();
    ASSERT_TRUE(host_lists([](const std::string& b) { return has(b, "<slaves>1</slaves>") && has(b, kExtUrl); },
                           15000ms))
        << host().output();
    EXPECT_LT(Clock::now() - start, 12s) << "pairing took longer than a slave request period";

    // The extension unit hears its family with every heartbeat answer, one every 5 s.
    auto ext_paired = [&](size_t n) {
        return wait_until([&] { return count_of(ext(), "/ui/slave/device", [&](auto& b) { return paired(b); }) >= n; },
                          20000ms);
    };
    ASSERT_TRUE(ext_paired(1)) << ext().output();
    auto first = Clock::now();
    ASSERT_TRUE(ext_paired(3)) << ext().output();
    auto third = Clock::now();
    EXPECT_GE(third - first, 8s);
    EXPECT_LE(third - first, 14s);

    // The host stops answering: five heartbeats later the link is dropped and said so.
    ASSERT_EQ(0, kill(host().pid(), SIGSTOP));
    auto stopped = Clock::now();
    auto dropped = [&] { return count_of(ext(), "/ui/slave/device", [](auto& b) { return b.empty(); }) >= 1; };
    ASSERT_TRUE(wait_until(dropped, 45000ms)) << ext().output();
    auto lost = Clock::now() - stopped;
    EXPECT_GE(lost, 19s);
    EXPECT_LE(lost, 32s);
    // Everything the host published before it stopped has been recorded by now.
    size_t resumed = host().ui_requests().size();
    ASSERT_EQ(0, kill(host().pid(), SIGCONT));
    // Back within 40 s: the slot was kept and the pair finds itself again.
    size_t before = count_of(ext(), "/ui/slave/device", [&](auto& b) { return paired(b); });
    ASSERT_TRUE(ext_paired(before + 1)) << ext().output();
    // The host's user interface records on its own: the lists the host sent while taking the
    // unit back (one without it, then one with it, as the request replaces the slot) may reach
    // it after the extension unit has said it is paired. They must not count as the loss below.
    ASSERT_TRUE(host_lists([](const std::string& b) { return has(b, kExtUrl); }, 15000ms, resumed))
        << host().output();

    // The extension unit falls silent: the host frees its slot 40 s after the last heartbeat.
    ASSERT_EQ(0, kill(ext().pid(), SIGSTOP));
    auto silent = Clock::now();
    size_t seen = host().ui_requests().size();
    ASSERT_TRUE(host_lists([](const std::string& b) { return has(b, "<slaves>0</slaves>"); }, 60000ms, seen))
        << host().output();
    auto freed = Clock::now() - silent;
    EXPECT_GE(freed, 34s);
    EXPECT_LE(freed, 47s);
    kill(ext().pid(), SIGCONT);
}

TEST_F(HostUnits, EventsPassBetweenHostAndExtensionAndResetDropsTheLink) {
    ASSERT_TRUE(wait_until(
        [&] { return count_of(ext(), "/ui/slave/device", [&](auto& b) { return paired(b); }) >= 1; }, 20000ms))
        << ext().output();
    // The extension unit's event reaches the host's user interface ...
    ASSERT_EQ(200, ext().send("/talk/slave/smart/control", "<params><scene>3</scene></params>").code);
    auto control = host().wait_for_ui("/ui/smart/control", 5000ms);
    ASSERT_EQ(1u, control.size()) << host().output();
    EXPECT_TRUE(has(control[0], "<scene>3</scene>")) << control[0];
    // ... and the host's reaches every extension unit.
    ASSERT_EQ(200, host().send("/talk/slave/security", "<params><zone>7</zone></params>").code);
    auto security = ext().wait_for_ui("/ui/security/conf", 5000ms);
    ASSERT_EQ(1u, security.size()) << ext().output();
    EXPECT_TRUE(has(security[0], "<zone>7</zone>")) << security[0];
    // Sent both ways, each side acts by its role: the host's UI gets it once, from the extension.
    ASSERT_EQ(200, ext().send("/talk/slave/smart/data", "<params><d>1</d></params>").code);
    EXPECT_EQ(1u, host().wait_for_ui("/ui/smart/data", 5000ms).size());

    // A reset drops the link at the next turn; the pair then finds itself again.
    size_t paired_before = count_of(ext(), "/ui/slave/device", [&](auto& b) { return paired(b); });
    ASSERT_EQ(200, ext().send("/talk/slave/reset").code);
    EXPECT_TRUE(wait_until(
        [&] { return count_of(ext(), "/ui/slave/device", [](auto& b) { return b.empty(); }) >= 1; }, 5000ms));
    EXPECT_TRUE(wait_until(
        [&] { return count_of(ext(), "/ui/slave/device", [&](auto& b) { return paired(b); }) > paired_before; },
        25000ms))
        << ext().output();
}

TEST_F(HostUnits, StrangersAreRefused) {
    ASSERT_TRUE(host_lists([](const std::string& b) { return has(b, "<slaves>1</slaves>"); }, 15000ms))
        << host().output();

    // A slave request with the wrong pairing code gets no answer; with the right one it does
    // (the probe then holds slot 3 under its own address).
    std::string req = std::string("<event><active>slave</active><type>req</type><id>1011111</id><dcode>3</dcode>") +
                      "<sync>SYNC</sync><url>sip:1011111@" + kProbeIp + ":5090</url></event>";
    std::string wrong = req;
    wrong.replace(wrong.find("SYNC"), 4, "1234");
    send_to(lan_, wrong, kHostIp, 8400);
    std::string got = receive(lan_, 2000ms);
    EXPECT_FALSE(has(got, "<type>ack</type>")) << got;
    EXPECT_FALSE(has(host().output(), "4711")) << "the pairing code was printed";
    std::string right = req;
    right.replace(right.find("SYNC"), 4, "4711");
    send_to(lan_, right, kHostIp, 8400);
    bool answered = wait_until([&] { return has(receive(lan_, 200ms), "<type>ack</type>"); }, 5000ms);
    EXPECT_TRUE(answered);

    // Senders that claim to be somebody else, in From, in the Via and in the registered URL,
    // refused on every transport; the probe speaking for itself is taken on each.
    using orvik::sip::SipProtocol;
    const std::string probe_url = std::string("sip:1011111@") + kProbeIp + ":5090";
    const std::string stranger_url = "sip:1011111@10.77.0.7:5060";
    const std::string forged_register =
        "<params><app>slave</app><event>register</event><event_url>/slave/register</event_url><id>1011111</id>"
        "<sync>4711</sync><dcode>4</dcode><url>" + stranger_url + "</url></params>";
    struct Case {
        const char* name;
        SipProtocol protocol;
        const char* transport;
        std::string sent_by;
        std::string from;
        std::string body;
        int status;
    } cases[] = {
        {"udp heartbeat for the extension's slot", SipProtocol::udp, "UDP", std::string(kExtIp) + ":5060;rport",
         kExtUrl, heartbeat_body(2, "4711"), 480},
        {"tcp heartbeat for the extension's slot", SipProtocol::tcp, "TCP", std::string(kExtIp) + ":5060;rport",
         kExtUrl, heartbeat_body(2, "4711"), 480},
        {"tls heartbeat for the extension's slot", SipProtocol::tls, "TLS", std::string(kExtIp) + ":5060;rport",
         kExtUrl, heartbeat_body(2, "4711"), 480},
        // Its own address in the Via, the extension's in a "received" it wrote itself.
        {"udp heartbeat with a received of its own", SipProtocol::udp, "UDP",
         std::string(kProbeIp) + ":5060;received=" + kExtIp, kExtUrl, heartbeat_body(2, "4711"), 480},
        {"tcp heartbeat with a received of its own", SipProtocol::tcp, "TCP",
         std::string(kProbeIp) + ":5060;received=" + kExtIp, kExtUrl, heartbeat_body(2, "4711"), 480},
        {"udp registration of another address", SipProtocol::udp, "UDP", "10.77.0.7:5060;rport", stranger_url,
         forged_register, 480},
        {"tcp registration of another address", SipProtocol::tcp, "TCP", "10.77.0.7:5060;rport", stranger_url,
         forged_register, 480},
        {"tls registration of another address", SipProtocol::tls, "TLS", "10.77.0.7:5060;rport", stranger_url,
         forged_register, 480},
        {"tcp heartbeat of the probe's own slot", SipProtocol::tcp, "TCP", std::string(kProbeIp) + ":5090;rport",
         probe_url, heartbeat_body(3, "4711"), 200},
        {"tls heartbeat of the probe's own slot", SipProtocol::tls, "TLS", std::string(kProbeIp) + ":5090;rport",
         probe_url, heartbeat_body(3, "4711"), 200},
    };
    int n = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string res = probe_exchange(probe_ns_, c.protocol, message_request(c.transport, c.sent_by, c.from, c.body, ++n));
        EXPECT_EQ(c.status, status_of(res)) << res;
    }
    for (const auto& r : host().ui_requests())
        EXPECT_FALSE(r.path == "/ui/slaves" && has(r.body, "10.77.0.7")) << r.body;
    // The probe's own heartbeat for its own slot is taken and answered with the family.
    send_to(sip_, heartbeat_request(std::string("sip:1011111@") + kProbeIp + ":5090", 3, "4711", 2), kHostIp, 5060);
    std::string own;
    wait_until([&] { return !(own = receive(sip_, 200ms)).empty() && status_of(own) >= 200; }, 5000ms);
    EXPECT_EQ(200, status_of(own)) << own;
    EXPECT_TRUE(has(own, std::string("<url2>") + kExtUrl)) << own;
    EXPECT_TRUE(has(own, "<url3>sip:1011111@10.77.0.9:5090</url3>")) << own;
    // Wrong pairing code in a heartbeat from the right address: refused.
    send_to(sip_, heartbeat_request(std::string("sip:1011111@") + kProbeIp + ":5090", 3, "0000", 3), kHostIp, 5060);
    std::string bad;
    wait_until([&] { return !(bad = receive(sip_, 200ms)).empty() && status_of(bad) >= 200; }, 5000ms);
    EXPECT_EQ(480, status_of(bad)) << bad;
    EXPECT_FALSE(has(host().output(), "4711")) << "the pairing code was printed";
}

TEST_F(HostUnits, CentreHeartbeatAndLookUpThatForksTheNextCall) {
    int centre = open_probe_socket(probe_ns_, 9060);
    ASSERT_GE(centre, 0);
    // Heartbeats from the host every 20 s.
    Clock::time_point beats[2];
    int n = 0;
    std::string last_call_id;
    ASSERT_TRUE(wait_until(
        [&] {
            sockaddr_in from{};
            std::string m = receive(centre, 200ms, &from);
            if (m.empty() || from.sin_addr.s_addr != inet_addr(kHostIp)) return false;
            if (!has(m, "MESSAGE sip:msg@10.77.0.9:9060") || !has(m, "<event_url>/msg/hearbeat</event_url>"))
                return false;
            EXPECT_TRUE(has(m, "<id>1011111</id>")) << m;
            send_to(centre, response(m, 200, ""), kHostIp, 5060);
            // A heartbeat sent before the probe listened comes again as a retransmission.
            std::string call_id = header(m, "Call-ID");
            if (call_id == last_call_id) return false;
            last_call_id = call_id;
            beats[n++] = Clock::now();
            return n == 2;
        },
        50000ms));
    // Whole seconds of the unit's clock and a loaded machine blur the 20 s on both sides.
    EXPECT_GE(beats[1] - beats[0], 15s);
    EXPECT_LE(beats[1] - beats[0], 25s);

    // A look-up answered with two addresses; the call that follows rings both.
    int callee2 = open_probe_socket(probe_ns_, 5062);
    int callee5 = open_probe_socket(probe_ns_, 5065);
    ASSERT_GE(callee2, 0);
    ASSERT_GE(callee5, 0);
    ASSERT_EQ(200, host().send("/talk/sip/query", "<params><id>1099999</id></params>").code);
    std::string query;
    ASSERT_TRUE(wait_until(
        [&] {
            query = receive(centre, 200ms);
            return has(query, "<event_url>/msg/talk/query</event_url>");
        },
        5000ms));
    EXPECT_TRUE(has(query, "<to>1099999</to>")) << query;
    send_to(centre,
            response(query, 200,
                     "<params><event_url>/msg/talk/query</event_url><url_2>sip:1099999@10.77.0.9:5062</url_2>"
                     "<url_5>sip:1099999@10.77.0.9:5065</url_5></params>"),
            kHostIp, 5060);
    auto found = host().wait_for_ui("/ui/sip/query", 5000ms);
    ASSERT_EQ(1u, found.size()) << host().output();
    EXPECT_TRUE(has(found[0], "<url>sip:1099999@10.77.0.9:5062</url>")) << found[0];

    ASSERT_EQ(200, host().send("/talk/sip/call", "<params><url>sip:1099999@10.77.0.9:5062</url></params>").code);
    auto invited = [&](int fd) {
        std::string m;
        wait_until([&] { return has(m = receive(fd, 200ms), "INVITE sip:1099999@10.77.0.9:"); }, 5000ms);
        return m;
    };
    EXPECT_TRUE(has(invited(callee2), "INVITE sip:1099999@10.77.0.9:5062")) << host().output();
    EXPECT_TRUE(has(invited(callee5), "INVITE sip:1099999@10.77.0.9:5065")) << host().output();
    // The call was told to the centre.
    std::string push;
    EXPECT_TRUE(wait_until([&] { return has(push = receive(centre, 200ms), "<event_url>/msg/talk/push</event_url>"); },
                           5000ms));
    EXPECT_TRUE(has(push, "<to>1099999</to>")) << push;
    EXPECT_TRUE(has(push, "<from>1011111</from>")) << push;
    host().send("/talk/stop");
    for (int fd : {centre, callee2, callee5}) close(fd);
}

}  // namespace
