// Who may send the events that only the unit's own peers send, by how the unit names them: a
// unit on a virtual LAN with its talk server, its SIP proxy (which the far end of a call
// speaks through), an extension unit of its family and a stranger, each in a namespace of its
// own, and a dnsmasq of the test's own that serves the servers' names. Each sender speaks
// over UDP, TCP and TLS; the stranger copies each one's From and Via.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sipstack/SipTransport.h"
#include "tests/harness/Unit.h"
#include "tests/lan/SipExchange.h"
#include "tools/sandbox_unit.h"

using namespace std::chrono_literals;
using orvik::sip::SipProtocol;
using orvik::test::Unit;
using orvik::test::UnitConfig;
using orvik::test::wait_until;

namespace {

// SetUp gives each of these addresses, with a /24 mask, to the namespace at the same Space index,
// so all six share one subnet on the hub.
constexpr const char* kUnitIp = "10.78.0.2";
constexpr const char* kServerIp = "10.78.0.10";   // talk.test: the talk server's message centre
constexpr const char* kProxyIp = "10.78.0.11";    // pbx.test: the SIP proxy
constexpr const char* kFamilyIp = "10.78.0.13";   // an extension unit
constexpr const char* kStrangerIp = "10.78.0.14";
constexpr const char* kDnsIp = "10.78.0.53";
// Request URI and To of every MESSAGE; its port 5060 is the unit's UDP port that sip_exchange
// sends to.
constexpr const char* kUnitUri = "sip:1011111@10.78.0.2:5060";
// The family's From, which the stranger copies, and also the url in the registration body, so the
// unit learns the family at 10.78.0.13.
constexpr const char* kFamilyUrl = "sip:1011111@10.78.0.13:5060";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string header(const std::string& msg, const std::string& name) { return orvik::test::sip_header(msg, name); }

// Yields -1 for anything that is not a response, so a positive value tells a response from a
// request.
int status_of(const std::string& res) { return orvik::test::sip_status_of(res); }

// Any protocol other than udp or tcp is named "TLS"; the name goes into the Via and into each
// sender's label.
std::string transport_name(SipProtocol p) { return p == SipProtocol::udp ? "UDP" : p == SipProtocol::tcp ? "TCP" : "TLS"; }

// A MESSAGE to the unit with From `from` and the top Via's sent-by `sent_by`.
std::string message_request(SipProtocol p, const std::string& sent_by, const std::string& from,
                            const std::string& body, int n) {
    // n keeps each request's branch, tag and Call-ID apart: n=3 gives branch z9hG4bKsender3, tag
    // s3 and Call-ID sender-3@test.
    std::string r = std::string("MESSAGE ") + kUnitUri + " SIP/2.0\r\n";
    r += "Via: SIP/2.0/" + transport_name(p) + " " + sent_by + ";branch=z9hG4bKsender" + std::to_string(n) + "\r\n";
    r += "From: <" + from + ">;tag=s" + std::to_string(n) + "\r\n";
    r += std::string("To: <") + kUnitUri + ">\r\n";
    r += "Call-ID: sender-" + std::to_string(n) + "@test\r\n";
    r += "CSeq: 1 MESSAGE\r\nMax-Forwards: 70\r\nContent-Type: text/plain\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}

// Sends `request` from namespace `ns` (address `ip`, UDP from `udp_port`) to the unit's port
// of `protocol`, over a fresh socket or connection; the final response, "" when none came.
std::string exchange(const std::string& ns, const char* ip, int udp_port, SipProtocol protocol,
                     const std::string& request) {
    return orvik::test::sip_exchange(ns, ip, udp_port, protocol, kUnitIp, request);
}

// The SIP proxy on UDP 5060 as far as the unit sees it: registrations are taken, a call
// rings (the far end behind it never answers), a CANCEL ends it.
class Proxy {
public:
    // The listener runs on its own thread inside the proxy's namespace; ready stays 0 while that
    // is pending, then becomes 1 on listening or -1 on failure, and the constructor waits up to 5
    // s for it.
    Proxy(const std::string& ns) {
        std::atomic<int> ready{0};
        thread_ = std::thread([this, ns, &ready] {
            if (!orvik::test::enter_named_network(ns)) {
                ready = -1;
                return;
            }
            orvik::sip::SipTransport t(SipProtocol::udp);
            if (t.listen(kProxyIp, 5060) != 0) {
                ready = -1;
                return;
            }
            ready = 1;
            // Polls in 50 ms slices, so a quit_ set by the destructor is seen within about one
            // slice and join returns.
            while (!quit_) {
                std::vector<orvik::sip::SipPacket> got;
                t.poll(50, got);
                for (const auto& p : got) answer(t, p);
            }
        });
        wait_until([&] { return ready != 0; }, 5000ms);
        ok_ = ready == 1;
    }
    ~Proxy() {
        quit_ = true;
        thread_.join();
    }
    bool ok() const { return ok_; }
    int invites() {
        std::lock_guard<std::mutex> lock(mutex_);
        return invites_;
    }

private:
    void answer(orvik::sip::SipTransport& t, const orvik::sip::SipPacket& p) {
        const std::string& m = p.data;
        // Responses (status above 0) and ACKs get no reply.
        if (status_of(m) > 0 || has(m.substr(0, 4), "ACK ")) return;
        // Echoes the request's Via, From, Call-ID and CSeq and adds the To tag pbx1 only when To
        // carries none, so a request that already has a To tag keeps it.
        auto reply = [&](int code, const char* reason, const std::string& extra) {
            std::string r = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
            r += "Via: " + header(m, "Via") + "\r\nFrom: " + header(m, "From") + "\r\n";
            r += "To: " + header(m, "To") + (has(header(m, "To"), "tag=") ? "" : ";tag=pbx1") + "\r\n";
            r += "Call-ID: " + header(m, "Call-ID") + "\r\nCSeq: " + header(m, "CSeq") + "\r\n" + extra;
            r += "Content-Length: 0\r\n\r\n";
            t.send(p.from, r, 0, kUnitIp);
        };
        // Registrations are accepted with the request's Contact echoed back and expires=3600.
        if (m.compare(0, 9, "REGISTER ") == 0) {
            reply(200, "OK", "Contact: " + header(m, "Contact") + ";expires=3600\r\n");
        } else if (m.compare(0, 7, "INVITE ") == 0) {
            reply(180, "Ringing", std::string("Contact: <sip:200@") + kProxyIp + ":5060>\r\n");
            std::lock_guard<std::mutex> lock(mutex_);
            ++invites_;
        } else {
            reply(200, "OK", "");
        }
    }

    std::thread thread_;
    // Written by the destructor and read by the listener thread.
    std::atomic<bool> quit_{false};
    bool ok_ = false;
    std::mutex mutex_;
    // Guarded by mutex_.
    int invites_ = 0;
};

// How the unit names its servers.
struct Naming {
    const char* name;
    std::string talk_server;  // /sys/talk/server
    std::string proxy;        // the SIP proxy and realm; "" the SIP account is off
    // Lines the test waits for in the unit's output before sending anything.
    std::vector<std::string> resolved;  // what the unit says once its names are looked up
};

class ServerSenders : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid keeps hub and namespace names apart between test programs running at the same
        // time.
        std::string tag = std::to_string(getpid());
        hub_ = "orvik-shub-" + tag;
        // Listed in Space order, so namespaces_[s] and kIps[s] belong to the same sender.
        const char* prefixes[] = {"orvik-su-", "orvik-ss-", "orvik-sp-", "orvik-sf-", "orvik-sx-", "orvik-sd-"};
        for (int i = 0; i < kSpaces; ++i) {
            namespaces_.push_back(prefixes[i] + tag);
            ASSERT_EQ(0, orvik::sandbox::lan_add(hub_, namespaces_.back(), std::string(kIps[i]) + "/24"));
        }
        // dnsmasq runs in the foreground (-k) inside the DNS namespace with no config file, no
        // upstream and no hosts file, and answers only talk.test and pbx.test; --local=/nx.test/
        // keeps nx.test names from being forwarded, so door.nx.test gets no address.
        dns_.start({"ip", "netns", "exec", ns(kDns), "dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv",
                    "--no-hosts", "--user=root", std::string("--listen-address=") + kDnsIp, "--bind-interfaces",
                    "--port=53", "--pid-file=" + dir_.file("dnsmasq.pid"), "--log-queries",
                    "--log-facility=" + dir_.file("dnsmasq.log"), std::string("--host-record=talk.test,") + kServerIp,
                    std::string("--host-record=pbx.test,") + kProxyIp, "--local=/nx.test/"},
                   dir_.file("dnsmasq.out"));
        // Tests start only once dnsmasq has logged "started", waiting up to 5 s.
        ASSERT_TRUE(wait_until([&] { return has(orvik::test::read_file(dir_.file("dnsmasq.log")), "started"); }, 5s));
    }
    void TearDown() override {
        // dnsmasq is stopped before the namespace it runs in is deleted.
        dns_.stop();
        orvik::sandbox::lan_del(hub_, namespaces_);
    }

