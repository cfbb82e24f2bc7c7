// TCP and TLS peers that hold the unit's connections without reading what it sends them, or
// without sending anything: one thread serves UDP and a stream transport as the daemon's loop
// does, and must keep answering everybody else.
#include "tests/harness/TestSupport.h"
#include "tests/sipstack/LoopedUnit.h"
#include "tests/sipstack/SipPeer.h"

#include "sipstack/SipContext.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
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

// 256 peers on 16 addresses pipeline OPTIONS of 15 kB, whose answers are as big, and never
// read: what waits for them stays within the budget for all together, UDP is answered all
// the while, and everything is let go when they leave.
TEST(SipSlowPeers, ManyBigPipelinersStayWithinTheByteBudget) {
    LoopedUnit unit(SipProtocol::tcp);
    ASSERT_TRUE(unit.ok);
    RawSlowReaders readers(unit.streams.port(), 256, 15000, 16);
    // The probes start once the queues hold more than one peer may.
    ASSERT_TRUE(orvik::test::wait_until(
        [&] { return unit.streams.queued_bytes() > SipTransport::max_queued; }, seconds(60)))
        << unit.streams.queued_bytes() << " bytes queued";
    ProbeResult r = probe_udp(unit, 30);
    EXPECT_EQ(0, r.unanswered) << "of " << r.sent;
    EXPECT_LE(r.most_queued, SipTransport::max_total_queued);
    EXPECT_LE(unit.streams.connection_count(), SipTransport::max_connections + 16);
    readers.stop();
    EXPECT_TRUE(orvik::test::wait_until(
        [&] { return unit.streams.connection_count() == 0 && unit.streams.queued_bytes() == 0; }, seconds(10)))
        << unit.streams.connection_count() << " connections, " << unit.streams.queued_bytes() << " bytes";
}

// A connection made by hand that sends nothing: blocking connect, so it is in the unit's
// listen queue when this returns.
int connect_idle(int port) { return connect_from("127.0.0.1", port); }

// The unit has closed it: what it sent before (TLS records) is read away first.
bool closed_by_unit(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0) return true;
        if (r < 0) return errno == ECONNRESET;
    }
}

// A silent connection from a loopback address; over TLS with its handshake done, so that only
// the idle time (minutes) or a cap can end it.
struct Silent {
    int fd = -1;
    SSL* ssl = nullptr;
};

