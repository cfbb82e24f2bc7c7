// Calls placed by name between whole units on a virtual LAN whose name server is a dnsmasq of
// the test's own. The callee answers to its name; three kinds of names lead nowhere: a name
// that does not exist, a name with no IPv4 address, and a name that dnsmasq forwards to a
// server that never answers. A call to such a name fails as any failed call does, takes down
// what it started, never holds up the "/talk" service, and the next call works.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/Unit.h"
#include "tools/sandbox_unit.h"

using namespace std::chrono_literals;
using orvik::test::FakeUiRequest;
using orvik::test::Process;
using orvik::test::Unit;
using orvik::test::UnitConfig;
using orvik::test::wait_until;

namespace {

constexpr const char* kDnsIp = "10.79.0.53";
constexpr const char* kSilentIp = "10.79.0.54";  // takes queries and never answers
constexpr const char* kCallee = "sip:1011111@callee.test";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The threads of a process as "tid:name".
std::set<std::string> threads(pid_t pid) {
    std::set<std::string> out;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string name = orvik::test::read_file(task + "/" + e->d_name + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out.insert(std::string(e->d_name) + ":" + name);
    }
    closedir(d);
    return out;
}

// Threads that came after `before`, the SIP layer's name workers aside (they stay for the
// next name).
std::vector<std::string> added_threads(pid_t pid, const std::set<std::string>& before) {
    std::vector<std::string> out;
    for (const std::string& t : threads(pid))
        if (!before.count(t) && !has(t, ":sip-resolver")) out.push_back(t);
    return out;
}

struct Kind {
    const char* name;
    const char* model;  // "" an indoor unit
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

// A calls by name; B is callee.test. Each test leaves both idle.
class NamedCalls : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        std::string tag = std::to_string(getpid());
        hub_ = "orvik-nhub-" + tag;
        a_ns_ = "orvik-na-" + tag;
        b_ns_ = "orvik-nb-" + tag;
        dns_ns_ = "orvik-ndns-" + tag;
        ASSERT_EQ(0, orvik::sandbox::lan_add(hub_, a_ns_, "10.79.0.2/24"));
        ASSERT_EQ(0, orvik::sandbox::lan_add(hub_, b_ns_, "10.79.0.3/24"));
        ASSERT_EQ(0, orvik::sandbox::lan_add(hub_, dns_ns_, std::string(kDnsIp) + "/24"));
        ASSERT_EQ(0, orvik::sandbox::run_command({"ip", "-n", dns_ns_, "addr", "add", std::string(kSilentIp) + "/24",
                                                  "dev", "eth0"}));
        std::thread([this] {
            if (!orvik::test::enter_named_network(dns_ns_)) return;
            silent_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(53);
            inet_pton(AF_INET, kSilentIp, &at.sin_addr);
            if (bind(silent_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                close(silent_);
                silent_ = -1;
            }
        }).join();
        ASSERT_GE(silent_, 0);
        dns_.start({"ip", "netns", "exec", dns_ns_, "dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv",
                    "--no-hosts", "--user=root", std::string("--listen-address=") + kDnsIp, "--bind-interfaces",
                    "--port=53", "--pid-file=" + dir_.file("dnsmasq.pid"), "--log-queries",
                    "--log-facility=" + dir_.file("dnsmasq.log"), "--host-record=callee.test,10.79.0.3",
                    "--local=/nx.test/", "--host-record=v6only.test,fd00::3",
                    std::string("--server=/silent.test/") + kSilentIp},
                   dir_.file("dnsmasq.out"));
        ASSERT_TRUE(wait_until([&] { return has(dns_log(), "started"); }, 5s)) << dns_log();

        UnitConfig ca, cb;
        ca.netns = a_ns_;
        ca.model = GetParam().model;
        ca.resolv_conf = std::string("nameserver ") + kDnsIp + "\noptions timeout:3 attempts:2\n";
        cb.netns = b_ns_;
        a_ = std::make_unique<Unit>(ca);
        b_ = std::make_unique<Unit>(cb);
        ASSERT_TRUE(a_->start()) << a_->output();
        ASSERT_TRUE(b_->start()) << b_->output();
        // The service answers before start-up has ended: the threads a test counts as its own
        // are those that come after the main thread has become the SIP loop.
        ASSERT_TRUE(wait_until([&] { return a_->sip_loop_runs(); }, 10s)) << a_->output();
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        dns_.stop();
        if (silent_ >= 0) close(silent_);
        orvik::sandbox::lan_del(hub_, {a_ns_, b_ns_, dns_ns_});
    }

