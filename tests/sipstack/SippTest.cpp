// Our contexts against SIPp, started on loopback in the test's own network namespace. SIPp's
// scenario checks what we put on the wire; the test checks the events our side reports.
#include "tests/harness/TestSupport.h"
#include "tests/sipstack/SipPeer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace orvik::sip;
using orvik::sip::test::SipPeer;
using orvik::sip::test::expect_event;
using orvik::sip::test::body_of;

namespace {

constexpr int sipp_port = 5090;

// Each test needs its own network namespace; if entering one fails (for instance without root),
// the global SetUp fails and no test runs against a shared loopback.
class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(orvik::test::enter_private_network()) << "needs root"; }
};
const auto* const network_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// True once something listens on `port` (TCP) or has it bound (UDP).
bool port_open(int port, bool udp) {
    std::ifstream f(udp ? "/proc/net/udp" : "/proc/net/tcp");
    char want[16];
    // Builds the exact upper-case four-digit hex port with the colon and trailing space, so 5090
    // becomes ":13E2 " and cannot match a longer port such as 0x13E20.
    snprintf(want, sizeof want, ":%04X ", port);
    std::string line;
    while (std::getline(f, line)) {
        auto pos = line.find(want);
        // A hit beyond column 20 lies in the remote-address column, i.e. a connection to the port
        // rather than a socket on it, so it is skipped.
        if (pos == std::string::npos || pos > 20) continue;
        // For TCP only state 0A (LISTEN) counts, so a connected or closing socket on the port does
        // not pass; for UDP a bound socket is enough.
        if (udp || line.find(" 0A ") != std::string::npos) return true;
    }
    return false;
}

// One transport variant: our listening protocol and port, and the matching SIPp -t mode (u1/t1 use
// a single socket).
struct Transport {
    const char* name;
    SipProtocol protocol;
    int our_port;
    const char* sipp_mode;
};
const Transport udp{"udp", SipProtocol::udp, 5060, "u1"};
const Transport tcp{"tcp", SipProtocol::tcp, 5070, "t1"};

