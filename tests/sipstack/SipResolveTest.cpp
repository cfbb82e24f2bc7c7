// Names the SIP layer must look up: never while the context's lock is held, and what waits for
// a name goes when the answer comes. The system resolver asks a DNS server of the test's own
// on the loopback of a private network namespace, which answers only when the test says so.
#include "tests/harness/TestSupport.h"
#include "tests/sipstack/RawPeer.h"
#include "tests/sipstack/SipPeer.h"

#include "sipstack/SipDnsCache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace orvik::sip;
using orvik::sip::test::RawPeer;
using orvik::sip::test::SipPeer;
using orvik::sip::test::expect_event;
using orvik::sip::test::header_line;
using orvik::sip::test::response_to;

namespace {

// A DNS server on 127.0.0.1:53 that holds each query until release() and then answers it:
// 127.0.0.1 for names under "test." (10.9.0.1, a second address of the loopback, for those
// under "lan.test."; both for those beginning "two."; an SRV record to pbx.test:5070 for SRV
// names), "no such name" for the rest. Names given to answer_at_once() are never held.
class HeldDns {
public:
    HeldDns() {
        fd_ = orvik::test::loopback_udp_socket(53);
        thread_ = std::thread([this] { loop(); });
    }
    ~HeldDns() {
        quit_ = true;
        thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Waits until a query for `name` has arrived.
    bool wait_query(const std::string& name) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const Query& q : queries_)
                if (q.name == name) return true;
            return false;
        });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
    }
    void answer_at_once(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        quick_.push_back(name);
    }

private:
    struct Query {
        std::string name;
        std::string packet;
        sockaddr_in from;
        bool answered = false;
    };
    void loop() {
        while (!quit_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) receive();
            std::lock_guard<std::mutex> lock(mutex_);
            for (Query& q : queries_)
                if (!q.answered && (released_ || std::find(quick_.begin(), quick_.end(), q.name) != quick_.end())) {
                    answer(q);
                    q.answered = true;
                }
        }
    }
    void receive() {
        char buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 17) return;
        Query q;
        q.packet.assign(buf, static_cast<size_t>(n));
        q.from = from;
        for (size_t at = 12; at < q.packet.size() && q.packet[at];) {
            size_t label = static_cast<unsigned char>(q.packet[at]);
            if (!q.name.empty()) q.name += '.';
            q.name += q.packet.substr(at + 1, label);
            at += label + 1;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        queries_.push_back(q);
        cond_.notify_all();
    }
    // The question as it came, and one A record when the name is ours.
    void answer(const Query& q) {
        size_t end = 12 + q.name.size() + 2 + 4;  // labels, the root, type and class
        std::string out = q.packet.substr(0, end);
        bool ours = q.name.size() > 5 && q.name.compare(q.name.size() - 5, 5, ".test") == 0;
        uint16_t type = static_cast<uint16_t>((static_cast<unsigned char>(q.packet[end - 4]) << 8) |
                                              static_cast<unsigned char>(q.packet[end - 3]));
        bool a_record = ours && type == 1;
        bool srv_record = ours && type == 33 && q.name[0] == '_';
        out[2] = static_cast<char>(0x81);
        out[3] = static_cast<char>(ours ? 0x80 : 0x83);
        out[6] = 0;
        out[7] = a_record || srv_record ? 1 : 0;
        out[8] = out[9] = out[10] = out[11] = 0;
        if (a_record) {
            bool lan = q.name.size() > 9 && q.name.compare(q.name.size() - 9, 9, ".lan.test") == 0;
            bool two = q.name.compare(0, 4, "two.") == 0;
            const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            const unsigned char lan_rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 0, 1};
            out.append(reinterpret_cast<const char*>(lan || two ? lan_rr : rr), sizeof rr);
            if (two) {
                out[7] = 2;
                out.append(reinterpret_cast<const char*>(rr), sizeof rr);
            }
        }
        if (srv_record) {
            // Priority 10, weight 5, port 5070, target pbx.test.
            const unsigned char rr[] = {0xc0, 0x0c, 0, 33, 0, 1, 0, 0, 0, 60, 0, 16, 0, 10, 0, 5, 0x13, 0xce,
                                        3, 'p', 'b', 'x', 4, 't', 'e', 's', 't', 0};
            out.append(reinterpret_cast<const char*>(rr), sizeof rr);
        }
        sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
    }
    int fd_ = -1;
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Query> queries_;
    std::vector<std::string> quick_;
    bool released_ = false;
    std::thread thread_;
};

