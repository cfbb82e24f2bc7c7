// TCP and TLS peers that hold the unit's connections without reading what it sends them, or
// without sending anything: one thread serves UDP and a stream transport as the daemon's loop
// does, and must keep answering everybody else.
#include "tests/harness/TestSupport.h"
#include "tests/sipstack/LoopedUnit.h"
#include "tests/sipstack/SipPeer.h"

#include "sipstack/SipContext.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace orvik::sip;
using namespace orvik::sip::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Peers that pipeline OPTIONS as fast as the unit takes them and never read the answers, each
// a transport of ours polled only until its connection is up; one cut off connects again.
class SlowReaders {
public:
    SlowReaders(SipProtocol protocol, int port, int n) : protocol_(protocol), dest_(loopback(port)) {
        for (int i = 0; i < n; ++i) {
            peers_.push_back(std::make_unique<Peer>(protocol));
            peers_.back()->t.listen("127.0.0.1", 0);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~SlowReaders() { stop(); }
    void stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        peers_.clear();
    }
    // True once the unit has cut off every one of them at least once.
    bool all_cut_off() const { return cut_off_ >= peers_.size(); }

private:
    struct Peer {
        explicit Peer(SipProtocol p) : t(p) {
            SipTlsOptions o;
            o.verify = false;
            t.set_tls_options(o);
        }
        SipTransport t;
        int conn = 0;
        bool up = false;
        bool cut = false;
    };
    void run() {
        const char* name = protocol_ == SipProtocol::tls ? "TLS" : "TCP";
        unsigned serial = 0;
        while (!quit_) {
            for (size_t i = 0; i < peers_.size(); ++i) {
                Peer& p = *peers_[i];
                std::string batch;
                for (int m = 0; m < 8; ++m)
                    batch += request("OPTIONS", name, ntohs(dest_.sin_port), "r" + std::to_string(++serial));
                if (p.conn > 0 && !p.t.has_connection(p.conn)) {
                    if (!p.cut) ++cut_off_;
                    p.cut = true;
                    p.conn = 0;
                }
                if (p.conn <= 0) {
                    p.conn = p.t.send(dest_, batch, 0, "");
                    p.up = false;
                    continue;
                }
                if (!p.up) {  // polled until what waited for the connection went out
                    std::vector<SipPacket> ignored;
                    p.t.poll(0, ignored);
                    p.up = p.t.queued_bytes() == 0;
                    continue;
                }
                // A CRLF keep-alive only pushes on what is queued.
                bool full = p.t.queued_bytes() > 32768;
                if (p.t.send(dest_, full ? "\r\n\r\n" : batch, p.conn, "") < 0) p.conn = -1;
                if (p.conn < 0 && !p.cut) {
                    ++cut_off_;
                    p.cut = true;
                }
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
    }
    SipProtocol protocol_;
    sockaddr_in dest_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::atomic<size_t> cut_off_{0};
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

struct ProbeResult {
    double worst_ms = 0;
    int sent = 0;
    int unanswered = 0;
    size_t most_queued = 0;
};

// A UDP OPTIONS every 100 ms, `count` of them, each given up to 3 s for its answer.
ProbeResult probe_udp(LoopedUnit& unit, int count) {
    OptionsProbe probe(unit.udp.port());
    ProbeResult r;
    Clock::time_point next = Clock::now();
    while (probe.sent < count || probe.waiting() > 0) {
        Clock::time_point now = Clock::now();
        if (probe.sent == count && now - next > seconds(3)) break;
        if (probe.sent < count && now >= next) {
            probe.send();
            next += milliseconds(100);
        }
        r.most_queued = std::max(r.most_queued, unit.streams.queued_bytes());
        probe.receive(5);
    }
    r.sent = probe.sent;
    r.worst_ms = probe.worst_ms;
    r.unanswered = probe.waiting();
    return r;
}

struct SlowCase {
    const char* name;
    SipProtocol protocol;
    int readers;
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowReaderTable : public ::testing::TestWithParam<SlowCase> {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }  // a peer cut off while written to
};

// Each peer keeps the unit's queue full until the unit cuts it off, and comes back; UDP is
// answered all the while, what was queued for them is let go, and memory stays bounded.
TEST_P(SlowReaderTable, UdpIsAnsweredWhilePeersDoNotRead) {
    const SlowCase& c = GetParam();
    LoopedUnit unit(c.protocol);
    ASSERT_TRUE(unit.ok);
    SlowReaders readers(c.protocol, unit.streams.port(), c.readers);
    // The probes start once the unit holds answers a peer does not take.
    ASSERT_TRUE(orvik::test::wait_until([&] { return unit.streams.queued_bytes() > 0; }, seconds(30)));
    ProbeResult r = probe_udp(unit, 30);
    EXPECT_EQ(0, r.unanswered) << "of " << r.sent;
    EXPECT_LT(r.worst_ms, 500.0);
    EXPECT_LE(r.most_queued, c.readers * SipTransport::max_queued);
    EXPECT_TRUE(orvik::test::wait_until([&] { return readers.all_cut_off(); }, seconds(30)));
    readers.stop();
    EXPECT_TRUE(orvik::test::wait_until(
        [&] { return unit.streams.connection_count() == 0 && unit.streams.queued_bytes() == 0; },
        seconds(10)))
        << unit.streams.connection_count() << " connections, " << unit.streams.queued_bytes() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Peers, SlowReaderTable,
                         ::testing::Values(SlowCase{"one_tcp", SipProtocol::tcp, 1},
                                           SlowCase{"twenty_tcp", SipProtocol::tcp, 20},
                                           SlowCase{"one_tls", SipProtocol::tls, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection made by hand that sends nothing: blocking connect, so it is in the unit's
// listen queue when this returns.
int connect_idle(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool closed_by_unit(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

class IdleAtCap : public ::testing::TestWithParam<SipProtocol> {};

// 260 silent connections from one address (over TLS: handshakes never begun) fill the cap;
// the first of them make room, and a new caller's INVITE is answered.
TEST_P(IdleAtCap, NewCallerIsServed) {
    LoopedUnit unit(GetParam());
    ASSERT_TRUE(unit.ok);
    std::vector<int> idle;
    for (int i = 0; i < 260; ++i) {
        int fd = connect_idle(unit.streams.port());
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
        // The unit's listen queue is short: keep within it.
        if (i % 8 == 7) {
            size_t expected = std::min<size_t>(i + 1, SipTransport::max_connections);
            ASSERT_TRUE(orvik::test::wait_until([&] { return unit.streams.connection_count() >= expected; },
                                                seconds(10)));
        }
    }
    ASSERT_TRUE(orvik::test::wait_until(
        [&] { return closed_by_unit(idle[0]) && closed_by_unit(idle[3]); }, seconds(10)));
    // Over TLS the handshake time-out may have closed them all by now.
    if (GetParam() == SipProtocol::tcp) {
        EXPECT_FALSE(closed_by_unit(idle.back()));
    }

    SipTransport caller(GetParam());
    SipTlsOptions o;
    o.verify = false;
    caller.set_tls_options(o);
    ASSERT_EQ(0, caller.listen("127.0.0.1", 0));
    const char* name = GetParam() == SipProtocol::tls ? "TLS" : "TCP";
    ASSERT_GT(caller.send(loopback(unit.streams.port()), request("INVITE", name, unit.streams.port(), "caller"), 0, ""), 0);
    std::vector<SipPacket> answers;
    EXPECT_TRUE(orvik::test::wait_until(
        [&] {
            caller.poll(10, answers);
            for (const SipPacket& p : answers)
                if (p.data.rfind("SIP/2.0 486", 0) == 0) return true;
            return false;
        },
        seconds(10)));
    EXPECT_LE(unit.streams.connection_count(), SipTransport::max_connections);
    for (int fd : idle) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Streams, IdleAtCap, ::testing::Values(SipProtocol::tcp, SipProtocol::tls),
                         [](const auto& info) { return info.param == SipProtocol::tls ? "tls" : "tcp"; });

// An accepted connection with nothing on it goes after the idle time; one with a transaction
// or dialog on it, and one we opened ourselves, stay.
TEST(SipTransportIdle, OnlyUnusedAcceptedConnectionsAreClosed) {
    SipTransport us(SipProtocol::tcp, 200);
    SipTransport other(SipProtocol::tcp);
    ASSERT_EQ(0, us.listen("127.0.0.1", 0));
    ASSERT_EQ(0, other.listen("127.0.0.1", 0));
    int unused = connect_idle(us.port());
    int in_use = connect_idle(us.port());
    ASSERT_GE(unused, 0);
    ASSERT_GE(in_use, 0);
    std::vector<SipPacket> got;
    ASSERT_TRUE(orvik::test::wait_until(
        [&] {
            us.poll(0, got);
            return us.connection_count() == 2;
        },
        seconds(5)));
    // The one in use has spoken: its connection id comes with what it sent.
    std::string hello = request("OPTIONS", "TCP", us.port(), "busy");
    ASSERT_EQ(static_cast<ssize_t>(hello.size()), send(in_use, hello.data(), hello.size(), MSG_NOSIGNAL));
    ASSERT_TRUE(orvik::test::wait_until(
        [&] {
            us.poll(5, got);
            return !got.empty();
        },
        seconds(5)));
    int busy_conn = got[0].conn;
    int ours = us.send(loopback(other.port()), request("OPTIONS", "TCP", other.port(), "own"), 0, "");
    ASSERT_GT(ours, 0);
    auto busy = [&](int conn) { return conn == busy_conn; };
    ASSERT_TRUE(orvik::test::wait_until(
        [&] {
            us.poll(5, got);
            other.poll(0, got);
            us.expire(busy);
            return closed_by_unit(unused);
        },
        seconds(5)));
    EXPECT_FALSE(closed_by_unit(in_use));
    EXPECT_EQ(2u, us.connection_count());
    EXPECT_TRUE(us.has_connection(ours));
    close(unused);
    close(in_use);
}

// A next hop whose connect never completes (its listen queue is full): the request to it
// fails when the connect times out, and meanwhile the same context serves another peer.
TEST(SipTcpConnect, HangingConnectDoesNotHoldOtherRequests) {
    int hole = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(0, bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(hole, 0));
    socklen_t len = sizeof a;
    getsockname(hole, reinterpret_cast<sockaddr*>(&a), &len);
    int hole_port = ntohs(a.sin_port);
    std::vector<int> queued;  // never accepted: they fill the listen queue
    for (int i = 0; i < 2; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued.push_back(fd);
    }
    SipPeer us, other;
    ASSERT_EQ(0, us.ctx.listen(SipProtocol::tcp, "127.0.0.1", 0));
    ASSERT_EQ(0, other.ctx.listen(SipProtocol::tcp, "127.0.0.1", 0));
    auto send_message = [&](int port) {
        MessagePtr m;
        std::string to = "sip:bob@127.0.0.1:" + std::to_string(port) + ";transport=tcp";
        if (us.ctx.message_build_request(&m, "MESSAGE", to.c_str(), "sip:alice@127.0.0.1", nullptr) < 0) return -1;
        return us.ctx.message_send_request(std::move(m));
    };
    int lost = send_message(hole_port);
    ASSERT_GT(lost, 0);
    ASSERT_GT(send_message(other.ctx.port()), 0);
    auto in = expect_event(other, message_new, {&us});
    ASSERT_TRUE(in);
    ASSERT_EQ(0, other.ctx.message_send_answer(in->tid, 200, nullptr));
    ASSERT_TRUE(expect_event(us, message_answered, {&other}));
    EXPECT_FALSE(std::any_of(us.events.begin(), us.events.end(),
                             [](const auto& e) { return e->type == message_requestfailure; }));
    auto failed = expect_event(us, message_requestfailure, {}, 10000);
    ASSERT_TRUE(failed);
    EXPECT_EQ(lost, failed->tid);
    for (int fd : queued) close(fd);
    close(hole);
}

// A next hop that takes nothing: what it does not read piles up in the connection's queue
// until the bound, then the connection goes and every request on it fails at once, long
// before a time-out would end them.
TEST(SipTcpQueue, RequestsToAPeerThatTakesNothingFailWhenTheQueueOverflows) {
    int sink = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(0, bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(sink, 4));  // never accepted, never read
    socklen_t len = sizeof a;
    getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
    SipPeer us;
    ASSERT_EQ(0, us.ctx.listen(SipProtocol::tcp, "127.0.0.1", 0));
    std::string to = "sip:bob@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ";transport=tcp";
    const std::string body(60000, 'x');
    std::vector<int> sent;
    for (int i = 0; i < 40 && us.ctx.queued_bytes() + body.size() <= SipTransport::max_queued; ++i) {
        MessagePtr m;
        ASSERT_EQ(0, us.ctx.message_build_request(&m, "MESSAGE", to.c_str(), "sip:alice@127.0.0.1", nullptr));
        osip_message_set_content_type(m.get(), "text/plain");
        osip_message_set_body(m.get(), body.data(), body.size());
        int tid = us.ctx.message_send_request(std::move(m));
        ASSERT_GT(tid, 0);
        sent.push_back(tid);
        us.pump(0);
    }
    ASSERT_GT(us.ctx.queued_bytes(), 0u) << "the peer took everything";
    // One more does not fit.
    MessagePtr m;
    ASSERT_EQ(0, us.ctx.message_build_request(&m, "MESSAGE", to.c_str(), "sip:alice@127.0.0.1", nullptr));
    osip_message_set_body(m.get(), body.data(), body.size());
    us.ctx.message_send_request(std::move(m));
    std::set<int> waiting(sent.begin(), sent.end());
    while (!waiting.empty()) {
        auto failed = expect_event(us, message_requestfailure, {}, 5000);
        ASSERT_TRUE(failed) << waiting.size() << " requests still waiting";
        waiting.erase(failed->tid);
    }
    EXPECT_EQ(0u, us.ctx.connection_count());
    EXPECT_EQ(0u, us.ctx.queued_bytes());
    close(sink);
}

}  // namespace