class SippTest : public ::testing::Test {
protected:
    // Must run first in every test: it sets `transport`, which start_sipp and the URI helpers
    // read. TLS options are set before listen so they apply to the listening context.
    void open(const Transport& t) {
        transport = &t;
        SipTlsOptions o;
        o.verify = false;  // SIPp's certificate is a throw-away self-signed one
        us.ctx.set_tls_options(o);
        ASSERT_EQ(0, us.ctx.listen(t.protocol, "127.0.0.1", t.our_port));
        us.ctx.set_user_agent("OrvikTest/1.0");
        // Writes a one-day self-signed key and certificate into the temp dir for start_sipp to
        // pass as -tls_cert/-tls_key.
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
            "-i", "127.0.0.1", "-p", std::to_string(sipp_port), "-t", transport->sipp_mode,
            "-timeout", "20s", "-timeout_error", "-nostdin", "-trace_err", "-error_file",
            dir.file("errors.log"), "-trace_msg", "-message_file", dir.file("messages.log"),
            "-s", "1011111"};
        argv.insert(argv.end(), rest.begin(), rest.end());
        if (transport->protocol == SipProtocol::tls) {
            argv.insert(argv.end(), {"-tls_cert", dir.file("cert.pem"), "-tls_key", dir.file("key.pem")});
        }
        // With no extra options SIPp runs the scenario once (-m 1) and exits. Passing `extra`
        // replaces this default, so a caller wanting more runs must give its own -m.
        if (extra.empty()) extra = {"-m", "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(sipp.start(argv, dir.file("sipp.out")));
        // When SIPp is the server we wait for its socket before sending, otherwise our first
        // request could reach a closed port. UDP needs only a bound socket, TCP a listening one.
        if (!call_us) {
            bool udp_mode = transport->protocol == SipProtocol::udp;
            ASSERT_TRUE(orvik::test::wait_until([&] { return port_open(sipp_port, udp_mode); },
                                                std::chrono::seconds(5)))
                << orvik::test::read_file(dir.file("sipp.out"));
        }
    }
    // Pumps our side until SIPp ends; its exit status tells whether every check held.
    void expect_sipp_passed() {
        // Our context only acts when pumped, so it must keep pumping while SIPp runs to answer
        // SIPp's last messages, such as the 200 to a BYE. The loop gives up after 1000 pumps of 10
        // each.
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
    // Returns -1 when the INVITE cannot be built, otherwise whatever sending returns; callers
    // treat only a value above 0 as the call id.
    int call_sipp() {
        orvik::sip::MessagePtr inv;
        std::string to = sipp_uri();
        std::string from = our_uri();
        if (us.ctx.call_build_initial_invite(&inv, to.c_str(), from.c_str(), nullptr, nullptr) < 0)
            return -1;
        return us.ctx.call_send_initial_invite(std::move(inv));
    }
    // The outgoing call: rung, answered, ACKed, then ended by SIPp's BYE.
    void outgoing_call_ended_by_peer() {
        start_sipp("uas_answer_bye.xml", false);
        int cid = call_sipp();
        ASSERT_GT(cid, 0);
        // Events must arrive in this order: 180, then 200. The dialog id from the provisional
        // answer must match the one in the final answer.
        auto ringing = expect_event(us, call_ringing, {});
        ASSERT_TRUE(ringing);
        auto answered = expect_event(us, call_answered, {});
        ASSERT_TRUE(answered);
        EXPECT_EQ(cid, answered->cid);
        EXPECT_EQ(ringing->did, answered->did);
        // release() hands us ownership of the parsed SDP, so it must be freed with
        // sdp_message_free once checked.
        sdp_message_t* sdp = SipContext::get_sdp_info(answered->response.get()).release();
        ASSERT_NE(nullptr, sdp);
        EXPECT_STREQ("audio", sdp_message_m_media_get(sdp, 0));
        sdp_message_free(sdp);
        // Without our ACK the scenario would not go on to send its BYE, and call_closed would
        // never come.
        ASSERT_EQ(0, us.ctx.call_send_ack(answered->did, nullptr));
        auto closed = expect_event(us, call_closed, {}, 5000);
        ASSERT_TRUE(closed);
        EXPECT_EQ(cid, closed->cid);
        // call_released comes after call_closed, once the call's resources are dropped.
        ASSERT_TRUE(expect_event(us, call_released, {}));
        expect_sipp_passed();
    }
    // REGISTER challenged with 401, accepted, then refreshed with the same credentials.
    void registration_with_challenge() {
        start_sipp("uas_register_auth.xml", false);
        // Credentials must be registered before sending, because the retry after the 401 is made
        // by the stack without the test's help.
        ASSERT_EQ(0, us.ctx.add_authentication_info("1011111", "1011111", "secret", nullptr, nullptr));
        orvik::sip::MessagePtr reg;
        std::string from = "sip:1011111@127.0.0.1";
        std::string registrar = "sip:127.0.0.1:" + std::to_string(sipp_port);
        // Compares the pointer against the tcp constant; any other non-UDP transport gets
        // ";transport=tls".
        if (transport->protocol != SipProtocol::udp) registrar += transport == &tcp ? ";transport=tcp" : ";transport=tls";
        int rid = us.ctx.register_build_initial_register(from.c_str(), registrar.c_str(), nullptr, 3600, &reg);
        ASSERT_GT(rid, 0);
        ASSERT_EQ(0, us.ctx.register_send_register(rid, std::move(reg)));
        // The 401 surfaces as a registration_failure with the response attached, followed by a
        // success event for the same rid once the authenticated retry is accepted.
        auto challenged = expect_event(us, registration_failure, {});
        ASSERT_TRUE(challenged);
        ASSERT_TRUE(challenged->response);
        EXPECT_EQ(401, challenged->response->status_code);
        auto ok = expect_event(us, registration_success, {});
        ASSERT_TRUE(ok);
        EXPECT_EQ(rid, ok->rid);
        // A null message asks the context to build the refresh itself, which must reuse the stored
        // credentials.
        ASSERT_EQ(0, us.ctx.register_send_register(rid, nullptr));
        auto refreshed = expect_event(us, registration_success, {});
        ASSERT_TRUE(refreshed);
        EXPECT_EQ(rid, refreshed->rid);
        // Any registration_failure still in us.events fails the test, so the refresh must not have
        // been challenged again.
        for (auto& e : us.events) EXPECT_NE(registration_failure, e->type);
        expect_sipp_passed();
    }

    void TearDown() override {
        // A passing test has already waited for SIPp in expect_sipp_passed. Only after a failure
        // is SIPp stopped and its logs printed.
        if (!HasFailure()) return;
        sipp.stop();
        printf("SIPp errors:\n%s\nmessages:\n%s\n", orvik::test::read_file(dir.file("errors.log")).c_str(),
               orvik::test::read_file(dir.file("messages.log")).c_str());
    }

    orvik::test::TempDir dir;
    orvik::test::Process sipp;
    // Defaults to UDP so the URI helpers have a transport even before open() sets one.
    const Transport* transport = &udp;
    SipPeer us;
};

// Offers a single audio stream with payload types 0 and 8, used as our answer SDP in 200
// responses.
const char* const our_sdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 8\r\n";

void set_sdp(osip_message_t* m) {
    osip_message_set_content_type(m, "application/sdp");
    osip_message_set_body(m, our_sdp, strlen(our_sdp));
}

// Every transport: a call and a registration.
class SippOverTransport : public SippTest, public ::testing::WithParamInterface<const Transport*> {};

TEST_P(SippOverTransport, OutgoingCallAnsweredAndEndedByPeer) {
    open(*GetParam());
    outgoing_call_ended_by_peer();
}

TEST_P(SippOverTransport, RegisterChallengedThenRefreshedWithoutNewChallenge) {
    open(*GetParam());
    registration_with_challenge();
}

TEST_P(SippOverTransport, IncomingCallRingsAndIsAnsweredWithOneTagThenEndedByUs) {
    open(*GetParam());
    start_sipp("uac_call_us.xml", true);
    auto inv = expect_event(us, call_invite, {});
    ASSERT_TRUE(inv);
    // SIPp's From header carries the display name, quotes included, and the check compares the
    // whole quoted string.
    ASSERT_TRUE(inv->request->from->displayname);
    EXPECT_STREQ("\"P-1-1-1\"", inv->request->from->displayname);
    // Only over UDP is the rport check made; it must equal SIPp's source port 5090.
    if (transport->protocol == SipProtocol::udp) {
        // The peer's address as seen on the wire is noted in its Via.
        osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&inv->request->vias, 0));
        osip_generic_param_t* rport = nullptr;
        osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
        ASSERT_TRUE(rport && rport->gvalue);
        EXPECT_EQ(std::to_string(sipp_port), rport->gvalue);
    }
    sdp_message_t* offer = SipContext::get_sdp_info(inv->request.get()).release();
    ASSERT_NE(nullptr, offer);
    sdp_message_free(offer);

    orvik::sip::MessagePtr ringing;
    // A 180 is sent before the 200 so SIPp's scenario sees ringing first; both are answers on the
    // INVITE's transaction id.
    ASSERT_EQ(0, us.ctx.call_build_answer(inv->tid, 180, &ringing));
    ASSERT_EQ(0, us.ctx.call_send_answer(inv->tid, 180, std::move(ringing)));
    orvik::sip::MessagePtr ok;
    ASSERT_EQ(0, us.ctx.call_build_answer(inv->tid, 200, &ok));
    set_sdp(ok.get());
    ASSERT_EQ(0, us.ctx.call_send_answer(inv->tid, 200, std::move(ok)));
    ASSERT_TRUE(expect_event(us, call_ack, {}));
    // Since we answered, the terminate on an established dialog ends the call from our side, and
    // the call is then released.
    ASSERT_EQ(0, us.ctx.call_terminate(inv->cid, inv->did));
    ASSERT_TRUE(expect_event(us, call_released, {}));
    expect_sipp_passed();
}