orvik::test::TempDir* g_root = nullptr;

class Names : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_root) return;
        g_root = new orvik::test::TempDir;
        ASSERT_TRUE(orvik::test::enter_private_network());
        ASSERT_EQ(0, system("ip addr add 10.9.0.1/32 dev lo"));
        ASSERT_EQ(0, system(("mkdir -p " + g_root->file("var") + " " + g_root->file("orvik")).c_str()));
        ASSERT_TRUE(orvik::test::write_file(g_root->file("resolv.conf"),
                                            "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n"));
        ASSERT_TRUE(orvik::test::write_file(g_root->file("hosts"), "127.0.0.1 localhost\n"));
        ASSERT_TRUE(orvik::test::enter_private_mounts(g_root->file("var"), g_root->file("orvik")));
        ASSERT_EQ(0, mount(g_root->file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr));
        ASSERT_EQ(0, mount(g_root->file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr));
    }
    void SetUp() override {
        ASSERT_TRUE(dns.ok());
        ASSERT_EQ(0, us.ctx.listen(SipProtocol::udp, "127.0.0.1", 0));
    }
    std::string our_uri() const { return "sip:1011111@127.0.0.1:" + std::to_string(us.ctx.port()); }
    int send_message(const std::string& to) {
        orvik::sip::MessagePtr m;
        if (us.ctx.message_build_request(&m, "MESSAGE", to.c_str(), our_uri().c_str(), nullptr) != 0) return -1;
        return us.ctx.message_send_request(std::move(m));
    }
    HeldDns dns;
    SipPeer us;
    RawPeer raw;
};

TEST_F(Names, RequestToANameWaitsForItsAnswerWithoutHoldingTheContext) {
    std::string port = std::to_string(raw.port());
    // Held as the agent holds it around its calls.
    us.ctx.lock();
    EXPECT_GT(send_message("sip:raw@door.test:" + port), 0);
    us.ctx.unlock();
    ASSERT_TRUE(dns.wait_query("door.test"));
    // The name is still unanswered: the context serves other requests meanwhile.
    EXPECT_GT(send_message("sip:raw@127.0.0.1:" + port), 0);
    EXPECT_FALSE(raw.wait_for(us, "MESSAGE sip:raw@127.0.0.1").empty());
    dns.release();
    EXPECT_FALSE(raw.wait_for(us, "MESSAGE sip:raw@door.test").empty());
    // Known from now on: the next request goes without asking again.
    EXPECT_GT(send_message("sip:raw@door.test:" + port), 0);
    EXPECT_FALSE(raw.wait_for(us, "MESSAGE sip:raw@door.test").empty());
}

TEST_F(Names, NameWithoutAnAddressFailsTheRequest) {
    dns.release();
    int tid = send_message("sip:raw@nowhere.example");
    ASSERT_GT(tid, 0);
    auto e = expect_event(us, message_requestfailure, {}, 10000);
    ASSERT_TRUE(e);
    EXPECT_EQ(tid, e->tid);
    EXPECT_FALSE(e->response);
    // Remembered for a while: the next request fails at once.
    EXPECT_LT(send_message("sip:raw@nowhere.example"), 0);
}

