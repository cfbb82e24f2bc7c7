// RFC 4475's torture messages and the checks of RFC 3261 8.2, sent by hand over UDP and TCP to
// a context answered like the agent answers: each gets the answer class the RFC gives it (or
// is dropped where the RFC allows that), and the context still answers afterwards.
#include "tests/harness/TestSupport.h"
#include "tests/sipstack/RawPeer.h"
#include "tests/sipstack/SipPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

using namespace orvik::sip;
using namespace orvik::sip::test;

namespace {

constexpr int peer_port = 5060;  // where a Via without a port sends the answers
constexpr int our_port = 5070;
constexpr int dropped = 0;       // no final answer

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string torture(const std::string& name) {
    std::string text = orvik::test::read_file(orvik::test::source_path("tests/sipstack/torture/" + name + ".sip"));
    return crlf(text);
}

int status_of(const std::string& msg) {
    if (msg.compare(0, 8, "SIP/2.0 ") != 0 || msg.size() < 11) return -1;
    return atoi(msg.c_str() + 8);
}

// Answers what reaches the application as the agent does: 200 to every request.
void answer_all(SipPeer& us) {
    us.pump(0);
    while (!us.events.empty()) {
        auto e = std::move(us.events.front());
        us.events.pop_front();
        if (e->type == call_invite || e->type == message_new || e->type == call_message_new ||
            e->type == call_reinvite)
            us.ctx.call_send_answer(e->tid, 200, nullptr);
    }
}

// A peer on 127.0.0.1:5060: datagrams from one socket, or a fresh TCP connection per message.
class Wire {
public:
    explicit Wire(SipProtocol p) : protocol_(p) {
        udp_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(peer_port);
        bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Wire() {
        close(udp_);
        for (int fd : tcp_) close(fd);
    }
    // Sends `text`; returns the handle its answers come back on.
    int send(const std::string& text) {
        sockaddr_in to = loopback(our_port);
        if (protocol_ == SipProtocol::udp) {
            sendto(udp_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            return udp_;
        }
        // One address holds only a few connections at the unit: the old ones are let go.
        if (tcp_.size() >= 8) {
            close(tcp_.front());
            tcp_.erase(tcp_.begin());
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        tcp_.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        return fd;
    }
    // Every message already waiting on `fd` (a stream may carry several in one read).
    std::vector<std::string> read(int fd) {
        std::vector<std::string> out;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::string chunk(buf, static_cast<size_t>(n));
            for (size_t at = 0; (at = chunk.find("SIP/2.0 ", at)) != std::string::npos; ++at)
                if (at == 0 || chunk[at - 1] == '\n') out.push_back(chunk.substr(at));
        }
        return out;
    }

private:
    SipProtocol protocol_;
    int udp_ = -1;
    std::vector<int> tcp_;
};

std::string probe(int n) {
    return "OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKprobe" + std::to_string(n) + "\r\n"
           "From: <sip:probe@127.0.0.1>;tag=p" + std::to_string(n) + "\r\n"
           "To: <sip:unit@127.0.0.1>\r\nCall-ID: probe" + std::to_string(n) + "\r\n"
           "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

class Refusals : public ::testing::TestWithParam<SipProtocol> {
protected:
    void SetUp() override {
        ASSERT_TRUE(orvik::test::enter_private_network()) << "needs root";
        ASSERT_EQ(0, us.ctx.listen(GetParam(), "127.0.0.1", our_port));
        wire = std::make_unique<Wire>(GetParam());
    }

    // The Call-ID of a request as sent (long or compact form), empty when it has none.
    static std::string call_id_of(const std::string& text) {
        for (const char* name : {"Call-ID", "i", "I"}) {
            std::string v = header_line(text, name);
            if (!v.empty()) return v;
        }
        return {};
    }

    // The final answers `text` got, read once a probe sent after it was answered: the context
    // works through its input in order, and the probe shows it is still up. Answers to earlier
    // requests (a 2xx resent until its ACK) are not counted.
    std::vector<int> finals_for(const std::string& text) {
        std::string call_id = call_id_of(text);
        int fd = wire->send(text);
        int pfd = wire->send(probe(++probes));
        std::vector<int> finals;
        std::string probe_id = "probe" + std::to_string(probes);
        bool probe_answered = false;
        for (int i = 0; i < 600 && !probe_answered; ++i) {
            answer_all(us);
            for (int handle : {fd, pfd}) {
                for (const std::string& m : wire->read(handle)) {
                    int st = status_of(m);
                    if (header_line(m, "Call-ID") == probe_id) {
                        probe_answered = probe_answered || st == 200;
                    } else if (st >= 200) {
                        std::string id = header_line(m, "Call-ID");
                        if (call_id.empty() ? !earlier.count(id) : id == call_id) finals.push_back(st);
                    }
                }
            }
            us.pump(5);
        }
        EXPECT_TRUE(probe_answered) << "the context no longer answers";
        earlier.insert(call_id);
        return finals;
    }

    SipPeer us;
    std::unique_ptr<Wire> wire;
    int probes = 0;
    std::set<std::string> earlier;  // Call-IDs of the requests sent before
};

struct Case {
    const char* name;
    std::set<int> answers;  // acceptable first final statuses; `dropped` for none
    std::set<int> stream_answers;  // over TCP when it differs, else empty
};

// The answer each message gets from a user agent server, as RFC 4475 describes it. Where it
// allows either, a bad message may also be dropped; a REGISTER is always refused with 405 by
// this unit, which registers nobody.
const Case torture_cases[] = {
    {"esc01", {200}, {}},               // escaped characters in URIs: a valid INVITE
    {"escnull", {405}, {}},             // escaped nulls: a valid REGISTER
    {"esc02", {501, 405}, {}},          // "RE%47IST%45R" is not REGISTER: unknown method
    {"lwsdisp", {200}, {}},             // no space before '<'
    {"dblreq", {405}, {}},              // UDP: the trailing INVITE is ignored
    {"semiuri", {200}, {}},             // ';' in the user part, folded Accept
    {"transports", {200}, {}},          // unknown transports in lower Vias
    {"badinv01", {400, dropped}, {}},   // empty Via and Contact parameters
    {"clerr", {400, dropped}, {dropped}},  // Content-Length past the datagram; a stream waits
    {"ncl", {400, dropped}, {}},        // negative Content-Length
    {"scalar02", {400, 405}, {}},       // overlarge Expires in a REGISTER
    {"ltgtruri", {400, dropped}, {}},   // Request-URI in angle brackets
    {"lwsruri", {400, dropped}, {}},    // white space inside the Request-URI
    {"lwsstart", {400, dropped}, {}},   // double spaces in the request line
    {"trws", {400, dropped}, {}},       // spaces after the version
    {"badvers", {505, dropped}, {}},    // SIP/7.0
    {"mismatch01", {400}, {}},          // CSeq method differs from the request's
    {"mismatch02", {501, 400}, {}},     // unknown method and a CSeq mismatch
    {"unkscm", {416}, {}},              // Request-URI of an unknown scheme
    {"bext01", {420}, {}},              // Require of unknown extensions
    {"invut", {415}, {}},               // INVITE with a body of unknown type
    {"insuf", {400, dropped}, {}},      // no To, From or Call-ID
};

TEST_P(Refusals, TortureMessagesGetTheirAnswerClass) {
    for (const Case& c : torture_cases) {
        std::string text = torture(c.name);
        ASSERT_FALSE(text.empty()) << c.name;
        std::vector<int> finals = finals_for(text);
        const std::set<int>& want =
            GetParam() != SipProtocol::udp && !c.stream_answers.empty() ? c.stream_answers : c.answers;
        int got = finals.empty() ? dropped : finals.front();
        EXPECT_TRUE(want.count(got)) << c.name << " answered " << got;
    }
}

// Hand-made requests for what RFC 4475 does not cover: each one's first line and header.
std::string request(const std::string& first_line, const std::string& cseq,
                    const std::string& extra, const std::string& body, int n) {
    return first_line + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKcheck" + std::to_string(n) + "\r\n"
           "From: <sip:peer@127.0.0.1>;tag=c" + std::to_string(n) + "\r\n"
           "To: <sip:unit@127.0.0.1>\r\nCall-ID: check" + std::to_string(n) + "\r\n"
           "CSeq: " + cseq + "\r\nMax-Forwards: 70\r\n" + extra + "\r\n" + body;
}

struct CheckCase {
    const char* what;
    const char* first_line;
    const char* cseq;
    const char* extra;
    const char* body;
    std::set<int> answers;
    std::set<int> stream_answers;
};

const CheckCase check_cases[] = {
    {"unknown method", "FROBNICATE sip:unit@127.0.0.1 SIP/2.0", "1 FROBNICATE",
     "Content-Length: 0\r\n", "", {501}, {}},
    {"CSeq not a number", "OPTIONS sip:unit@127.0.0.1 SIP/2.0", "abc OPTIONS",
     "Content-Length: 0\r\n", "", {400}, {}},
    {"CSeq above 2^31-1", "OPTIONS sip:unit@127.0.0.1 SIP/2.0", "2147483648 OPTIONS",
     "Content-Length: 0\r\n", "", {400}, {}},
    {"CSeq at 2^31-1", "OPTIONS sip:unit@127.0.0.1 SIP/2.0", "2147483647 OPTIONS",
     "Content-Length: 0\r\n", "", {200}, {}},
    {"Content-Length of 20 digits", "MESSAGE sip:unit@127.0.0.1 SIP/2.0", "1 MESSAGE",
     "Content-Type: text/plain\r\nContent-Length: 99999999999999999999\r\n", "hello",
     {400, dropped}, {dropped}},
    {"Content-Length not a number", "MESSAGE sip:unit@127.0.0.1 SIP/2.0", "1 MESSAGE",
     "Content-Type: text/plain\r\nContent-Length: five\r\n", "hello", {400, dropped}, {dropped}},
    {"Content-Length shorter than the body", "MESSAGE sip:unit@127.0.0.1 SIP/2.0", "1 MESSAGE",
     "Content-Type: text/plain\r\nContent-Length: 3\r\n", "hello", {200}, {}},
};

TEST_P(Refusals, RequestChecksOfTheServer) {
    int n = 0;
    for (const CheckCase& c : check_cases) {
        std::vector<int> finals = finals_for(request(c.first_line, c.cseq, c.extra, c.body, ++n));
        const std::set<int>& want =
            GetParam() != SipProtocol::udp && !c.stream_answers.empty() ? c.stream_answers : c.answers;
        int got = finals.empty() ? dropped : finals.front();
        EXPECT_TRUE(want.count(got)) << c.what << " answered " << got;
    }
}

INSTANTIATE_TEST_SUITE_P(All, Refusals, ::testing::Values(SipProtocol::udp, SipProtocol::tcp),
                         [](const auto& info) { return info.param == SipProtocol::udp ? "udp" : "tcp"; });

// Two requests of one caller differing only in their branch: the second arrived by another
// path while the first is still ringing (RFC 3261 8.2.2.2).
TEST(RequestMerging, SameRequestOnANewBranchGets482WhileTheFirstIsServed) {
    SipPeer us;
    RawPeer raw;
    ASSERT_EQ(0, us.ctx.listen(SipProtocol::udp, "127.0.0.1", 0));
    auto invite = [&](const std::string& branch) {
        std::string p = std::to_string(raw.port()), u = std::to_string(us.ctx.port());
        return "INVITE sip:unit@127.0.0.1:" + u + " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=" + branch + ";rport\r\n"
               "From: <sip:raw@127.0.0.1:" + p + ">;tag=merge\r\nTo: <sip:unit@127.0.0.1:" + u + ">\r\n"
               "Call-ID: merged@127.0.0.1\r\nCSeq: 7 INVITE\r\nContact: <sip:raw@127.0.0.1:" + p + ">\r\n"
               "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    };
    raw.send_to(us.ctx.port(), invite("z9hG4bKpathA"));
    auto first = expect_event(us, call_invite, {});
    ASSERT_TRUE(first);
    ASSERT_EQ(0, us.ctx.call_send_answer(first->tid, 180, nullptr));

    raw.send_to(us.ctx.port(), invite("z9hG4bKpathB"));
    std::string refused = raw.wait_for(us, "SIP/2.0 482");
    ASSERT_FALSE(refused.empty());
    EXPECT_NE(std::string::npos, header_line(refused, "Via").find("pathB"));
    EXPECT_FALSE(expect_event(us, call_invite, {}, 200)) << "the merged copy became a call";

    // Once the first is answered, the same CSeq again is a retransmission of a finished one
    // on its own branch, not a merge: its answer is repeated.
    ASSERT_EQ(0, us.ctx.call_send_answer(first->tid, 486, nullptr));
    raw.send_to(us.ctx.port(), invite("z9hG4bKpathA"));
    EXPECT_FALSE(raw.wait_for(us, "SIP/2.0 486").empty());
}

TEST(OptionsAnswer, CarriesAllowAcceptAndSupported) {
    SipPeer us;
    RawPeer raw;
    ASSERT_EQ(0, us.ctx.listen(SipProtocol::udp, "127.0.0.1", 0));
    std::string p = std::to_string(raw.port());
    raw.send_to(us.ctx.port(), "OPTIONS sip:unit@127.0.0.1 SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bKopt;rport\r\n"
                               "From: <sip:raw@127.0.0.1>;tag=o1\r\nTo: <sip:unit@127.0.0.1>\r\n"
                               "Call-ID: opt@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
                               "Content-Length: 0\r\n\r\n");
    auto e = expect_event(us, message_new, {});
    ASSERT_TRUE(e);
    ASSERT_EQ(0, us.ctx.message_send_answer(e->tid, 200, nullptr));
    std::string ok = raw.wait_for(us, "SIP/2.0 200");
    ASSERT_FALSE(ok.empty());
    EXPECT_NE(std::string::npos, header_line(ok, "Allow").find("INVITE"));
    EXPECT_NE(std::string::npos, header_line(ok, "Allow").find("BYE"));
    EXPECT_EQ("application/sdp", header_line(ok, "Accept"));
    EXPECT_NE(std::string::npos, ok.find("\r\nSupported:")) << ok;
}

}  // namespace
