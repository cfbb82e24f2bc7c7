// Two of our contexts talking to each other on loopback: the call, message and registration
// paths end to end, and the receive path's handling of bad input.
#include "tests/sipstack/RawPeer.h"
#include "tests/sipstack/SipPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

using namespace orvik::sip;
using orvik::sip::test::RawPeer;
using orvik::sip::test::SipPeer;
using orvik::sip::test::expect_event;
using orvik::sip::test::to_tag;

namespace {

// Each test gets two fresh contexts on UDP loopback. The URIs can only be built after listen,
// because that is when the ports are known.
class SipLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a port, which ctx.port() then reports.
        ASSERT_EQ(0, a.ctx.listen(SipProtocol::udp, "127.0.0.1", 0));
        ASSERT_EQ(0, b.ctx.listen(SipProtocol::udp, "127.0.0.1", 0));
        b_uri = "sip:bob@127.0.0.1:" + std::to_string(b.ctx.port());
        a_uri = "sip:alice@127.0.0.1:" + std::to_string(a.ctx.port());
    }
    // Returns the caller's call id, which is positive on success, or a negative value if building
    // or sending fails.
    int place_call() {
        orvik::sip::MessagePtr inv;
        if (a.ctx.call_build_initial_invite(&inv, b_uri.c_str(), a_uri.c_str(), nullptr, nullptr) < 0)
            return -1;
        return a.ctx.call_send_initial_invite(std::move(inv));
    }
    SipPeer a, b;
    std::string a_uri, b_uri;
};

TEST_F(SipLoopback, CallAnsweredAcknowledgedAndEndedByCaller) {
    int cid = place_call();
    ASSERT_GT(cid, 0);
    auto inv = expect_event(b, call_invite, {&a});
    ASSERT_TRUE(inv);
    EXPECT_GT(inv->tid, 0);
    EXPECT_GT(inv->did, 0);
    // The caller sees proceeding before b's application has sent anything, so that provisional
    // answer comes from b's layer.
    ASSERT_TRUE(expect_event(a, call_proceeding, {&b}));

    // With no message given, the layer builds the 180 itself.
    ASSERT_EQ(0, b.ctx.call_send_answer(inv->tid, 180, nullptr));
    auto ringing = expect_event(a, call_ringing, {&b});
    ASSERT_TRUE(ringing);
    EXPECT_EQ(cid, ringing->cid);
    orvik::sip::MessagePtr ok;
    // Building before sending lets the application edit the 200 before it goes out.
    ASSERT_EQ(0, b.ctx.call_build_answer(inv->tid, 200, &ok));
    ASSERT_EQ(0, b.ctx.call_send_answer(inv->tid, 200, std::move(ok)));
    auto answered = expect_event(a, call_answered, {&b});
    ASSERT_TRUE(answered);
    // 180 and 200 belong to one dialog: same To-tag, same dialog id.
    EXPECT_EQ(ringing->did, answered->did);
    EXPECT_EQ(to_tag(ringing->response.get()), to_tag(answered->response.get()));
    EXPECT_FALSE(to_tag(answered->response.get()).empty());

    // After a 200, the ACK is sent by the application, unlike the 486 case below.
    ASSERT_EQ(0, a.ctx.call_send_ack(answered->did, nullptr));
    ASSERT_TRUE(expect_event(b, call_ack, {&a}));
    ASSERT_EQ(0, a.ctx.call_terminate(cid, answered->did));
    auto closed = expect_event(b, call_closed, {&a});
    ASSERT_TRUE(closed);
    EXPECT_EQ(inv->cid, closed->cid);
    ASSERT_TRUE(expect_event(a, call_released, {&b}));
    ASSERT_TRUE(expect_event(b, call_released, {&a}));
    // Both call tables are empty once the released events have come.
    EXPECT_EQ(0u, a.ctx.call_count());
    EXPECT_EQ(0u, b.ctx.call_count());
    // Ending it again is harmless.
    EXPECT_EQ(-1, a.ctx.call_terminate(cid, answered->did));
}