    std::string dns_log() const { return orvik::test::read_file(dir_.file("dnsmasq.log")); }
    // What A's user interface was told after the first `mark` requests.
    std::vector<FakeUiRequest> told_since(size_t mark) const {
        std::vector<FakeUiRequest> all = a_->ui_requests();
        return std::vector<FakeUiRequest>(all.begin() + std::min(mark, all.size()), all.end());
    }
    bool told(size_t mark, const std::string& path, const std::string& body_part = "") const {
        for (const FakeUiRequest& r : told_since(mark))
            if (r.path == path && has(r.body, body_part)) return true;
        return false;
    }
    // A call from A as the user interface asks for it.
    void call(const std::string& url, const std::string& extra = "") {
        std::string body = "<params><url>" + url + "</url>" +
                           (extra.empty() ? "" : "<eUrl0>" + extra + "</eUrl0>") + "</params>";
        ASSERT_EQ(200, a_->send("/talk/sip/call", body).code);
    }
    bool active(Unit& u) { return has(u.send("/talk/active").body, "<data>1</data>"); }
    // B rings for the `n`th time and refuses; A hears the refusal and ends.
    void callee_rings_and_refuses(size_t mark, size_t n) {
        ASSERT_EQ(n, b_->wait_for_ui("/ui/talk/start", 10s, n).size()) << a_->output();
        ASSERT_EQ(200, b_->send("/talk/reject").code);
        EXPECT_TRUE(wait_until([&] { return told(mark, "/ui/talk/stop"); }, 10s));
        EXPECT_TRUE(told(mark, "/ui/sip/result", "<result>486</result>"));
    }

    std::string hub_, a_ns_, b_ns_, dns_ns_;
    orvik::test::TempDir dir_;
    Process dns_;
    int silent_ = -1;
    std::unique_ptr<Unit> a_, b_;
};

TEST_P(NamedCalls, NameWithoutAnAddressFailsLikeAnyCallAndTheNextCallWorks) {
    struct Case {
        const char* why;
        const char* host;
        bool slow;  // the look-up runs until the resolver gives up
    } cases[] = {
        {"no such name", "door.nx.test", false},
        {"the same name again, its failure remembered", "door.nx.test", false},
        {"no IPv4 address", "v6only.test", false},
        {"no answer from DNS", "door.silent.test", true},
    };
    size_t callee_calls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::set<std::string> before = threads(a_->pid());
        size_t mark = a_->ui_requests().size();
        call(std::string("sip:1011111@") + c.host);
        // The call exists while its name is looked up; the service answers meanwhile.
        if (c.slow) {
            EXPECT_TRUE(active(*a_));
        }
        ASSERT_TRUE(wait_until([&] { return told(mark, "/ui/talk/stop"); }, 45s)) << a_->output();
        EXPECT_TRUE(told(mark, "/ui/sip/result", "<result>480</result>"));
        EXPECT_FALSE(active(*a_));
        // Nothing started for the call stays running (on a panel: its video encoders).
        std::vector<std::string> left;
        EXPECT_TRUE(wait_until([&] { return (left = added_threads(a_->pid(), before)).empty(); }, 10s))
            << "still running: " << (left.empty() ? "" : left[0]);

        mark = a_->ui_requests().size();
        call(kCallee);
        callee_rings_and_refuses(mark, ++callee_calls);
        EXPECT_TRUE(wait_until([&] { return added_threads(a_->pid(), before).empty(); }, 10s));
    }
    for (const char* host : {"door.nx.test", "v6only.test", "door.silent.test", "callee.test"})
        EXPECT_TRUE(has(dns_log(), std::string("query[A] ") + host)) << host;
    EXPECT_TRUE(a_->running());
}

// Every target is called; one whose name leads nowhere ends alone, as a refused one would.
TEST_P(NamedCalls, TargetWithoutAnAddressLeavesTheOtherTargetsCalled) {
    struct Case {
        const char* why;
        const char* url;
        const char* extra;
    } cases[] = {
        {"the call's own target has no answer from DNS", "sip:1011111@door.silent.test", kCallee},
        {"an extra target does not exist", kCallee, "sip:1011111@door.nx.test"},
    };
    size_t callee_calls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        size_t mark = a_->ui_requests().size();
        size_t failed = a_->output().size();
        call(c.url, c.extra);
        // The callee rings at once, whatever the other name costs.
        ++callee_calls;
        ASSERT_EQ(callee_calls, b_->wait_for_ui("/ui/talk/start", 10s, callee_calls).size()) << a_->output();
        ASSERT_EQ(200, b_->send("/talk/start").code);
        ASSERT_TRUE(wait_until([&] { return told(mark, "/ui/talk/play"); }, 10s)) << a_->output();
        // The target that leads nowhere has given up by now; the answered call goes on.
        EXPECT_TRUE(wait_until([&] { return has(a_->output().substr(failed), "failed: no address"); }, 45s))
            << a_->output();
        EXPECT_TRUE(active(*a_));
        EXPECT_FALSE(told(mark, "/ui/talk/stop"));
        ASSERT_EQ(200, a_->send("/talk/stop").code);
        EXPECT_TRUE(wait_until([&] { return told(mark, "/ui/talk/stop") && !active(*b_); }, 10s));
    }
}

INSTANTIATE_TEST_SUITE_P(Units, NamedCalls, ::testing::Values(Kind{"Indoor", ""}, Kind{"Panel", "970"}),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

}  // namespace