    // kSpaces counts the entries before it and sizes kIps and the setup loop.
    enum Space { kUnit, kServer, kProxy, kFamily, kStranger, kDns, kSpaces };
    static constexpr const char* kIps[kSpaces] = {kUnitIp, kServerIp, kProxyIp, kFamilyIp, kStrangerIp, kDnsIp};
    const std::string& ns(Space s) const { return namespaces_[s]; }

    // The unit asks the test's dnsmasq with a 1 s timeout and two attempts, so a failed lookup
    // ends quickly; the SIP section is added only when a proxy is named, and that name serves as
    // both proxy and realm.
    std::unique_ptr<Unit> start_unit(const Naming& n) {
        UnitConfig c;
        c.netns = ns(kUnit);
        c.resolv_conf = std::string("nameserver ") + kDnsIp + "\noptions timeout:1 attempts:2\n";
        c.sys_xml = "<sys><talk><server>" + n.talk_server + "</server></talk>";
        if (!n.proxy.empty())
            c.sys_xml += "<sip><enable>1</enable><proxy>sip:" + n.proxy + "</proxy><realm>" + n.proxy +
                         "</realm><user>100</user></sip>";
        c.sys_xml += "</sys>";
        auto u = std::make_unique<Unit>(c);
        // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
        // void; the unit is returned even on failure.
        EXPECT_TRUE(u->start()) << u->output();
        EXPECT_TRUE(wait_until([&] { return u->sip_loop_runs(); }, 10s)) << u->output();
        return u;
    }