TEST_F(SipLoopback, RequestInsideTheDialogAndItsAnswer) {
    int cid = place_call();
    auto inv = expect_event(b, call_invite, {&a});
    ASSERT_TRUE(inv);
    ASSERT_EQ(0, b.ctx.call_send_answer(inv->tid, 200, nullptr));
    auto answered = expect_event(a, call_answered, {&b});
    ASSERT_TRUE(answered);
    ASSERT_EQ(0, a.ctx.call_send_ack(answered->did, nullptr));
    orvik::sip::MessagePtr info;
    ASSERT_EQ(0, a.ctx.call_build_request(answered->did, "INFO", &info));
    osip_message_set_content_type(info.get(), "application/dtmf-relay");
    osip_message_set_body(info.get(), "Signal=1\r\n", 10);
    ASSERT_GT(a.ctx.call_send_request(answered->did, std::move(info)), 0);
    auto in = expect_event(b, call_message_new, {&a});
    ASSERT_TRUE(in);
    EXPECT_EQ(inv->did, in->did);
    EXPECT_EQ(inv->cid, in->cid);
    EXPECT_EQ(21u, strtoul(in->request->cseq->number, nullptr, 10));
    ASSERT_EQ(0, b.ctx.call_send_answer(in->tid, 200, nullptr));
    auto done = expect_event(a, call_message_answered, {&b});
    ASSERT_TRUE(done);
    EXPECT_EQ(cid, done->cid);
    EXPECT_EQ(answered->did, done->did);
    // The callee ends it; the caller is told and both forget the call.
    ASSERT_EQ(0, b.ctx.call_terminate(inv->cid, inv->did));
    ASSERT_TRUE(expect_event(a, call_closed, {&b}));
    ASSERT_TRUE(expect_event(b, call_released, {&a}));
}

// For a final failure response, the caller's transaction sends the ACK; the test never calls
// call_send_ack.
TEST_F(SipLoopback, RejectedCallIsAcknowledgedByTheTransaction) {
    int cid = place_call();
    ASSERT_GT(cid, 0);
    auto inv = expect_event(b, call_invite, {&a});
    ASSERT_TRUE(inv);
    ASSERT_EQ(0, b.ctx.call_send_answer(inv->tid, 486, nullptr));
    auto failure = expect_event(a, call_requestfailure, {&b});
    ASSERT_TRUE(failure);
    EXPECT_EQ(486, failure->response->status_code);
    EXPECT_EQ(cid, failure->cid);
    ASSERT_TRUE(expect_event(a, call_released, {&b}));
    ASSERT_TRUE(expect_event(b, call_released, {&a}));
    // The ACK stopped the 486 retransmissions: nothing else reaches the caller.
    a.events.clear();
    // These 20 rounds of about 10 ms give any retransmitted 486 about 200 ms to arrive.
    for (int i = 0; i < 20; ++i) {
        a.pump(10);
        b.pump(0);
    }
    for (auto& e : a.events) ADD_FAILURE() << "unexpected " << event_type_name(e->type);
}

TEST_F(SipLoopback, CancelledWhileRingingAnswers487) {
    int cid = place_call();
    auto inv = expect_event(b, call_invite, {&a});
    ASSERT_TRUE(inv);
    ASSERT_EQ(0, b.ctx.call_send_answer(inv->tid, 180, nullptr));
    ASSERT_TRUE(expect_event(a, call_ringing, {&b}));
    // With dialog id 0, the caller ends the unanswered call, and b sees it as cancelled.
    ASSERT_EQ(0, a.ctx.call_terminate(cid, 0));
    auto cancelled = expect_event(b, call_cancelled, {&a});
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(inv->cid, cancelled->cid);
    ASSERT_TRUE(expect_event(a, call_released, {&b}));
    // The caller asked for the end itself, so no failure event is reported for the 487.
    for (auto& e : a.events) EXPECT_NE(call_requestfailure, e->type);
    // A late answer to the cancelled INVITE has no transaction left.
    EXPECT_EQ(-1, b.ctx.call_send_answer(inv->tid, 200, nullptr));
}

TEST_F(SipLoopback, UnansweredIncomingCallIsDeclinedWith603) {
    int cid = place_call();
    auto inv = expect_event(b, call_invite, {&a});
    ASSERT_TRUE(inv);
    // When the callee ends an incoming call it never answered, the caller gets 603, which is
    // reported as a global failure because it is a 6xx.
    ASSERT_EQ(0, b.ctx.call_terminate(inv->cid, inv->did));
    auto failure = expect_event(a, call_globalfailure, {&b});
    ASSERT_TRUE(failure);
    EXPECT_EQ(603, failure->response->status_code);
    EXPECT_EQ(cid, failure->cid);
}