// Debian's SIPp is built without TLS; TLS is tested against openssl and our own contexts.
INSTANTIATE_TEST_SUITE_P(All, SippOverTransport, ::testing::Values(&udp, &tcp),
                         [](const auto& info) { return std::string(info.param->name); });

// Ending the call with dialog id 0 after only a 180 cancels the pending INVITE instead of ending a
// dialog.
TEST_F(SippTest, CancelWhileRinging) {
    open(udp);
    start_sipp("uas_cancel.xml", false);
    int cid = call_sipp();
    ASSERT_GT(cid, 0);
    ASSERT_TRUE(expect_event(us, call_ringing, {}));
    ASSERT_EQ(0, us.ctx.call_terminate(cid, 0));
    auto released = expect_event(us, call_released, {});
    ASSERT_TRUE(released);
    EXPECT_EQ(cid, released->cid);
    expect_sipp_passed();
}

TEST_F(SippTest, InviteChallengedBy407IsRetriedAsTheSameCall) {
    open(udp);
    start_sipp("uas_proxy_auth.xml", false);
    ASSERT_EQ(0, us.ctx.add_authentication_info("1011111", "1011111", "secret", nullptr, nullptr));
    int cid = call_sipp();
    ASSERT_GT(cid, 0);
    // The 407 reaches the application as call_requestfailure. The stack then resends the INVITE
    // with credentials under the same cid, so the answer must carry the cid returned by call_sipp.
    auto challenged = expect_event(us, call_requestfailure, {});
    ASSERT_TRUE(challenged);
    EXPECT_EQ(407, challenged->response->status_code);
    EXPECT_EQ(cid, challenged->cid);
    auto answered = expect_event(us, call_answered, {});
    ASSERT_TRUE(answered);
    EXPECT_EQ(cid, answered->cid);
    ASSERT_EQ(0, us.ctx.call_send_ack(answered->did, nullptr));
    ASSERT_TRUE(expect_event(us, call_closed, {}));
    expect_sipp_passed();
}

