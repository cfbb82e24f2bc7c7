// omsg over real sockets, in a private network namespace so the fixed service ports are ours.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/omsg.h"
#include "base/omsg_internal.h"
#include "tests/harness/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PrivateNetwork : public ::testing::Environment {
public:
    // Starts the server for the /talk prefix. The raw datagram tests therefore send to 9800, the
    // port that the service table gives /talk.
    void SetUp() override {
        ASSERT_TRUE(orvik::test::enter_private_network()) << "needs root";
        ASSERT_EQ(0, omsg_init("/talk"));
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// What the handlers saw, read by the test after the reply came.
std::string g_body;
// SetUp resets this flag to false. One test presets it to true so that a false afterwards proves
// the handler ran and saw a non-null pointer.
bool g_body_null = false;

// Sends the request body back unchanged as the reply body, so a route test can check that the body
// reached the handler intact.
void on_echo(const char* body) { omsg_reply(200, body); }
void on_record(const char* body) {
    g_body_null = body == nullptr;
    g_body = body ? body : "";
    // A null reply body reaches the client as empty text, not as a null body.
    omsg_reply(200, nullptr);
}
// Replies first, reads afterwards: the body must survive the reply.
void on_reply_then_read(const char* body) {
    // The client already holds its 200 while the copy below still runs, which is why the test
    // waits for g_body to fill.
    omsg_reply(200, nullptr);
    g_body_null = body == nullptr;
    g_body = body ? body : "";
}
void on_refuse(const char*) { omsg_reply(400, "<params><reason>no</reason></params>"); }
// Code 201 tells this handler apart from on_echo's 200 wherever both are registered.
void on_other(const char*) { omsg_reply(201, nullptr); }

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A bare UDP socket for datagrams the client would never produce, and for playing a peer.
class RawUdp {
public:
    // With bind_port 0 the socket stays unbound and bound_ stays false. The kernel then gives the
    // socket an ephemeral port on its first sendto.
    explicit RawUdp(int bind_port = 0) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        if (bind_port) {
            sockaddr_in a = loopback(bind_port);
            bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        }
    }
    ~RawUdp() { close(fd_); }
    bool bound() const { return bound_; }
    void send_to(int port, const std::string& data) {
        sockaddr_in a = loopback(port);
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // One datagram, or false after the wait. Remembers the sender for answer().
    bool receive(std::string* out, std::chrono::milliseconds wait) {
        timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(wait).count())};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // The buffer is larger than any IPv4 UDP payload, so a received datagram is never cut by
        // the test side.
        std::string buf(70000, '\0');
        // Reset on every call because recvfrom overwrites len with the sender's address size.
        socklen_t len = sizeof(peer_);
        ssize_t n = recvfrom(fd_, &buf[0], buf.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &len);
        // On a timeout or an error, out and the remembered peer are left as they were.
        if (n < 0) return false;
        out->assign(buf.data(), n);
        return true;
    }
    // Replies to whoever sent the last datagram that receive() returned. It is only meaningful
    // after a successful receive.
    void answer(const std::string& data) {
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof(peer_));
    }

private:
    int fd_;
    bool bound_ = false;
    sockaddr_in peer_{};
};

class OmsgServer : public ::testing::Test {
protected:
    // Every test starts from exactly these four routes and from empty handler state, because
    // earlier tests register and clear routes of their own.
    void SetUp() override {
        omsg_clear_routes();
        g_body.clear();
        g_body_null = false;
        ASSERT_EQ(0, omsg_register("/talk/echo", on_echo));
        ASSERT_EQ(0, omsg_register("/talk/record", on_record));
        ASSERT_EQ(0, omsg_register("/talk/run", on_reply_then_read));
        ASSERT_EQ(0, omsg_register("/talk/refuse", on_refuse));
    }
};