TEST_F(SipLoopback, MessageAndOptionsBothWays) {
    orvik::sip::MessagePtr m;
    ASSERT_EQ(0, a.ctx.message_build_request(&m, "MESSAGE", b_uri.c_str(), a_uri.c_str(), b_uri.c_str()));
    osip_message_set_content_type(m.get(), "text/plain");
    osip_message_set_body(m.get(), "hello", 5);
    int tid = a.ctx.message_send_request(std::move(m));
    ASSERT_GT(tid, 0);
    auto in = expect_event(b, message_new, {&a});
    ASSERT_TRUE(in);
    EXPECT_STREQ("MESSAGE", in->request->sip_method);
    EXPECT_EQ("hello", orvik::sip::test::body_of(in->request.get()));
    orvik::sip::MessagePtr ans;
    ASSERT_EQ(0, b.ctx.message_build_answer(in->tid, 200, &ans));
    osip_message_set_content_type(ans.get(), "text/xml");
    osip_message_set_body(ans.get(), "<params/>", 9);
    // The answer carries its own body and type, which reach the sender unchanged.
    ASSERT_EQ(0, b.ctx.message_send_answer(in->tid, 200, std::move(ans)));
    auto answered = expect_event(a, message_answered, {&b});
    ASSERT_TRUE(answered);
    EXPECT_EQ(tid, answered->tid);
    EXPECT_EQ("<params/>", orvik::sip::test::body_of(answered->response.get()));

    orvik::sip::MessagePtr o;
    ASSERT_EQ(0, b.ctx.options_build_request(&o, a_uri.c_str(), b_uri.c_str(), nullptr));
    ASSERT_GT(b.ctx.options_send_request(std::move(o)), 0);
    // An OPTIONS arrives as the same event type as a MESSAGE.
    auto opt = expect_event(a, message_new, {&b});
    ASSERT_TRUE(opt);
    ASSERT_EQ(0, a.ctx.message_send_answer(opt->tid, 404, nullptr));
    // A 4xx answer is reported to the sender as a request failure.
    auto failed = expect_event(b, message_requestfailure, {&a});
    ASSERT_TRUE(failed);
    EXPECT_EQ(404, failed->response->status_code);
}

// What the application checks a sender by is where the request came from, whatever its Via
// claims; events of the unit's own requests carry none.
TEST_F(SipLoopback, ReceivedRequestCarriesItsSource) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(4242);
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    std::string text = "MESSAGE sip:b@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 10.9.9.9:5070;branch=z9hG4bKsrc1\r\n"
                       "From: <sip:x@10.9.9.9>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: src1\r\n"
                       "CSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
    // inject hands the text to the context as if it had come from `from`, without using a socket.
    b.ctx.inject(text.data(), text.size(), from);
    auto in = expect_event(b, message_new, {});
    ASSERT_TRUE(in);
    EXPECT_EQ(AF_INET, in->source.sin_family);
    EXPECT_EQ(from.sin_addr.s_addr, in->source.sin_addr.s_addr);
    EXPECT_EQ(htons(4242), in->source.sin_port);

    orvik::sip::MessagePtr m;
    ASSERT_EQ(0, a.ctx.message_build_request(&m, "MESSAGE", b_uri.c_str(), a_uri.c_str(), b_uri.c_str()));
    ASSERT_GT(a.ctx.message_send_request(std::move(m)), 0);
    auto mine = expect_event(b, message_new, {&a});
    ASSERT_TRUE(mine);
    // The source port of a real request is the sending context's listening port.
    EXPECT_EQ(htons(static_cast<uint16_t>(a.ctx.port())), mine->source.sin_port);
    ASSERT_EQ(0, b.ctx.message_send_answer(mine->tid, 200, nullptr));
    auto answered = expect_event(a, message_answered, {&b});
    ASSERT_TRUE(answered);
    // Events for responses to requests the unit sent itself carry a zeroed source.
    EXPECT_EQ(0, answered->source.sin_family);
}