TEST_F(SippTest, MessageAndOptionsToThePeer) {
    open(udp);
    // "-m 2" lets SIPp's scenario run twice, once for the MESSAGE and once for the OPTIONS.
    start_sipp("uas_message_options.xml", false, {"-m", "2"});
    std::string to = sipp_uri(), from = our_uri();
    orvik::sip::MessagePtr m;
    ASSERT_EQ(0, us.ctx.message_build_request(&m, "MESSAGE", to.c_str(), from.c_str(), to.c_str()));
    const char* body = "<params><app>talk</app></params>";
    osip_message_set_content_type(m.get(), "text/plain");
    osip_message_set_body(m.get(), body, strlen(body));
    int tid = us.ctx.message_send_request(std::move(m));
    ASSERT_GT(tid, 0);
    auto answered = expect_event(us, message_answered, {});
    ASSERT_TRUE(answered);
    EXPECT_EQ(tid, answered->tid);
    // The scenario's 200 to the MESSAGE carries an XML body with a resultCode element, and CSeq
    // tells this answer apart from the OPTIONS answer that follows.
    EXPECT_NE(std::string::npos, body_of(answered->response.get()).find("<resultCode>200</resultCode>"));
    EXPECT_STREQ("MESSAGE", answered->response->cseq->method);

    orvik::sip::MessagePtr o;
    ASSERT_EQ(0, us.ctx.options_build_request(&o, to.c_str(), from.c_str(), nullptr));
    // Both requests report their answers as message_answered, so the second one is told apart by
    // its CSeq method.
    ASSERT_GT(us.ctx.options_send_request(std::move(o)), 0);
    auto options = expect_event(us, message_answered, {});
    ASSERT_TRUE(options);
    EXPECT_STREQ("OPTIONS", options->response->cseq->method);
    expect_sipp_passed();
}