    std::string hub_;
    std::vector<std::string> namespaces_;
    orvik::test::TempDir dir_;
    orvik::test::Process dns_;
};

// Counted before and after a send, so a rise shows that this send reached the UI.
size_t ui_count(const Unit& u, const std::string& path) {
    size_t n = 0;
    for (const auto& r : u.ui_requests()) n += r.path == path;
    return n;
}

TEST_F(ServerSenders, OwnServersByNameOrAddressAndTheFamilyOnAnyTransport) {
    // Each Sender's entitled[k] refers to namings[k], and the table gets one column per naming in
    // this order.
    const Naming namings[] = {
        {"by name", "talk.test", "pbx.test", {"talk server talk.test is at 10.78.0.10", "SIP proxy pbx.test is at 10.78.0.11"}},
        {"by address", kServerIp, kProxyIp, {}},
        {"name without address", "door.nx.test", "", {"talk server door.nx.test has no address"}},
    };
    const std::string centre = "<params><event_url>/msg/push/text</event_url><text>hi</text></params>";
    const std::string unlock = "<params><app>talk</app><event>unlock</event><event_url>/talk/unlock</event_url>"
                               "<index>1</index></params>";
    const std::string security = "<params><event_url>/slave/security</event_url><zone>7</zone></params>";
    // The heartbeat has no UI path, so only its response code is checked.
    const std::string heartbeat = "<params><app>slave</app><event>heartbeat</event><event_url>/slave/heartbeat"
                                  "</event_url><dcode>2</dcode><sync>790358</sync></params>";
    // Sent by the family before the senders run, so the unit knows it by its address.
    const std::string registration = std::string("<params><app>slave</app><event>register</event><id>1011111</id>") +
                                     "<sync>790358</sync><dcode>2</dcode><url>" + kFamilyUrl + "</url></params>";

    struct Sender {
        std::string name;
        Space from;
        int udp_port;
        SipProtocol protocol;
        std::string sent_by;  // the Via's
        std::string body;
        const char* ui_path;  // "" none
        // In the third naming the talk server has no address, so its messages are not entitled;
        // the family is entitled under every naming.
        bool entitled[3];     // by naming
    };
    std::vector<Sender> senders;
    const SipProtocol protocols[] = {SipProtocol::udp, SipProtocol::tcp, SipProtocol::tls};
    // Over a connection the Via names the sender's listener for its transport.
    auto via = [](const char* ip, SipProtocol p, int udp_port) {
        int port = p == SipProtocol::udp ? udp_port : p == SipProtocol::tcp ? 5070 : 5071;
        return std::string(ip) + ":" + std::to_string(port) + (p == SipProtocol::udp ? ";rport" : "");
    };
    for (SipProtocol p : protocols) {
        senders.push_back({"talk server /msg " + transport_name(p), kServer, 9060, p, via(kServerIp, p, 9060), centre,
                           "/ui/center/text", {true, true, false}});
        senders.push_back({"stranger as talk server " + transport_name(p), kStranger, 9060, p, via(kServerIp, p, 9060),
                           centre, "/ui/center/text", {false, false, false}});
    }
    // Sent from 5062 because the Proxy already holds UDP 5060 in that namespace, while the Via
    // still names 5060.
    senders.push_back({"far end via proxy /talk/unlock UDP", kProxy, 5062, SipProtocol::udp,
                       via(kProxyIp, SipProtocol::udp, 5060), unlock, "/ui/r290/unlock", {true, true, false}});
    senders.push_back({"stranger as far end UDP", kStranger, 5060, SipProtocol::udp,
                       via(kProxyIp, SipProtocol::udp, 5060), unlock, "/ui/r290/unlock", {false, false, false}});
    for (SipProtocol p : protocols) {
        senders.push_back({"family /slave/security " + transport_name(p), kFamily, 5090, p, via(kFamilyIp, p, 5090),
                           security, "/ui/security/conf", {true, true, true}});
        senders.push_back({"family /slave/heartbeat " + transport_name(p), kFamily, 5090, p, via(kFamilyIp, p, 5090),
                           heartbeat, "", {true, true, true}});
        senders.push_back({"stranger as family " + transport_name(p), kStranger, 5060, p, via(kFamilyIp, p, 5060),
                           security, "/ui/security/conf", {false, false, false}});
    }

    // One row per sender, one cell per naming.
    std::vector<std::vector<std::string>> table(senders.size());
    // Shared across namings, so no two requests in the test share a Call-ID.
    int n = 0;
    for (size_t k = 0; k < std::size(namings); ++k) {
        const Naming& naming = namings[k];
        SCOPED_TRACE(naming.name);
        // A fresh proxy per naming; the unit is declared after it and so is destroyed first at the
        // end of each pass.
        Proxy proxy(ns(kProxy));
        ASSERT_TRUE(proxy.ok());
        std::unique_ptr<Unit> unit = start_unit(naming);
        for (const std::string& said : naming.resolved)
            EXPECT_TRUE(wait_until([&] { return has(unit->output(), said); }, 15s)) << unit->output();
        // The far end rings behind the proxy; the extension unit registers from its address.
        if (!naming.proxy.empty()) {
            // The call must reach the proxy as an INVITE before the far end's unlock is tried.
            ASSERT_EQ(200, unit->send("/talk/sip/call", "<params><url>sip:200@" + naming.proxy + "</url></params>").code);
            ASSERT_TRUE(wait_until([&] { return proxy.invites() > 0; }, 10s)) << unit->output();
        }
        ASSERT_EQ(200, status_of(exchange(ns(kFamily), kFamilyIp, 5060, SipProtocol::udp,
                                          message_request(SipProtocol::udp, std::string(kFamilyIp) + ":5060",
                                                          kFamilyUrl, registration, ++n))))
            << unit->output();

        for (size_t i = 0; i < senders.size(); ++i) {
            const Sender& s = senders[i];
            SCOPED_TRACE(s.name);
            bool entitled = s.entitled[k];
            bool call_event = s.body == unlock;
            // Without a proxy there is no far end, so call events are skipped and marked "-".
            if (call_event && naming.proxy.empty()) {
                table[i].push_back("-");
                continue;
            }
            // The far end's From names it at the proxy; the others their own address.
            std::string from = call_event             ? "sip:200@" + naming.proxy
                               : s.body == centre    ? "sip:msg@" + naming.talk_server + ":9060"
                                                     : std::string(kFamilyUrl);
            // Senders without a UI path skip the count.
            size_t before = *s.ui_path ? ui_count(*unit, s.ui_path) : 0;
            std::string res = exchange(ns(s.from), kIps[s.from], s.udp_port, s.protocol,
                                       message_request(s.protocol, s.sent_by, from, s.body, ++n));
            int code = status_of(res);
            // An entitled sender must get 200, any other 480.
            EXPECT_EQ(entitled ? 200 : 480, code) << res;
            bool reached = false;
            if (*s.ui_path) {
                // Only entitled senders wait, up to 5 s, for the UI request; the others are
                // checked right after their response.
                if (entitled) unit->wait_for_ui(s.ui_path, 5000ms, before + 1);
                reached = ui_count(*unit, s.ui_path) > before;
                EXPECT_EQ(entitled, reached);
            }
            // Cells read like "200 ui" or "480 --", or just the code when the sender has no UI
            // path.
            table[i].push_back(std::to_string(code) + (*s.ui_path ? (reached ? " ui" : " --") : ""));
        }
        // No sender may have stopped the unit.
        EXPECT_TRUE(unit->running());
    }

    // Prints a header row and one row per sender, cells split by " | ", e.g. "family
    // /slave/heartbeat UDP | 200 | 200 | 200".
    std::string printed = "sender";
    for (const Naming& naming : namings) printed += std::string(" | ") + naming.name;
    for (size_t i = 0; i < senders.size(); ++i) {
        printed += "\n" + senders[i].name;
        for (const std::string& cell : table[i]) printed += " | " + cell;
    }
    std::printf("%s\n", printed.c_str());
}

}  // namespace