// A peer's Contact by name is looked up when its INVITE arrives; the BYE later goes there.
TEST_F(Names, PeerContactByNameCarriesTheDialogsRequests) {
    std::string port = std::to_string(raw.port());
    std::string us_port = std::to_string(us.ctx.port());
    std::string dialog = "From: <sip:raw@127.0.0.1>;tag=r1\r\nCall-ID: named-contact\r\n";
    raw.send_to(us.ctx.port(), "INVITE sip:1011111@127.0.0.1:" + us_port +
                                   " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
                                   ";branch=z9hG4bKnc1\r\n" + dialog + "To: <sip:1011111@127.0.0.1>\r\n"
                                   "CSeq: 1 INVITE\r\nContact: <sip:raw@phone.test:" + port +
                                   ">\r\nContent-Length: 0\r\n\r\n");
    auto invite = expect_event(us, call_invite, {});
    ASSERT_TRUE(invite);
    ASSERT_TRUE(dns.wait_query("phone.test"));
    dns.release();
    {
        std::lock_guard<SipContext> lock(us.ctx);
        ASSERT_EQ(0, us.ctx.call_send_answer(invite->tid, 200, nullptr));
    }
    std::string ok = raw.wait_for(us, "SIP/2.0 200");
    ASSERT_FALSE(ok.empty());
    raw.send_to(us.ctx.port(), "ACK sip:1011111@127.0.0.1:" + us_port + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                   port + ";branch=z9hG4bKnc2\r\n" + dialog + "To: " + header_line(ok, "To") +
                                   "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(expect_event(us, call_ack, {}));
    {
        std::lock_guard<SipContext> lock(us.ctx);
        ASSERT_EQ(0, us.ctx.call_terminate(invite->cid, invite->did));
    }
    std::string bye = raw.wait_for(us, "BYE sip:raw@phone.test");
    ASSERT_FALSE(bye.empty());
    raw.send_to(us.ctx.port(), response_to(bye, 200, "OK", ""));
}

// One name the server holds does not hold up another: the workers look names up side by side.
TEST_F(Names, NameHeldByItsServerLeavesOtherNamesAnswered) {
    std::string port = std::to_string(raw.port());
    dns.answer_at_once("quick.test");
    EXPECT_GT(send_message("sip:raw@slow.test:" + port), 0);
    ASSERT_TRUE(dns.wait_query("slow.test"));
    EXPECT_GT(send_message("sip:raw@quick.test:" + port), 0);
    EXPECT_FALSE(raw.wait_for(us, "MESSAGE sip:raw@quick.test").empty());
    dns.release();
    EXPECT_FALSE(raw.wait_for(us, "MESSAGE sip:raw@slow.test").empty());
}

// No answer at all (the server swallowed the query) fails what waited, but is not held
// against the name: once the server answers, the next request goes.
TEST_F(Names, UnansweredNameFailsWhatWaitedAndIsAskedAgain) {
    std::string port = std::to_string(raw.port());
    int tid = send_message("sip:raw@mute.test:" + port);
    ASSERT_GT(tid, 0);
    auto e = expect_event(us, message_requestfailure, {}, 20000);
    ASSERT_TRUE(e) << "the resolver never gave up";
    EXPECT_EQ(tid, e->tid);
    dns.release();
    // A name without an address would be held against it for half a minute.
    EXPECT_TRUE(orvik::test::wait_until(
        [&] {
            send_message("sip:raw@mute.test:" + port);
            return !raw.wait_for(us, "MESSAGE sip:raw@mute.test", 500).empty();
        },
        std::chrono::seconds(15)));
}

// An SRV record is looked up by the worker: asking never waits, and the context wakes its
// waiter when the answer is in.
TEST_F(Names, ServiceRecordIsAnsweredWithoutWaiting) {
    SipService record;
    EXPECT_EQ(SipLookup::unknown, us.ctx.lookup_service("_sip._udp.pbx.test", record));
    ASSERT_TRUE(dns.wait_query("_sip._udp.pbx.test"));
    // Still held: asking again neither waits nor asks the server twice.
    EXPECT_EQ(SipLookup::unknown, us.ctx.lookup_service("_sip._udp.pbx.test", record));
    SipContext* all[] = {&us.ctx};
    std::atomic<int> woke{-2};
    std::thread waiter([&] { woke = SipContext::wait_any(all, 1, 20000); });
    dns.release();
    waiter.join();
    EXPECT_EQ(1, woke.load());
    SipLookup found = SipLookup::unknown;
    ASSERT_TRUE(orvik::test::wait_until(
        [&] { return (found = us.ctx.lookup_service("_sip._udp.pbx.test", record)) != SipLookup::unknown; },
        std::chrono::seconds(10)));
    ASSERT_EQ(SipLookup::found, found);
    EXPECT_EQ("pbx.test", record.target);
    EXPECT_EQ(5070, record.port);
    EXPECT_EQ(10, record.priority);
    EXPECT_EQ(5, record.weight);
    ASSERT_TRUE(record.has_address);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), record.address.s_addr);
    // No record: failed, with the reason.
    ASSERT_TRUE(orvik::test::wait_until(
        [&] { return (found = us.ctx.lookup_service("_sip._udp.nothing.example", record)) != SipLookup::unknown; },
        std::chrono::seconds(10)));
    EXPECT_EQ(SipLookup::failed, found);
    EXPECT_FALSE(record.error.empty());
}

