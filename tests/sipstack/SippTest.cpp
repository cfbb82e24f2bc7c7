// Our contexts against SIPp, started on loopback in the test's own network namespace. SIPp's
// scenario checks what we put on the wire; the test checks the events our side reports.
#include "tests/harness/TestSupport.h"
#include "tests/sipstack/SipPeer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace orvik::sip;
using orvik::sip::test::SipPeer;
using orvik::sip::test::expect_event;
using orvik::sip::test::body_of;

namespace {

constexpr int sipp_port = 5090;

class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(orvik::test::enter_private_network()) << "needs root"; }
};
const auto* const network_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// True once something listens on `port` (TCP) or has it bound (UDP).
bool port_open(int port, bool udp) {
    std::ifstream f(udp ? "/proc/net/udp" : "/proc/net/tcp");
    char want[16];
    snprintf(want, sizeof want, ":%04X ", port);
    std::string line;
    while (std::getline(f, line)) {
        auto pos = line.find(want);
        if (pos == std::string::npos || pos > 20) continue;
        if (udp || line.find(" 0A ") != std::string::npos) return true;
    }
    return false;
}

struct Transport {
    const char* name;
    SipProtocol protocol;
    int our_port;
    const char* sipp_mode;
};
const Transport udp{"udp", SipProtocol::udp, 5060, "u1"};
const Transport tcp{"tcp", SipProtocol::tcp, 5070, "t1"};
const Transport tls{"tls", SipProtocol::tls, 5071, "l1"};