// Matching is exact on the whole path. Any path that is not registered gets 400 with an empty
// body, not a null one.
TEST_F(OmsgServer, RoutesAnswerByExactPath) {
    struct Case {
        const char* path;
        const char* body;
        int code;
        const char* reply_body;
    } cases[] = {
        {"/talk/echo", "<params><url>sip:1@x</url></params>", 200, "<params><url>sip:1@x</url></params>"},
        {"/talk/record", "abc", 200, ""},
        {"/talk/refuse", "", 400, "<params><reason>no</reason></params>"},
        {"/talk/nope", "x", 400, ""},        // no such route
        {"/talk/ech", "x", 400, ""},         // a prefix of a route is not the route
        {"/talk/echo/more", "x", 400, ""},   // nor is a path below it
        {"/talk/echo?a=1", "x", 400, ""},    // no parameters in paths
        {"/talk/ECHO", "x", 400, ""},        // case matters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh client for each case keeps one case's reply from leaking into the next.
        omsg client;
        EXPECT_EQ(c.code, client.request(c.path, c.body));
        ASSERT_NE(nullptr, client.body);
        EXPECT_STREQ(c.reply_body, client.body);
    }
}

TEST_F(OmsgServer, RequestWithoutBodyReachesHandlerAsEmptyText) {
    omsg client;
    g_body_null = true;
    // A null request body goes out with nothing after the separator, as the wire-format test
    // shows. The handler still receives "", not a null pointer.
    EXPECT_EQ(200, client.request("/talk/record", nullptr));
    EXPECT_FALSE(g_body_null);
    EXPECT_EQ("", g_body);
}

TEST_F(OmsgServer, DatagramWithoutSeparatorGivesNullBody) {
    RawUdp raw;
    // Without "\r\n\r\n" the handler gets a null body. The reply is still a bare "MSG/1.0 200 OK"
    // head followed by the separator.
    raw.send_to(9800, "POST /talk/record MSG/1.0");
    std::string reply;
    ASSERT_TRUE(raw.receive(&reply, 1000ms));
    EXPECT_EQ("MSG/1.0 200 OK\r\n\r\n", reply);
    EXPECT_TRUE(g_body_null);
}

TEST_F(OmsgServer, BodyIntactAfterReplyWithoutBody) {
    std::string body;
    // Each item is at least 14 characters ("<item>0</item>"). The loop stops at the first length
    // of 8000 or more, so the body is well past any short copy.
    for (int i = 0; body.size() < 8000; i++) body += "<item>" + std::to_string(i) + "</item>";
    omsg client;
    EXPECT_EQ(200, client.request("/talk/run", body.c_str()));
    // The handler reads after its reply; give it the moment it needs.
    EXPECT_TRUE(orvik::test::wait_until([&] { return g_body.size() == body.size(); }, 1000ms));
    EXPECT_EQ(body, g_body);
}

TEST_F(OmsgServer, OnlyPostIsAnswered) {
    // A lowercase method, a longer token and other methods are all dropped without a reply. The
    // test waits 200 ms for each to be sure.
    const char* datagrams[] = {
        "GET /talk/echo MSG/1.0\r\n\r\nx",
        "post /talk/echo MSG/1.0\r\n\r\nx",
        "POSTX /talk/echo MSG/1.0\r\n\r\nx",
        "PUT /talk/echo",
    };
    RawUdp raw;
    for (const char* d : datagrams) {
        SCOPED_TRACE(d);
        raw.send_to(9800, d);
        std::string reply;
        EXPECT_FALSE(raw.receive(&reply, 200ms)) << reply;
    }
    // The server is still serving.
    raw.send_to(9800, "POST /talk/echo MSG/1.0\r\n\r\nok");
    std::string reply;
    ASSERT_TRUE(raw.receive(&reply, 1000ms));
    EXPECT_EQ("MSG/1.0 200 OK\r\n\r\nok", reply);
}