TEST_F(SipLoopback, RegisterAndSubscribeAreAnsweredByTheLayer) {
    orvik::sip::MessagePtr reg;
    std::string registrar = "sip:127.0.0.1:" + std::to_string(b.ctx.port());
    // b runs no registrar, so its layer answers REGISTER with 405 and b's application gets no
    // event.
    int rid = a.ctx.register_build_initial_register(a_uri.c_str(), registrar.c_str(), nullptr, 3600, &reg);
    ASSERT_GT(rid, 0);
    ASSERT_EQ(0, a.ctx.register_send_register(rid, std::move(reg)));
    auto failure = expect_event(a, registration_failure, {&b});
    ASSERT_TRUE(failure);
    EXPECT_EQ(405, failure->response->status_code);
    EXPECT_EQ(rid, failure->rid);

    orvik::sip::MessagePtr sub;
    // The layer refuses SUBSCRIBE with 489, and b's application never sees it.
    ASSERT_EQ(0, a.ctx.message_build_request(&sub, "SUBSCRIBE", b_uri.c_str(), a_uri.c_str(), nullptr));
    osip_message_set_header(sub.get(), "Event", "presence");
    ASSERT_GT(a.ctx.message_send_request(std::move(sub)), 0);
    auto refused = expect_event(a, message_requestfailure, {&b});
    ASSERT_TRUE(refused);
    EXPECT_EQ(489, refused->response->status_code);
    for (auto& e : b.events) EXPECT_NE(message_new, e->type);
}

TEST_F(SipLoopback, RemovedRegistrationDropsLaterResponses) {
    orvik::sip::MessagePtr reg;
    std::string registrar = "sip:127.0.0.1:" + std::to_string(b.ctx.port());
    int rid = a.ctx.register_build_initial_register(a_uri.c_str(), registrar.c_str(), nullptr, 60, &reg);
    ASSERT_EQ(0, a.ctx.register_send_register(rid, std::move(reg)));
    // Once the registration is removed, the 405 that still arrives within 500 ms produces no
    // event, and the id is no longer known.
    ASSERT_EQ(0, a.ctx.register_remove(rid));
    EXPECT_FALSE(expect_event(a, registration_failure, {&b}, 500));
    EXPECT_EQ(-1, a.ctx.register_send_register(rid, nullptr));
}

TEST_F(SipLoopback, InviteToUnresolvableTargetFails) {
    orvik::sip::MessagePtr inv;
    // A target that is not a URI fails at build time. A host under the reserved .invalid domain
    // builds fine, because lookup happens only when the request is sent.
    EXPECT_EQ(-1, a.ctx.call_build_initial_invite(&inv, "not a uri", a_uri.c_str(), nullptr, nullptr));
    ASSERT_EQ(0, a.ctx.call_build_initial_invite(&inv, "sip:x@host.invalid", a_uri.c_str(), nullptr, nullptr));
    // The name is looked up away from the context: the call fails when the answer comes.
    ASSERT_GT(a.ctx.call_send_initial_invite(std::move(inv)), 0);
    ASSERT_TRUE(expect_event(a, call_noanswer, {}, 20000));
    // Up to 100 pumps of 5 ms give the failed call time to be released.
    for (int i = 0; i < 100 && a.ctx.call_count(); ++i) a.pump(5);
    EXPECT_EQ(0u, a.ctx.call_count());
}

TEST_F(SipLoopback, DestinationFollowsTheMessageAsEdited) {
    // Built towards a dead port, then routed by a loose Route to the live peer.
    orvik::sip::MessagePtr m;
    // Nothing listens on port 9. The loose Route sends the request to b, while the Request-URI
    // still names port 9, as the final check shows.
    ASSERT_EQ(0, a.ctx.message_build_request(&m, "MESSAGE", "sip:bob@127.0.0.1:9", a_uri.c_str(), nullptr));
    std::string route = "<sip:127.0.0.1:" + std::to_string(b.ctx.port()) + ";lr>";
    osip_message_set_route(m.get(), route.c_str());
    ASSERT_GT(a.ctx.message_send_request(std::move(m)), 0);
    auto in = expect_event(b, message_new, {&a});
    ASSERT_TRUE(in);
    EXPECT_EQ("9", std::string(in->request->req_uri->port));
}

