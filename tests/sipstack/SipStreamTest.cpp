// TCP and TLS: calls between two of our contexts, connection reuse, certificate checks,
// openssl's own TLS client as a peer, and peers that abuse the stream framing.
#include "tests/harness/TestSupport.h"
#include "tests/sipstack/SipPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace orvik::sip;
using namespace orvik::sip::test;

namespace {

struct StreamKind {
    const char* name;
    SipProtocol protocol;
    const char* param;
};
const StreamKind tcp_kind{"tcp", SipProtocol::tcp, ";transport=tcp"};
const StreamKind tls_kind{"tls", SipProtocol::tls, ";transport=tls"};

class SipStreams : public ::testing::TestWithParam<const StreamKind*> {
protected:
    void SetUp() override {
        SipTlsOptions o;
        o.verify = false;
        a.ctx.set_tls_options(o);
        b.ctx.set_tls_options(o);
        // Port 0 lets each context pick a free port, which port() reads back when the URIs are
        // built, so the TCP and TLS runs never collide on a fixed port.
        ASSERT_EQ(0, a.ctx.listen(GetParam()->protocol, "127.0.0.1", 0));
        ASSERT_EQ(0, b.ctx.listen(GetParam()->protocol, "127.0.0.1", 0));
    }
    std::string uri(SipPeer& p, const char* user) {
        return std::string("sip:") + user + "@127.0.0.1:" + std::to_string(p.ctx.port()) + GetParam()->param;
    }
    SipPeer a, b;
};

TEST_P(SipStreams, CallOverOneConnectionEndedByTheCallee) {
    orvik::sip::MessagePtr inv;
    std::string to = uri(b, "bob"), from = uri(a, "alice");
    ASSERT_EQ(0, a.ctx.call_build_initial_invite(&inv, to.c_str(), from.c_str(), nullptr, nullptr));
    int cid = a.ctx.call_send_initial_invite(std::move(inv));
    ASSERT_GT(cid, 0);
    auto in = expect_event(b, call_invite, {&a});
    ASSERT_TRUE(in);
    ASSERT_EQ(0, b.ctx.call_send_answer(in->tid, 200, nullptr));
    auto answered = expect_event(a, call_answered, {&b});
    ASSERT_TRUE(answered);
    // The ACK completes the three-way handshake before the callee hangs up; the BYE below then
    // uses the call and dialog ids taken from the callee's INVITE event.
    ASSERT_EQ(0, a.ctx.call_send_ack(answered->did, nullptr));
    ASSERT_TRUE(expect_event(b, call_ack, {&a}));
    // The callee's BYE goes back over the caller's connection instead of a new one.
    ASSERT_EQ(0, b.ctx.call_terminate(in->cid, in->did));
    ASSERT_TRUE(expect_event(a, call_closed, {&b}));
    ASSERT_TRUE(expect_event(b, call_released, {&a}));
    // One each: the caller's outgoing connection, seen from both ends; a second connection for the
    // BYE would make these 2.
    EXPECT_EQ(1u, a.ctx.connection_count());
    EXPECT_EQ(1u, b.ctx.connection_count());
}

TEST_P(SipStreams, MessageAnsweredAndConnectionsReset) {
    orvik::sip::MessagePtr m;
    std::string to = uri(b, "bob"), from = uri(a, "alice");
    ASSERT_EQ(0, a.ctx.message_build_request(&m, "MESSAGE", to.c_str(), from.c_str(), nullptr));
    // A one-byte "x" body with its Content-Type gives the MESSAGE content to carry.
    osip_message_set_content_type(m.get(), "text/plain");
    osip_message_set_body(m.get(), "x", 1);
    ASSERT_GT(a.ctx.message_send_request(std::move(m)), 0);
    auto in = expect_event(b, message_new, {&a});
    ASSERT_TRUE(in);
    ASSERT_EQ(0, b.ctx.message_send_answer(in->tid, 200, nullptr));
    ASSERT_TRUE(expect_event(a, message_answered, {&b}));
    // Drops every open connection, so the second MESSAGE proves a fresh connection is made rather
    // than an old one reused.
    a.ctx.reset_transports();
    EXPECT_EQ(0u, a.ctx.connection_count());
    // A new connection is opened on demand.
    ASSERT_EQ(0, a.ctx.message_build_request(&m, "MESSAGE", to.c_str(), from.c_str(), nullptr));
    ASSERT_GT(a.ctx.message_send_request(std::move(m)), 0);
    ASSERT_TRUE(expect_event(b, message_new, {&a}));
}

// The lambda names the instances after StreamKind::name, giving test names ending in /tcp and
// /tls.
INSTANTIATE_TEST_SUITE_P(All, SipStreams, ::testing::Values(&tcp_kind, &tls_kind),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(SipTls, VerificationRefusesAnUntrustedServer) {
    // An empty root directory means no certificate can chain to a trusted root, so verification by
    // `a` must fail.
    orvik::test::TempDir roots;  // trusts nobody
    SipPeer a, b;
    SipTlsOptions o;
    o.root_dir = roots.path();
    o.verify = true;
    a.ctx.set_tls_options(o);
    ASSERT_EQ(0, a.ctx.listen(SipProtocol::tls, "127.0.0.1", 0));
    ASSERT_EQ(0, b.ctx.listen(SipProtocol::tls, "127.0.0.1", 0));
    orvik::sip::MessagePtr m;
    std::string to = "sip:bob@127.0.0.1:" + std::to_string(b.ctx.port()) + ";transport=tls";
    ASSERT_EQ(0, a.ctx.message_build_request(&m, "MESSAGE", to.c_str(), "sip:alice@127.0.0.1", nullptr));
    // The result is not checked here; the failure shows up as the connection disappearing.
    a.ctx.message_send_request(std::move(m));
    // The handshake fails on our side: the connection goes and nothing reaches the server.
    ASSERT_TRUE(orvik::test::wait_until(
        [&] {
            // Both sides are pumped in this one thread, since the handshake needs each end to make
            // progress.
            a.pump(0);
            b.pump(0);
            return a.ctx.connection_count() == 0;
        },
        std::chrono::seconds(3)));
    // Extra pumping gives `b` a chance to report anything that slipped through before the empty
    // check.
    b.pump(20);
    EXPECT_TRUE(b.events.empty());
}

// openssl's TLS client sends requests to our TLS port, which works with the certificate it
// made for itself, and reads our answers back on the same connection.
TEST(SipTls, OpensslClientGetsAnswersOnItsConnection) {
    orvik::test::TempDir dir;
    SipPeer us;
    ASSERT_EQ(0, us.ctx.listen(SipProtocol::tls, "127.0.0.1", 0));
    std::string port = std::to_string(us.ctx.port());
    std::string head = "sip:1011111@127.0.0.1:" + port;
    // Two requests go in one stream back to back, both with a Via claiming 10.0.0.9. The OPTIONS
    // reaches the application; the REGISTER is expected to be refused with 405 without an event.
    std::string requests =
        "OPTIONS " + head + " SIP/2.0\r\nVia: SIP/2.0/TLS 10.0.0.9:1;branch=z9hG4bKo1\r\n"
        "From: <sip:c@127.0.0.1>;tag=1\r\nTo: <" + head + ">\r\nCall-ID: o1@c\r\nCSeq: 1 OPTIONS\r\n"
        "Content-Length: 0\r\n\r\n"
        "REGISTER sip:127.0.0.1:" + port + " SIP/2.0\r\nVia: SIP/2.0/TLS 10.0.0.9:1;branch=z9hG4bKr1\r\n"
        "From: <sip:c@127.0.0.1>;tag=2\r\nTo: <sip:c@127.0.0.1>\r\nCall-ID: r1@c\r\nCSeq: 1 REGISTER\r\n"
        "Content-Length: 0\r\n\r\n";
    ASSERT_TRUE(orvik::test::write_file(dir.file("in.txt"), requests));
    // `exec` makes the process openssl itself, so stop() reaches it. `-ign_eof` keeps it reading
    // answers after its input file ends. `-quiet` leaves only the received bytes in out.txt.
    orvik::test::Process client({"sh", "-c", "exec openssl s_client -connect 127.0.0.1:" + port +
                                                 " -quiet -ign_eof < " + dir.file("in.txt")},
                                dir.file("out.txt"));
    auto in = expect_event(us, message_new, {}, 5000);
    ASSERT_TRUE(in);
    EXPECT_STREQ("OPTIONS", in->request->sip_method);
    ASSERT_EQ(0, us.ctx.message_send_answer(in->tid, 200, nullptr));
    ASSERT_TRUE(orvik::test::wait_until(
        [&] {
            us.pump(0);
            std::string out = orvik::test::read_file(dir.file("out.txt"));
            return out.find("SIP/2.0 200 OK") != std::string::npos &&
                   out.find("SIP/2.0 405") != std::string::npos;
        },
        std::chrono::seconds(5)))
        << orvik::test::read_file(dir.file("out.txt"));
    // Both Vias claim another host: the answers name where the requests really came from.
    std::string out = orvik::test::read_file(dir.file("out.txt"));
    // Two separate matches are needed, one per answer, so the second search starts just past the
    // first.
    size_t first = out.find("received=127.0.0.1");
    ASSERT_NE(std::string::npos, first) << out;
    EXPECT_NE(std::string::npos, out.find("received=127.0.0.1", first + 1)) << out;
    client.stop();
}

// A TCP peer we connect to by hand.
int connect_to(int port) {
    // Returns a connected blocking socket, or -1 when connect fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the other side closed the connection while `us` was pumped.
bool closed_by_peer(int fd, SipPeer& us) {
    // Up to 300 rounds of a 5 ms pump plus a 5 ms poll, roughly 3 s in all. A recv of 0 (orderly
    // close) or an error counts as closed; data bytes are read and discarded.
    for (int i = 0; i < 300; ++i) {
        us.pump(5);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
            char c;
            if (recv(fd, &c, 1, 0) <= 0) return true;
        }
    }
    return false;
}

TEST(SipTcp, AbusivePeersAreDisconnectedAndOthersKeepWorking) {
    SipPeer us;
    ASSERT_EQ(0, us.ctx.listen(SipProtocol::tcp, "127.0.0.1", 0));
    // Two cases: a header line that never ends, 20000 bytes with no CRLF; and a Content-Length of
    // 4000000000, above 2^31-1. Each must get the connection closed and raise the drop counter.
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"endless header", "OPTIONS sip:a@b SIP/2.0\r\nX-Pad: " + std::string(20000, 'p')},
        {"huge Content-Length", "OPTIONS sip:a@b SIP/2.0\r\nContent-Length: 4000000000\r\n\r\n"},
    };
    for (const auto& c : cases) {
        unsigned long before = us.ctx.dropped();
        int fd = connect_to(us.ctx.port());
        ASSERT_GE(fd, 0);
        // MSG_NOSIGNAL keeps a write to an already closed connection from raising SIGPIPE in the
        // test.
        send(fd, c.data.data(), c.data.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(closed_by_peer(fd, us)) << c.what;
        EXPECT_GT(us.ctx.dropped(), before) << c.what;
        close(fd);
    }
    // A well-behaved peer (framing split over two writes) is still served.
    int fd = connect_to(us.ctx.port());
    std::string req =
        "OPTIONS sip:u@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:1;branch=z9hG4bKok\r\n"
        "From: <sip:c@127.0.0.1>;tag=1\r\nTo: <sip:u@127.0.0.1>\r\nCall-ID: ok@c\r\nCSeq: 1 OPTIONS\r\n"
        "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi";
    // The first 40 bytes end inside the Via line. Pumping in between makes the unit hold a partial
    // message and join it with the rest.
    send(fd, req.data(), 40, MSG_NOSIGNAL);
    us.pump(20);
    send(fd, req.data() + 40, req.size() - 40, MSG_NOSIGNAL);
    auto in = expect_event(us, message_new, {});
    ASSERT_TRUE(in);
    EXPECT_EQ("hi", body_of(in->request.get()));
    ASSERT_EQ(0, us.ctx.message_send_answer(in->tid, 200, nullptr));
    char buf[2048];
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 2000), 0);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    // rfind(..., 0) returning 0 means the reply begins with the status line.
    EXPECT_EQ(0, std::string(buf, n).rfind("SIP/2.0 200 OK", 0));
    close(fd);
}