TEST_F(OmsgServer, MissingPathIsRefused) {
    RawUdp raw;
    // A bare method with no path is answered with 400, though the status text still reads "OK".
    raw.send_to(9800, "POST");
    std::string reply;
    ASSERT_TRUE(raw.receive(&reply, 1000ms));
    EXPECT_EQ("MSG/1.0 400 OK\r\n\r\n", reply);
}

TEST_F(OmsgServer, OversizedDatagramIsCutAndAnswered) {
    const std::string head = "POST /talk/record MSG/1.0\r\n\r\n";
    // The head is 29 bytes. Whether the datagram is exactly 32767 bytes, one byte over, or 60000
    // bytes, the server keeps 32767 bytes in total, so the handler sees 32767 − 29 = 32738 bytes
    // of body.
    for (size_t total : {size_t(32767), size_t(32768), size_t(60000)}) {
        SCOPED_TRACE(total);
        // A new socket per round, so each reply comes back to its own sender.
        RawUdp raw;
        raw.send_to(9800, head + std::string(total - head.size(), 'b'));
        std::string reply;
        ASSERT_TRUE(raw.receive(&reply, 1000ms));
        EXPECT_EQ("MSG/1.0 200 OK\r\n\r\n", reply);
        EXPECT_EQ(32767 - head.size(), g_body.size());
    }
}

TEST_F(OmsgServer, LongPathsAreRefusedNotCut) {
    // "/talk/" is 6 characters and 121 more make 127, the longest route accepted. One more
    // character and registration fails.
    std::string route = "/talk/" + std::string(121, 'r');  // 127 characters: fits
    ASSERT_EQ(127u, route.size());
    EXPECT_EQ(0, omsg_register(route.c_str(), on_other));
    EXPECT_EQ(-1, omsg_register((route + "x").c_str(), on_echo));

    omsg client;
    EXPECT_EQ(201, client.request(route.c_str(), "a"));
    // A request path whose first 127 characters name the route is another path.
    EXPECT_EQ(400, client.request((route + "x").c_str(), "a"));
    // Even a far longer path is refused, not cut down to a registered route.
    EXPECT_EQ(400, client.request((route + std::string(300, 'y')).c_str(), "a"));
}

TEST_F(OmsgServer, RouteTableHoldsAtMost128AndFirstWins) {
    omsg_clear_routes();
    // A duplicate registration is accepted and takes a slot of its own. The two dup entries plus
    // r2 to r127 (126 more) make 128, so /talk/extra is the first one refused.
    ASSERT_EQ(0, omsg_register("/talk/dup", on_other));
    ASSERT_EQ(0, omsg_register("/talk/dup", on_echo));
    for (int i = 2; i < 128; i++)
        ASSERT_EQ(0, omsg_register(("/talk/r" + std::to_string(i)).c_str(), on_echo)) << i;
    EXPECT_EQ(-1, omsg_register("/talk/extra", on_echo));

    omsg client;
    // Lookup takes the first matching entry, on_other with 201, not the later on_echo.
    EXPECT_EQ(201, client.request("/talk/dup", "x"));
    EXPECT_EQ(200, client.request("/talk/r127", "x"));
    EXPECT_EQ(400, client.request("/talk/extra", "x"));
}

TEST(OmsgServiceTable, DaemonTableHasNoNvs) {
    struct Case {
        const char* url;
        int port;
    } cases[] = {
        {"/talk/start", 9800}, {"/ui/talk/stop", 9801}, {"/uiextra/x", 9801}, {"/monitor/a", 9802},
        {"/upgrade", 9803},    {"/media/player/stop", 9804}, {"/nvs/x", -1}, {"/wx/a", 9860},
        {"/face/b", 9861},     {"talk/start", -1},     {"", -1},           {"/", -1},
    };
    // This binary links the daemon table: seven services and no /nvs. The match is a plain prefix,
    // so "/uiextra/x" still maps to the /ui port 9801. A URL without the leading slash, and "/"
    // alone, match nothing.
    for (const Case& c : cases) EXPECT_EQ(c.port, omsg_service_port(c.url)) << c.url;
    EXPECT_EQ(7, omsg_service_count);
    EXPECT_EQ(-1, omsg_service_port(nullptr));
}