TEST_F(SippTest, RequestsFromThePeer) {
    open(udp);
    start_sipp("uac_requests.xml", true);
    auto msg = expect_event(us, message_new, {});
    ASSERT_TRUE(msg);
    EXPECT_STREQ("MESSAGE", msg->request->sip_method);
    EXPECT_NE(std::string::npos, body_of(msg->request.get()).find("<event>unlock</event>"));
    orvik::sip::MessagePtr ans;
    ASSERT_EQ(0, us.ctx.message_build_answer(msg->tid, 200, &ans));
    const char* reply = "<params><resultCode>200</resultCode></params>";
    osip_message_set_content_type(ans.get(), "text/xml");
    osip_message_set_body(ans.get(), reply, strlen(reply));
    ASSERT_EQ(0, us.ctx.message_send_answer(msg->tid, 200, std::move(ans)));
    auto options = expect_event(us, message_new, {});
    ASSERT_TRUE(options);
    EXPECT_STREQ("OPTIONS", options->request->sip_method);
    // A null answer lets the context build a plain 200 for the OPTIONS.
    ASSERT_EQ(0, us.ctx.message_send_answer(options->tid, 200, nullptr));
    expect_sipp_passed();
    // REGISTER and SUBSCRIBE were answered below the application.
    for (auto& e : us.events) ADD_FAILURE() << "unexpected " << event_type_name(e->type);
}

TEST_F(SippTest, InfoAndReinviteInsideADialog) {
    open(udp);
    start_sipp("uac_info_reinvite.xml", true);
    auto inv = expect_event(us, call_invite, {});
    ASSERT_TRUE(inv);
    orvik::sip::MessagePtr ok;
    ASSERT_EQ(0, us.ctx.call_build_answer(inv->tid, 200, &ok));
    set_sdp(ok.get());
    ASSERT_EQ(0, us.ctx.call_send_answer(inv->tid, 200, std::move(ok)));
    ASSERT_TRUE(expect_event(us, call_ack, {}));

    // The INFO arrives inside the dialog as call_message_new and must carry the INVITE's dialog
    // id.
    auto info = expect_event(us, call_message_new, {});
    ASSERT_TRUE(info);
    EXPECT_STREQ("INFO", info->request->sip_method);
    EXPECT_EQ(inv->did, info->did);
    EXPECT_NE(std::string::npos, body_of(info->request.get()).find("Signal=5"));
    orvik::sip::MessagePtr info_ok;
    ASSERT_EQ(0, us.ctx.call_build_answer(info->tid, 200, &info_ok));
    ASSERT_EQ(0, us.ctx.call_send_answer(info->tid, 200, std::move(info_ok)));

    auto reinvite = expect_event(us, call_reinvite, {});
    ASSERT_TRUE(reinvite);
    EXPECT_EQ(inv->cid, reinvite->cid);
    EXPECT_EQ(inv->did, reinvite->did);
    sdp_message_t* sdp = SipContext::get_sdp_info(reinvite->request.get()).release();
    ASSERT_NE(nullptr, sdp);
    // The re-INVITE's first stream must list payload 8 first, so the peer's changed offer is seen.
    EXPECT_STREQ("8", sdp_message_m_payload_get(sdp, 0, 0));
    sdp_message_free(sdp);
    orvik::sip::MessagePtr re_ok;
    ASSERT_EQ(0, us.ctx.call_build_answer(reinvite->tid, 200, &re_ok));
    set_sdp(re_ok.get());
    ASSERT_EQ(0, us.ctx.call_send_answer(reinvite->tid, 200, std::move(re_ok)));
    ASSERT_TRUE(expect_event(us, call_ack, {}));
    // The scenario ends the call with a BYE after the second ACK, which must close the same call.
    auto closed = expect_event(us, call_closed, {});
    ASSERT_TRUE(closed);
    EXPECT_EQ(inv->cid, closed->cid);
    expect_sipp_passed();
}

}  // namespace