// A name looked up anew on the application's word: what needs it waits for the fresh answer,
// which replaces the address set before; a failed one leaves that address in use.
TEST_F(Names, NameLookedUpAnewReplacesOrKeepsTheAddressSetBefore) {
    std::string port = std::to_string(raw.port());
    ASSERT_EQ(0, us.ctx.add_dns_cache("moved.test", "127.0.0.9"));    // nobody there
    ASSERT_EQ(0, us.ctx.add_dns_cache("kept.example", "127.0.0.1"));  // the raw peer
    ASSERT_EQ(0, us.ctx.add_dns_cache("moved.test", ""));
    ASSERT_EQ(0, us.ctx.add_dns_cache("kept.example", ""));
    ASSERT_EQ(0, us.ctx.add_dns_cache("127.0.0.1", ""));  // an address needs no look-up
    EXPECT_EQ(-1, us.ctx.add_dns_cache("", ""));
    EXPECT_GT(send_message("sip:raw@moved.test:" + port), 0);
    EXPECT_GT(send_message("sip:raw@kept.example:" + port), 0);
    ASSERT_TRUE(dns.wait_query("moved.test"));
    ASSERT_TRUE(dns.wait_query("kept.example"));
    EXPECT_TRUE(raw.wait_for(us, "MESSAGE", 300).empty()) << "sent before the fresh answer";
    dns.release();
    EXPECT_FALSE(raw.wait_for(us, "MESSAGE sip:raw@moved.test").empty());
    EXPECT_FALSE(raw.wait_for(us, "MESSAGE sip:raw@kept.example").empty());
}

// Every address of a name is known, not only the one requests go to.
TEST_F(Names, EveryAddressOfANameIsKnown) {
    dns.answer_at_once("two.test");
    std::vector<in_addr> found;
    EXPECT_EQ(SipLookup::unknown, us.ctx.lookup_host("two.test", found));
    SipLookup r = SipLookup::unknown;
    ASSERT_TRUE(orvik::test::wait_until([&] { return (r = us.ctx.lookup_host("two.test", found)) != SipLookup::unknown; },
                                        std::chrono::seconds(10)));
    ASSERT_EQ(SipLookup::found, r);
    std::vector<std::string> ips;
    for (const in_addr& a : found) ips.push_back(inet_ntoa(a));
    std::sort(ips.begin(), ips.end());
    EXPECT_EQ((std::vector<std::string>{"10.9.0.1", "127.0.0.1"}), ips);
}