// ---- client against a peer that answers whatever the test asks ----

class OmsgClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer.bound()); }
    // Port 9801 belongs to /ui, so every client request to a /ui path in these tests lands on this
    // socket. SetUp fails the test if the port could not be bound.
    RawUdp peer{9801};
};

// The big reply's head "MSG/1.0 200 OK\r\n\r\n" is 18 bytes, so the client keeps 32767 − 18 =
// 32749 bytes of its 40000-byte body.
TEST_F(OmsgClient, ReadsCodeAndBodyOfReplies) {
    const std::string big = "MSG/1.0 200 OK\r\n\r\n" + std::string(40000, 'z');
    struct Case {
        std::string reply;
        int code;
        bool has_body;
        size_t body_len;
    } cases[] = {
        {"MSG/1.0 486 OK\r\n\r\nbusy", 486, true, 4},
        {"MSG/1.0 200 OK\r\n\r\n", 200, true, 0},
        {"MSG/1.0 200 OK", 200, false, 0},          // no separator
        {"MSG/1.0 abc OK\r\n\r\nx", -1, true, 1},   // no readable code
        {"garbage", -1, false, 0},
        {"MSG/1.0\r\n200 OK\r\n\r\n", -1, true, 0}, // the code must be on the first line
        {std::string(300, 'M') + " 200 OK\r\n\r\n", 200, true, 0},  // long first token
        {big, 200, true, 32767 - 18},               // cut at the buffer, never beyond
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 40));
        // Plays the service: waits up to 1 s for the client's request, then answers the sender
        // with the case's reply.
        std::thread answer([&] {
            std::string req;
            if (peer.receive(&req, 1000ms)) peer.answer(c.reply);
        });
        omsg client;
        int code = client.request("/ui/test", "q");
        // Joined before checking, so the peer is idle before the next case sends.
        answer.join();
        EXPECT_EQ(c.code, code);
        // The code is read only from the first line. A reply with a separator always carries a
        // body, even when its code is unreadable. A reply without a separator never carries one.
        ASSERT_EQ(c.has_body, client.body != nullptr);
        if (c.has_body) {
            EXPECT_EQ(c.body_len, strlen(client.body));
        }
    }
}