class SilentClients {
public:
    explicit SilentClients(SipProtocol protocol) {
        if (protocol != SipProtocol::tls) return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
    ~SilentClients() {
        for (Silent& s : all) {
            if (s.ssl) SSL_free(s.ssl);
            close(s.fd);
        }
        if (ctx_) SSL_CTX_free(ctx_);
    }
    bool open(const std::string& from, int port) {
        Silent s;
        s.fd = connect_from(from.c_str(), port);
        if (s.fd < 0) return false;
        all.push_back(s);
        if (!ctx_) return true;
        all.back().ssl = SSL_new(ctx_);
        SSL_set_fd(all.back().ssl, s.fd);
        return SSL_connect(all.back().ssl) == 1;
    }
    std::vector<Silent> all;

private:
    SSL_CTX* ctx_ = nullptr;
};

struct CapCase {
    const char* name;
    SipProtocol protocol;
    bool one_address;  // else spread over addresses, at most a peer's cap on each
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class IdleAtCap : public ::testing::TestWithParam<CapCase> {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }  // a handshake with one cut off
};

// 260 silent connections fill the unit's cap: the first of them make room, the last stay. From
// one address they fill that address's share, past which each new one is refused. Either way a
// new caller from another address is answered.
TEST_P(IdleAtCap, NewCallerIsServed) {
    const CapCase& c = GetParam();
    LoopedUnit unit(c.protocol);
    ASSERT_TRUE(unit.ok);
    size_t cap = c.one_address ? SipTransport::max_peer_connections : SipTransport::max_connections;
    SilentClients idle(c.protocol);
    for (size_t i = 0; i < 260; ++i) {
        size_t address = c.one_address ? 2 : 2 + i / SipTransport::max_peer_connections;
        ASSERT_TRUE(idle.open("127.0.0." + std::to_string(address), unit.streams.port())) << i;
        // The unit's listen queue is short: keep within it.
        if (i % 8 == 7) {
            size_t expected = std::min<size_t>(i + 1, cap);
            ASSERT_TRUE(orvik::test::wait_until([&] { return unit.streams.connection_count() >= expected; },
                                                seconds(10)));
        }
    }
    if (c.one_address) {  // past its share each newcomer is refused, the first ones stay
        ASSERT_TRUE(orvik::test::wait_until(
            [&] { return closed_by_unit(idle.all[cap].fd) && closed_by_unit(idle.all.back().fd); }, seconds(10)));
        EXPECT_FALSE(closed_by_unit(idle.all[0].fd));
        EXPECT_FALSE(closed_by_unit(idle.all[cap - 1].fd));
    } else {  // the longest idle make room
        ASSERT_TRUE(orvik::test::wait_until(
            [&] { return closed_by_unit(idle.all[0].fd) && closed_by_unit(idle.all[3].fd); }, seconds(10)));
        EXPECT_FALSE(closed_by_unit(idle.all.back().fd));
    }

    SipTransport caller(c.protocol);
    SipTlsOptions o;
    o.verify = false;
    caller.set_tls_options(o);
    ASSERT_EQ(0, caller.listen("127.0.0.1", 0));
    const char* name = c.protocol == SipProtocol::tls ? "TLS" : "TCP";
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
    EXPECT_LE(unit.streams.connection_count(), std::min(SipTransport::max_connections, cap + 1));
}

INSTANTIATE_TEST_SUITE_P(Streams, IdleAtCap,
                         ::testing::Values(CapCase{"tcp", SipProtocol::tcp, false},
                                           CapCase{"tls", SipProtocol::tls, false},
                                           CapCase{"tcp_one_address", SipProtocol::tcp, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection accepted, or opened by the unit to answer a request, goes after the idle time
// once no transaction or dialog of the unit is on it; one with a call still ringing, one
// with a call in progress, and one the unit opened to reach a next hop stay.
TEST(SipTransportIdle, OnlyUnusedAcceptedConnectionsAreClosed) {
    SipPeer us, ringing, talking, next_hop;
    ASSERT_EQ(0, us.ctx.listen(SipProtocol::tcp, "127.0.0.1", 0, 200));
    for (SipPeer* p : {&ringing, &talking, &next_hop}) ASSERT_EQ(0, p->ctx.listen(SipProtocol::tcp, "127.0.0.1", 0));
    std::string unit_uri = "sip:door@127.0.0.1:" + std::to_string(us.ctx.port()) + ";transport=tcp";
    auto invite = [&](SipPeer& from) {
        MessagePtr inv;
        ASSERT_EQ(0, from.ctx.call_build_initial_invite(&inv, unit_uri.c_str(), "sip:caller@127.0.0.1", nullptr, nullptr));
        ASSERT_GT(from.ctx.call_send_initial_invite(std::move(inv)), 0);
    };
    invite(ringing);
    ASSERT_TRUE(expect_event(us, call_invite, {&ringing}));  // left unanswered
    invite(talking);
    auto in = expect_event(us, call_invite, {&talking});
    ASSERT_TRUE(in);
    ASSERT_EQ(0, us.ctx.call_send_answer(in->tid, 200, nullptr));
    auto answered = expect_event(talking, call_answered, {&us});
    ASSERT_TRUE(answered);
    ASSERT_EQ(0, talking.ctx.call_send_ack(answered->did, nullptr));
    ASSERT_TRUE(expect_event(us, call_ack, {&talking}));
    MessagePtr m;
    std::string hop = "sip:proxy@127.0.0.1:" + std::to_string(next_hop.ctx.port()) + ";transport=tcp";
    ASSERT_EQ(0, us.ctx.message_build_request(&m, "MESSAGE", hop.c_str(), "sip:door@127.0.0.1", nullptr));
    ASSERT_GT(us.ctx.message_send_request(std::move(m)), 0);
    auto msg = expect_event(next_hop, message_new, {&us});
    ASSERT_TRUE(msg);
    ASSERT_EQ(0, next_hop.ctx.message_send_answer(msg->tid, 200, nullptr));
    ASSERT_TRUE(expect_event(us, message_answered, {&next_hop}));

    // Last, so the others have been idle as long when these two go.
    int unused = connect_idle(us.ctx.port());
    ASSERT_GE(unused, 0);
    AnswerTaker asker(1);
    std::atomic<bool> asked{false};
    std::thread pump([&] {  // the unit answers while the asker waits
        while (!asked) us.pump(5);
    });
    bool cycled = asker.cycle(us.ctx.port());
    asked = true;
    pump.join();
    ASSERT_TRUE(cycled);
    auto options = expect_event(us, message_new, {});
    ASSERT_TRUE(options);
    ASSERT_EQ(0, us.ctx.message_send_answer(options->tid, 200, nullptr));
    ASSERT_TRUE(orvik::test::wait_until(
        [&] {
            us.pump(5);
            return asker.open() > 0;
        },
        seconds(5)));
    EXPECT_TRUE(orvik::test::wait_until(
        [&] {
            for (SipPeer* p : {&us, &ringing, &talking, &next_hop}) p->pump(0);
            return closed_by_unit(unused) && asker.open() == 0;
        },
        seconds(10)));
    EXPECT_EQ(3u, us.ctx.connection_count());
    for (SipPeer* p : {&ringing, &talking, &next_hop}) EXPECT_EQ(1u, p->ctx.connection_count());
    close(unused);
}

// One host makes the unit answer on connections the unit opens to it, 100 times, and holds
// them: the unit keeps at most that host's share, and a TCP caller from another host is
// answered.
TEST(SipAnswerConnections, OneHostHoldsABoundedNumber) {
    LoopedUnit unit(SipProtocol::tcp);
    ASSERT_TRUE(unit.ok);
    AnswerTaker host(40);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(host.cycle(unit.streams.port())) << i;
    EXPECT_TRUE(orvik::test::wait_until(
        [&] { return host.open() <= SipTransport::max_peer_connections; }, seconds(10)))
        << host.open() << " held";
    EXPECT_LE(unit.streams.connection_count(), SipTransport::max_peer_connections);
    EXPECT_TRUE(tcp_caller_answered("127.0.0.2", unit.streams.port()));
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
    Clock::time_point start = Clock::now();
    int lost = send_message(hole_port);
    ASSERT_GT(lost, 0);
    ASSERT_GT(send_message(other.ctx.port()), 0);
    auto in = expect_event(other, message_new, {&us});
    ASSERT_TRUE(in);
    ASSERT_EQ(0, other.ctx.message_send_answer(in->tid, 200, nullptr));
    ASSERT_TRUE(expect_event(us, message_answered, {&other}));
    // Served while the connect still hangs: a connect that held the loop until its time-out
    // would let the other in only after.
    EXPECT_LT(Clock::now() - start, milliseconds(SipTransport::connect_timeout_ms));
    EXPECT_EQ(2u, us.ctx.connection_count());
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