class SippTest : public ::testing::Test {
protected:
    void open(const Transport& t) {
        transport = &t;
        SipTlsOptions o;
        o.verify = false;  // SIPp's certificate is a throw-away self-signed one
        us.ctx.set_tls_options(o);
        ASSERT_EQ(0, us.ctx.listen(t.protocol, "127.0.0.1", t.our_port));
        us.ctx.set_user_agent("OrvikTest/1.0");
        if (t.protocol == SipProtocol::tls) {
            std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=sipp"
                              " -keyout " + dir.file("key.pem") + " -out " + dir.file("cert.pem") +
                              " >/dev/null 2>&1";
            ASSERT_EQ(0, system(cmd.c_str()));
        }
    }
    // Starts SIPp with `scenario`; as a client when `call_us` (it then sends to our port).
    void start_sipp(const char* scenario, bool call_us, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"sipp"};
        if (call_us) argv.push_back("127.0.0.1:" + std::to_string(transport->our_port));
        std::vector<std::string> rest = {
            "-sf", orvik::test::source_path(std::string("tests/sipstack/scenarios/") + scenario),
            "-i", "127.0.0.1", "-p", std::to_string(sipp_port), "-m", "1", "-t", transport->sipp_mode,
            "-timeout", "20s", "-timeout_error", "-nostdin", "-trace_err", "-error_file",
            dir.file("errors.log"), "-trace_msg", "-message_file", dir.file("messages.log"),
            "-s", "1011111"};
        argv.insert(argv.end(), rest.begin(), rest.end());
        if (transport->protocol == SipProtocol::tls) {
            argv.insert(argv.end(), {"-tls_cert", dir.file("cert.pem"), "-tls_key", dir.file("key.pem")});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(sipp.start(argv, dir.file("sipp.out")));
        if (!call_us) {
            bool udp_mode = transport->protocol == SipProtocol::udp;
            ASSERT_TRUE(orvik::test::wait_until([&] { return port_open(sipp_port, udp_mode); },
                                                std::chrono::seconds(5)))
                << orvik::test::read_file(dir.file("sipp.out"));
        }
    }
    // Pumps our side until SIPp ends; its exit status tells whether every check held.
    void expect_sipp_passed() {
        for (int i = 0; i < 1000 && sipp.running(); ++i) us.pump(10);
        int status = sipp.wait(std::chrono::seconds(10));
        EXPECT_EQ(0, status) << "SIPp failed; errors:\n" << orvik::test::read_file(dir.file("errors.log"))
                             << "\nmessages:\n" << orvik::test::read_file(dir.file("messages.log"))
                             << "\noutput:\n" << orvik::test::read_file(dir.file("sipp.out"));
    }
    std::string sipp_uri(const char* user = "peer") const {
        std::string scheme = "sip:";
        std::string params = transport->protocol == SipProtocol::tcp ? ";transport=tcp"
                           : transport->protocol == SipProtocol::tls ? ";transport=tls" : "";
        return scheme + user + "@127.0.0.1:" + std::to_string(sipp_port) + params;
    }
    std::string our_uri() const {
        return "sip:1011111@127.0.0.1:" + std::to_string(transport->our_port);
    }
    int call_sipp() {
        osip_message_t* inv = nullptr;
        std::string to = sipp_uri();
        std::string from = our_uri();
        if (us.ctx.call_build_initial_invite(&inv, to.c_str(), from.c_str(), nullptr, nullptr) < 0)
            return -1;
        return us.ctx.call_send_initial_invite(inv);
    }
    // The outgoing call: rung, answered, ACKed, then ended by SIPp's BYE.
    void outgoing_call_ended_by_peer() {
        start_sipp("uas_answer_bye.xml", false);
        int cid = call_sipp();
        ASSERT_GT(cid, 0);
        auto ringing = expect_event(us, call_ringing, {});
        ASSERT_TRUE(ringing);
        auto answered = expect_event(us, call_answered, {});
        ASSERT_TRUE(answered);
        EXPECT_EQ(cid, answered->cid);
        EXPECT_EQ(ringing->did, answered->did);
        sdp_message_t* sdp = SipContext::get_sdp_info(answered->response);
        ASSERT_NE(nullptr, sdp);
        EXPECT_STREQ("audio", sdp_message_m_media_get(sdp, 0));
        sdp_message_free(sdp);
        ASSERT_EQ(0, us.ctx.call_send_ack(answered->did, nullptr));
        auto closed = expect_event(us, call_closed, {}, 5000);
        ASSERT_TRUE(closed);
        EXPECT_EQ(cid, closed->cid);
        ASSERT_TRUE(expect_event(us, call_released, {}));
        expect_sipp_passed();
    }
    // REGISTER challenged with 401, accepted, then refreshed with the same credentials.
    void registration_with_challenge() {
        start_sipp("uas_register_auth.xml", false);
        ASSERT_EQ(0, us.ctx.add_authentication_info("1011111", "1011111", "secret", nullptr, nullptr));
        osip_message_t* reg = nullptr;
        std::string from = "sip:1011111@127.0.0.1";
        std::string registrar = "sip:127.0.0.1:" + std::to_string(sipp_port);
        if (transport->protocol != SipProtocol::udp) registrar += transport == &tcp ? ";transport=tcp" : ";transport=tls";
        int rid = us.ctx.register_build_initial_register(from.c_str(), registrar.c_str(), nullptr, 3600, &reg);
        ASSERT_GT(rid, 0);
        ASSERT_EQ(0, us.ctx.register_send_register(rid, reg));
        auto challenged = expect_event(us, registration_failure, {});
        ASSERT_TRUE(challenged);
        ASSERT_TRUE(challenged->response);
        EXPECT_EQ(401, challenged->response->status_code);
        auto ok = expect_event(us, registration_success, {});
        ASSERT_TRUE(ok);
        EXPECT_EQ(rid, ok->rid);
        ASSERT_EQ(0, us.ctx.register_send_register(rid, nullptr));
        auto refreshed = expect_event(us, registration_success, {});
        ASSERT_TRUE(refreshed);
        EXPECT_EQ(rid, refreshed->rid);
        for (auto& e : us.events) EXPECT_NE(registration_failure, e->type);
        expect_sipp_passed();
    }

    orvik::test::TempDir dir;
    orvik::test::Process sipp;
    const Transport* transport = &udp;
    SipPeer us;
};

TEST_F(SippTest, OutgoingCallAnsweredAndEndedByPeer) {
    open(udp);
    outgoing_call_ended_by_peer();
}

TEST_F(SippTest, RegisterChallengedThenRefreshedWithoutNewChallenge) {
    open(udp);
    registration_with_challenge();
}

}  // namespace