TEST_F(OmsgClient, SendsTheWireFormat) {
    struct Case {
        const char* body;
        const char* wire;
    } cases[] = {
        {"<params/>", "POST /ui/talk/stop MSG/1.0\r\n\r\n<params/>"},
        {nullptr, "POST /ui/talk/stop MSG/1.0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        std::string req;
        std::thread answer([&] {
            if (peer.receive(&req, 1000ms)) peer.answer("MSG/1.0 200 OK\r\n\r\n");
        });
        omsg client;
        // The wire form is "POST <path> MSG/1.0", then "\r\n\r\n", then the body. For a null body
        // nothing follows the separator.
        EXPECT_EQ(200, client.request("/ui/talk/stop", c.body));
        answer.join();
        EXPECT_EQ(c.wire, req);
    }
}

TEST_F(OmsgClient, EmptyDatagramIsNoReply) {
    std::thread answer([&] {
        std::string req;
        if (peer.receive(&req, 1000ms)) peer.answer("");
    });
    omsg client;
    // A zero-length datagram counts as no reply: the result is -1 and the body stays null.
    EXPECT_EQ(-1, client.request("/ui/test", "q"));
    answer.join();
    EXPECT_EQ(nullptr, client.body);
}

TEST_F(OmsgClient, WaitsOnce400msAndNeverTakesALateReply) {
    omsg client;
    std::string req;
    auto t0 = Clock::now();
    std::thread late([&] {
        // The peer answers 600 ms after receiving, past the client's single wait of about 400 ms.
        // The bounds of 390 and 600 ms allow for timer slack.
        if (peer.receive(&req, 1000ms)) {
            std::this_thread::sleep_for(600ms);
            peer.answer("MSG/1.0 201 OK\r\n\r\nlate");
        }
    });
    EXPECT_EQ(-1, client.request("/ui/slow", "q"));
    auto waited = Clock::now() - t0;
    EXPECT_EQ(nullptr, client.body);
    EXPECT_GE(waited, 390ms);
    EXPECT_LT(waited, 600ms);
    late.join();

    // The same object, next request: its own reply, not the late one.
    std::thread answer([&] {
        if (peer.receive(&req, 1000ms)) peer.answer("MSG/1.0 200 OK\r\n\r\nfresh");
    });
    EXPECT_EQ(200, client.request("/ui/next", "q"));
    answer.join();
    ASSERT_NE(nullptr, client.body);
    EXPECT_STREQ("fresh", client.body);
}

TEST_F(OmsgClient, RefusedRequestsSendNothing) {
    // A body of OMSG_BUFFER_SIZE bytes cannot fit, since the request head must go in the same
    // buffer.
    std::string too_long(OMSG_BUFFER_SIZE, 'x');
    struct Case {
        const char* url;
        const char* body;
    } cases[] = {
        {"/nvs/status", "x"},           // no such service in the daemon
        {"ui/talk/stop", "x"},          // not a path
        {"/ui/big", too_long.c_str()},  // would not fit the buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        omsg client;
        auto t0 = Clock::now();
        EXPECT_EQ(-1, client.request(c.url, c.body));
        // Each refused request returns well before the 400 ms reply wait would end, and the peer
        // sees nothing within 50 ms.
        EXPECT_LT(Clock::now() - t0, 100ms);
        EXPECT_EQ(nullptr, client.body);
        std::string req;
        EXPECT_FALSE(peer.receive(&req, 50ms));
    }
}

TEST_F(OmsgClient, LargestRequestThatFitsIsSentWhole) {
    const std::string head = "POST /ui/big MSG/1.0\r\n\r\n";
    // Head plus body comes to exactly one byte under OMSG_BUFFER_SIZE, the largest request that is
    // sent. It must arrive byte for byte.
    std::string body(OMSG_BUFFER_SIZE - 1 - head.size(), 'x');
    std::string req;
    std::thread answer([&] {
        if (peer.receive(&req, 1000ms)) peer.answer("MSG/1.0 200 OK\r\n\r\n");
    });
    omsg client;
    EXPECT_EQ(200, client.request("/ui/big", body.c_str()));
    answer.join();
    EXPECT_EQ(head + body, req);
}

TEST_F(OmsgClient, PostSendsOneRequestAndNeverWaitsForAReply) {
    std::string too_long(OMSG_BUFFER_SIZE, 'x');
    struct Case {
        const char* url;
        const char* body;
        int result;
        const char* wire;  // nullptr: nothing may be sent
    } cases[] = {
        {"/ui/r290/unlock", "<params/>", 0, "POST /ui/r290/unlock MSG/1.0\r\n\r\n<params/>"},
        {"/ui/r290/unlock", nullptr, 0, "POST /ui/r290/unlock MSG/1.0\r\n\r\n"},
        {"/nvs/status", "x", -1, nullptr},
        {"/ui/big", too_long.c_str(), -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Nobody answers: a waiting client would give -1 after 400 ms, a post gives 0 at once.
        EXPECT_EQ(c.result, omsg_post(c.url, c.body));
        std::string req;
        // The peer waits 1 s when a datagram is expected and only 50 ms when confirming silence.
        bool got = peer.receive(&req, c.wire ? 1000ms : 50ms);
        ASSERT_EQ(c.wire != nullptr, got);
        if (c.wire) { EXPECT_EQ(c.wire, req); }
    }
}

}  // namespace