// The top Via of a request received over a connection says where it really came from, as
// over UDP: what the sender wrote there is a claim. The connection's own port is nobody's
// address, so rport gets no value.
TEST(SipTcp, RequestsAreMarkedWithTheirRealSource) {
    SipPeer us;
    ASSERT_EQ(0, us.ctx.listen(SipProtocol::tcp, "127.0.0.1", 0));
    struct Case {
        const char* what;
        const char* via;
        // The cases cover several Via shapes. With another host, received is appended. With a
        // sender-written received, its value is replaced in place. With rport alone, it stays
        // valueless. When the host already matches the source, the Via is left unchanged.
        const char* marked;  // the top Via the application sees
    } cases[] = {
        {"another host", "SIP/2.0/TCP 10.0.0.9:5060;branch=z9hG4bKs1",
         "SIP/2.0/TCP 10.0.0.9:5060;branch=z9hG4bKs1;received=127.0.0.1"},
        {"a received of its own", "SIP/2.0/TCP 127.0.0.1:5060;received=10.0.0.9;branch=z9hG4bKs2",
         "SIP/2.0/TCP 127.0.0.1:5060;received=127.0.0.1;branch=z9hG4bKs2"},
        {"rport asked for", "SIP/2.0/TCP 127.0.0.1:5060;rport;branch=z9hG4bKs3",
         "SIP/2.0/TCP 127.0.0.1:5060;rport;branch=z9hG4bKs3;received=127.0.0.1"},
        {"its own address", "SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKs4", "SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKs4"},
    };
    // The counter gives each case its own tag and Call-ID (src1 to src4), so the requests are not
    // taken for one another.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_to(us.ctx.port());
        ASSERT_GE(fd, 0);
        std::string id = std::to_string(++n);
        std::string req = "MESSAGE sip:u@127.0.0.1 SIP/2.0\r\nVia: " + std::string(c.via) +
                          "\r\nFrom: <sip:c@10.0.0.9>;tag=" + id + "\r\nTo: <sip:u@127.0.0.1>\r\nCall-ID: src" + id +
                          "@c\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        auto in = expect_event(us, message_new, {});
        ASSERT_TRUE(in);
        osip_via_t* via = nullptr;
        // Index 0 is the top Via, the one marked with the source.
        ASSERT_EQ(0, osip_message_get_via(in->request.get(), 0, &via));
        char* text = nullptr;
        ASSERT_EQ(0, osip_via_to_str(via, &text));
        EXPECT_STREQ(c.marked, text);
        // The string from osip_via_to_str is owned by the caller and freed with osip_free.
        osip_free(text);
        // The answer still goes back on the connection.
        ASSERT_EQ(0, us.ctx.message_send_answer(in->tid, 200, nullptr));
        char buf[2048];
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 2000), 0);
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(got, 0);
        // `got` was checked to be positive, so the size_t cast cannot wrap.
        EXPECT_EQ(0, std::string(buf, size_t(got)).rfind("SIP/2.0 200 OK", 0));
        close(fd);
    }
}

}  // namespace