// An answer holds as long as its name servers say, within 5 s and 5 minutes; the address set
// by the application holds for good.
TEST(SipDnsCache, AnAnswerHoldsForItsTimeToLiveWithinBoundsWithEveryAddress) {
    in_addr a{}, b{};
    inet_pton(AF_INET, "10.0.0.1", &a);
    inet_pton(AF_INET, "10.0.0.2", &b);
    struct Case {
        const char* name;
        int ttl;
        SipClock lasts;
    } cases[] = {
        {"as the record says", 60, 60000},
        {"no less than 5 s", 0, 5000},
        {"no less than 5 s, of a short one", 2, 5000},
        {"no more than 5 minutes", 86400, 300000},
        {"no word of it", -1, 300000},
    };
    for (const Case& c : cases) {
        SipDnsCache cache;
        SipAnswer answer;
        answer.name = "pbx.test";
        answer.found = true;
        answer.addr = a;
        answer.addrs = {a, b};
        answer.ttl = c.ttl;
        cache.learn(answer, 1000);
        std::vector<in_addr> all;
        ASSERT_EQ(SipLookup::found, cache.find_all("pbx.test", all, 1000 + c.lasts - 1)) << c.name;
        ASSERT_EQ(2u, all.size()) << c.name;
        EXPECT_EQ(b.s_addr, all[1].s_addr) << c.name;
        sockaddr_in first{};
        EXPECT_EQ(SipLookup::found, cache.find("pbx.test", 5060, first, 1000)) << c.name;
        EXPECT_EQ(a.s_addr, first.sin_addr.s_addr) << c.name;
        EXPECT_EQ(SipLookup::unknown, cache.find_all("pbx.test", all, 1000 + c.lasts)) << c.name;
    }
    SipDnsCache cache;
    ASSERT_EQ(0, cache.add("pbx.test", "10.0.0.3"));
    std::vector<in_addr> all;
    EXPECT_EQ(SipLookup::found, cache.find_all("pbx.test", all, 1000000000));
    EXPECT_EQ(1u, all.size());
}

// A REGISTER built while its registrar's name is looked up: the Contact the layer gives it,
// and its refresh's, name the address that reaches the registrar, not a stand-in.
TEST_F(Names, ContactOfARequestThatWaitedForItsNameReachesTheServer) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "10.9.0.1", &at.sin_addr);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at));
    socklen_t len = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    std::string registrar = "sip:registrar.lan.test:" + std::to_string(ntohs(at.sin_port));
    SipPeer any;  // on every address, as the daemon listens
    ASSERT_EQ(0, any.ctx.listen(SipProtocol::udp, "0.0.0.0", 0));
    orvik::sip::MessagePtr reg;
    int rid = any.ctx.register_build_initial_register("sip:100@lan.test", registrar.c_str(), nullptr, 600, &reg);
    ASSERT_GT(rid, 0);
    ASSERT_EQ(0, any.ctx.register_send_register(rid, std::move(reg)));
    ASSERT_TRUE(dns.wait_query("registrar.lan.test"));
    dns.release();
    auto next_register = [&] {
        for (int waited = 0; waited < 5000; waited += 10) {
            any.pump(0);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) return std::string(buf, size_t(n));
        }
        return std::string();
    };
    std::string first = next_register();
    ASSERT_FALSE(first.empty());
    std::string contact = header_line(first, "Contact");
    EXPECT_NE(std::string::npos, contact.find("@10.9.0.1:")) << first;
    ASSERT_EQ(0, any.ctx.register_send_register(rid, nullptr));
    std::string refresh = next_register();
    EXPECT_EQ(contact, header_line(refresh, "Contact")) << refresh;
    close(fd);
}

// Work queued by another thread ends a wait on the sockets at once.
TEST(SipWait, AnEventQueuedByAnotherThreadEndsTheWait) {
    SipPeer us;
    ASSERT_EQ(0, us.ctx.listen(SipProtocol::udp, "127.0.0.1", 0));
    SipContext* all[] = {&us.ctx};
    std::atomic<int> woke{-2};
    std::thread waiter([&] { woke = SipContext::wait_any(all, 1, 20000); });
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(9);
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    const std::string options = "OPTIONS sip:b@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKw1\r\n"
                                "From: <sip:x@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: w1\r\n"
                                "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    us.ctx.inject(options.data(), options.size(), from);
    waiter.join();
    EXPECT_EQ(1, woke.load());
}

}  // namespace