TEST_F(SipLoopback, MalformedInputIsCountedAndDropped) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(5999);
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    // Each entry is broken in a different way. Each one must raise the drop count by exactly one
    // and create no event or transaction.
    const char* bad[] = {
        "garbage",
        "INVITE sip:x@y SIP/2.0\r\n\r\n",                         // no headers at all
        "SIP/2.0 200 OK\r\nCall-ID: a\r\nCSeq: 1 INVITE\r\n\r\n",  // no Via, From, To
        "OPTIONS sip:x@y SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bKa\r\nFrom: <sip:a@b>;tag=1\r\n"
        "To: <sip:x@y>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n\r\n",    // CSeq method differs
        "SIP/2.0 999 Huh\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bKa\r\nFrom: <sip:a@b>;tag=1\r\n"
        "To: <sip:x@y>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n",   // status out of range
    };
    unsigned long before = b.ctx.dropped();
    for (const char* text : bad) b.ctx.inject(text, strlen(text), from);
    // sizeof bad / sizeof bad[0] is the number of entries, which is 5 here.
    EXPECT_EQ(before + sizeof bad / sizeof bad[0], b.ctx.dropped());
    b.pump(10);
    EXPECT_TRUE(b.events.empty());
    EXPECT_EQ(0u, b.ctx.transaction_count());
}

TEST_F(SipLoopback, AFloodOfNewRequestsIsCapped) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(9);
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    // Each request has its own branch, tag and Call-ID, so each one would start a new transaction.
    // With a cap of 4096, at least 904 of the 5000 must be dropped.
    for (int i = 0; i < 5000; ++i) {
        std::string n = std::to_string(i);
        std::string text = "OPTIONS sip:b@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKfl" + n +
                           "\r\nFrom: <sip:x@127.0.0.1>;tag=" + n + "\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: fl" + n +
                           "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
        b.ctx.inject(text.data(), text.size(), from);
    }
    EXPECT_LE(b.ctx.transaction_count(), 4096u);
    EXPECT_GE(b.ctx.dropped(), 5000u - 4096u);
}

TEST_F(SipLoopback, NewRequestsBeyondTheBacklogGet503AtOnce) {
    RawPeer raw;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(static_cast<uint16_t>(raw.port()));
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    // With a backlog of 5 and 8 INVITEs while b is not pumped, 5 wait as events and 3 should be
    // refused.
    b.ctx.set_max_backlog(5);
    auto invite = [&](int i) {
        std::string n = std::to_string(i);
        std::string text = "INVITE sip:b@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(raw.port()) +
                           ";branch=z9hG4bKbl" + n + "\r\nFrom: <sip:x@127.0.0.1>;tag=" + n +
                           "\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: bl" + n + "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
        b.ctx.inject(text.data(), text.size(), from);
    };
    // Nobody takes the events meanwhile: the sixth and later wait behind five.
    for (int i = 0; i < 8; ++i) invite(i);
    // An idle peer only gives wait_for something to pump. b is not pumped, so the 503s must
    // already have been sent during inject.
    SipPeer idle;
    for (int i = 0; i < 3; ++i) {
        std::string refused = raw.wait_for(idle, "SIP/2.0 503");
        ASSERT_FALSE(refused.empty()) << i;
        EXPECT_EQ("5", orvik::sip::test::header_line(refused, "Retry-After"));
    }
    b.pump(10);
    size_t calls = 0;
    // Adding the bool counts the call_invite events.
    for (auto& e : b.events) calls += e->type == call_invite;
    EXPECT_EQ(5u, calls);
    // Served: the next one is taken again.
    invite(8);
    EXPECT_TRUE(expect_event(b, call_invite, {}));
}

// SDP reading is a static call that needs no context, only the library initialised first.
TEST(SipContextSdp, ReadsTheSdpBodyOnly) {
    SipContext::init_library();
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    std::string sdp_text = "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\n";
    std::string text =
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bKa\r\nFrom: <sip:a@b>;tag=1\r\n"
        "To: <sip:x@y>;tag=2\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n"
        "Content-Length: " + std::to_string(sdp_text.size()) + "\r\n\r\n" + sdp_text;
    ASSERT_EQ(0, osip_message_parse(m, text.c_str(), text.size()));
    // release hands the parsed SDP to the test, which frees it below.
    sdp_message_t* sdp = SipContext::get_sdp_info(m).release();
    ASSERT_NE(nullptr, sdp);
    // Position -1 selects the session-level c= line rather than one belonging to a media section.
    EXPECT_STREQ("1.2.3.4", sdp_message_c_addr_get(sdp, -1, 0));
    sdp_message_free(sdp);
    // Only the content type is changed and the body stays the same SDP. No result then shows the
    // choice depends on Content-Type, not on what the body looks like.
    osip_content_type_free(m->content_type);
    m->content_type = nullptr;
    osip_message_set_content_type(m, "text/plain");
    EXPECT_EQ(nullptr, SipContext::get_sdp_info(m).get());
    osip_message_free(m);
}

}  // namespace
