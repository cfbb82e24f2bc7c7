// Transaction and dialog rules checked on the wire against a hand-driven peer: forks,
// CANCEL timing, 2xx retransmission and ACK, retransmitted requests, the retransmission
// schedules to their time-outs, unknown dialogs.
#include "tests/sipstack/RawPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

using namespace orvik::sip;
using namespace orvik::sip::test;

namespace {

// An INVITE from a hand-driven peer at `their_port` to our context at `our_port`.
std::string invite_text(int their_port, int our_port, const char* transport, const std::string& branch) {
    std::string p = std::to_string(their_port), u = std::to_string(our_port);
    std::string param = strcmp(transport, "UDP") == 0 ? "" : ";transport=tcp";
    return "INVITE sip:1011111@127.0.0.1:" + u + " SIP/2.0\r\n"
           "Via: SIP/2.0/" + transport + " 127.0.0.1:" + p + ";branch=" + branch + ";rport\r\n"
           "From: <sip:raw@127.0.0.1:" + p + ">;tag=rawtag\r\n"
           "To: <sip:1011111@127.0.0.1:" + u + ">\r\n"
           "Call-ID: rawcall-" + branch + "@127.0.0.1\r\n"
           "CSeq: 1 INVITE\r\nContact: <sip:raw@127.0.0.1:" + p + param + ">\r\n"
           "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

class SipTransactions : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, us.ctx.listen(SipProtocol::udp, "127.0.0.1", 0)); }
    int call_raw() {
        orvik::sip::MessagePtr inv;
        std::string to = raw.uri(), from = our_uri();
        if (us.ctx.call_build_initial_invite(&inv, to.c_str(), from.c_str(), nullptr, nullptr) < 0) return -1;
        return us.ctx.call_send_initial_invite(std::move(inv));
    }
    std::string our_uri() const { return "sip:1011111@127.0.0.1:" + std::to_string(us.ctx.port()); }
    std::string raw_invite(const std::string& branch) const {
        return invite_text(raw.port(), us.ctx.port(), "UDP", branch);
    }
    SipPeer us;
    RawPeer raw;
};

TEST_F(SipTransactions, ProxyForksGetOneDialogEachAndARepeated2xxIsAckedAgain) {
    int cid = call_raw();
    ASSERT_GT(cid, 0);
    std::string inv = raw.wait_for(us, "INVITE");
    ASSERT_FALSE(inv.empty());
    raw.send_to(us.ctx.port(), response_to(inv, 180, "Ringing", "forkA"));
    raw.send_to(us.ctx.port(), response_to(inv, 180, "Ringing", "forkB"));
    auto ring_a = expect_event(us, call_ringing, {});
    auto ring_b = expect_event(us, call_ringing, {});
    ASSERT_TRUE(ring_a && ring_b);
    EXPECT_NE(ring_a->did, ring_b->did);
    EXPECT_EQ(cid, ring_b->cid);

    raw.send_to(us.ctx.port(), response_to(inv, 200, "OK", "forkA", raw.uri("a")));
    auto ok_a = expect_event(us, call_answered, {});
    ASSERT_TRUE(ok_a);
    EXPECT_EQ(ring_a->did, ok_a->did);
    ASSERT_EQ(0, us.ctx.call_send_ack(ok_a->did, nullptr));
    std::string ack = raw.wait_for(us, "ACK sip:a@");
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ("20 ACK", header_line(ack, "CSeq"));

    raw.send_to(us.ctx.port(), response_to(inv, 200, "OK", "forkB", raw.uri("b")));
    auto ok_b = expect_event(us, call_answered, {});
    ASSERT_TRUE(ok_b);
    EXPECT_EQ(ring_b->did, ok_b->did);

    // The first fork's 200 again: its ACK was lost, so the layer sends it once more by itself.
    raw.send_to(us.ctx.port(), response_to(inv, 200, "OK", "forkA", raw.uri("a")));
    EXPECT_FALSE(raw.wait_for(us, "ACK sip:a@").empty());
    EXPECT_FALSE(expect_event(us, call_answered, {}, 200));
}

TEST_F(SipTransactions, ParallelCallsHaveTheirOwnCallIds) {
    int first = call_raw();
    int second = call_raw();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);
    std::string a = raw.wait_for(us, "INVITE");
    std::string b;
    do {
        b = raw.wait_for(us, "INVITE");
    } while (!b.empty() && header_line(b, "Call-ID") == header_line(a, "Call-ID"));
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(2u, us.ctx.call_count());
}

TEST_F(SipTransactions, CancelBeforeAnyProvisionalWaitsForOne) {
    int cid = call_raw();
    std::string inv = raw.wait_for(us, "INVITE");
    ASSERT_FALSE(inv.empty());
    ASSERT_EQ(0, us.ctx.call_terminate(cid, 0));
    EXPECT_EQ(0, raw.count_for(us, "CANCEL", 700));
    raw.send_to(us.ctx.port(), response_to(inv, 180, "Ringing", "t1"));
    std::string cancel = raw.wait_for(us, "CANCEL");
    ASSERT_FALSE(cancel.empty());
    EXPECT_EQ(header_line(inv, "Via"), header_line(cancel, "Via"));  // same branch as the INVITE
    EXPECT_EQ("20 CANCEL", header_line(cancel, "CSeq"));
    raw.send_to(us.ctx.port(), response_to(cancel, 200, "OK", "t1"));
    raw.send_to(us.ctx.port(), response_to(inv, 487, "Request Terminated", "t1"));
    std::string ack = raw.wait_for(us, "ACK");
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(header_line(inv, "Via"), header_line(ack, "Via"));  // the transaction's own ACK
    ASSERT_TRUE(expect_event(us, call_released, {}));
    for (auto& e : us.events) EXPECT_NE(call_requestfailure, e->type);
}

TEST_F(SipTransactions, AnswerAfterCancelIsAckedThenEndedWithBye) {
    int cid = call_raw();
    std::string inv = raw.wait_for(us, "INVITE");
    raw.send_to(us.ctx.port(), response_to(inv, 180, "Ringing", "t2"));
    ASSERT_TRUE(expect_event(us, call_ringing, {}));
    ASSERT_EQ(0, us.ctx.call_terminate(cid, 0));
    std::string cancel = raw.wait_for(us, "CANCEL");
    ASSERT_FALSE(cancel.empty());
    raw.send_to(us.ctx.port(), response_to(cancel, 200, "OK", "t2"));
    raw.send_to(us.ctx.port(), response_to(inv, 200, "OK", "t2", raw.uri("late")));
    std::string ack = raw.wait_for(us, "ACK sip:late@");
    ASSERT_FALSE(ack.empty());
    std::string bye = raw.wait_for(us, "BYE sip:late@");
    ASSERT_FALSE(bye.empty());
    EXPECT_NE(std::string::npos, header_line(bye, "To").find("tag=t2"));
    raw.send_to(us.ctx.port(), response_to(bye, 200, "OK", ""));
    ASSERT_TRUE(expect_event(us, call_released, {}));
    for (auto& e : us.events) EXPECT_NE(call_answered, e->type);
}

TEST_F(SipTransactions, IncomingInviteRetransmissionsAreAbsorbedAnd2xxResentUntilAck) {
    std::string inv = raw_invite("z9hG4bKrawA");
    raw.send_to(us.ctx.port(), inv);
    ASSERT_FALSE(raw.wait_for(us, "SIP/2.0 100").empty());
    raw.send_to(us.ctx.port(), inv);
    ASSERT_FALSE(raw.wait_for(us, "SIP/2.0 100").empty());
    auto in = expect_event(us, call_invite, {});
    ASSERT_TRUE(in);
    EXPECT_FALSE(expect_event(us, call_invite, {}, 200));  // one event for both copies

    ASSERT_EQ(0, us.ctx.call_send_answer(in->tid, 200, nullptr));
    std::string ok = raw.wait_for(us, "SIP/2.0 200");
    ASSERT_FALSE(ok.empty());
    std::string to = header_line(ok, "To");
    ASSERT_NE(std::string::npos, to.find("tag="));
    // Resent while no ACK comes (T1, then 2*T1 ...).
    EXPECT_GE(raw.count_for(us, "SIP/2.0 200", 1300), 1);
    std::string p = std::to_string(raw.port()), u = std::to_string(us.ctx.port());
    raw.send_to(us.ctx.port(),
                "ACK sip:1011111@127.0.0.1:" + u + " SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bKrawAck\r\n"
                "From: <sip:raw@127.0.0.1:" + p + ">;tag=rawtag\r\nTo: " + to + "\r\n"
                "Call-ID: " + header_line(inv, "Call-ID") + "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(expect_event(us, call_ack, {}));
    EXPECT_EQ(0, raw.count_for(us, "SIP/2.0 200", 1200));
    // A late copy of the INVITE is the same call, not a new one.
    raw.send_to(us.ctx.port(), inv);
    EXPECT_FALSE(expect_event(us, call_invite, {}, 300));
    EXPECT_EQ(1u, us.ctx.call_count());
}

// The transaction timers on the wire: each must run at its time whatever else the context
// holds.
TEST_F(SipTransactions, UnansweredRequestsAreResentAtDoublingIntervals) {
    struct Case {
        const char* method;
        bool invite;
    };
    for (const Case& c : {Case{"MESSAGE", false}, Case{"INVITE", true}}) {
        SCOPED_TRACE(c.method);
        if (c.invite) {
            ASSERT_GT(call_raw(), 0);
        } else {
            orvik::sip::MessagePtr m;
            ASSERT_EQ(0, us.ctx.message_build_request(&m, c.method, raw.uri().c_str(), our_uri().c_str(), nullptr));
            ASSERT_GT(us.ctx.message_send_request(std::move(m)), 0);
        }
        std::string first = raw.wait_for(us, c.method);
        ASSERT_FALSE(first.empty());
        // Resent after T1 and 2*T1 (0.5 s, 1.5 s), the next at 3.5 s (inside the window only
        // when the first copy was read late). Constant intervals would give 5 or more.
        int copies = raw.count_for(us, c.method, 3000);
        EXPECT_GE(copies, 2);
        EXPECT_LE(copies, 3);
        // Answered: the copies stop.
        raw.send_to(us.ctx.port(), response_to(first, c.invite ? 486 : 200, "Done", "t9"));
        raw.count_for(us, c.invite ? "ACK" : c.method, 300);  // the answer lands; a crossing copy is taken
        EXPECT_EQ(0, raw.count_for(us, c.method, 1500));
    }
}

TEST_F(SipTransactions, OurRefusalIsResentUntilAckedAndTheTransactionThenLeaves) {
    std::string inv = raw_invite("z9hG4bKrawR");
    raw.send_to(us.ctx.port(), inv);
    auto in = expect_event(us, call_invite, {});
    ASSERT_TRUE(in);
    ASSERT_EQ(0, us.ctx.call_send_answer(in->tid, 486, nullptr));
    std::string busy = raw.wait_for(us, "SIP/2.0 486");
    ASSERT_FALSE(busy.empty());
    EXPECT_GE(raw.count_for(us, "SIP/2.0 486", 1300), 1);
    std::string p = std::to_string(raw.port()), u = std::to_string(us.ctx.port());
    raw.send_to(us.ctx.port(),
                "ACK sip:1011111@127.0.0.1:" + u + " SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bKrawR\r\n"
                "From: <sip:raw@127.0.0.1:" + p + ">;tag=rawtag\r\nTo: " + header_line(busy, "To") + "\r\n"
                "Call-ID: " + header_line(inv, "Call-ID") + "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    raw.count_for(us, "SIP/2.0 486", 200);  // one may have crossed the ACK
    EXPECT_EQ(0, raw.count_for(us, "SIP/2.0 486", 1200));
    // The ACKed transaction stays T4 (5 s) for copies of the ACK, then leaves the table.
    EXPECT_EQ(1u, us.ctx.transaction_count());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (us.ctx.transaction_count() > 0 && std::chrono::steady_clock::now() < end) us.pump(20);
    EXPECT_EQ(0u, us.ctx.transaction_count());
}

// The retransmission timers over a whole transaction, with the context served every 120 ms
// as the daemon's loop serves each of its contexts: every copy goes at its time on RFC 3261's
// schedule, never before it and never pushed later by the lateness of the copies before it;
// the last goes before the time-out and none after it. A loop stalled for several intervals
// sends one copy when it comes back, not the ones it missed, and keeps to the schedule.
enum class TxRow { invite_client, message_client, ok_server, refusal_server };

struct RetransmitCase {
    const char* what;
    TxRow kind;
    SipProtocol protocol;
    std::vector<int> copies_ms;  // when each copy is due, from the first
    int give_up_ms;              // timers B, F, H, and the 2xx's 64*T1 (a BYE then)
    int stall_from_ms = 0, stall_to_ms = 0;  // the loop serves nothing meanwhile
};

const std::vector<int> timer_e_schedule = {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};

const RetransmitCase retransmit_cases[] = {
    {"INVITE, no answer, UDP (timer A until B)", TxRow::invite_client, SipProtocol::udp,
     {0, 500, 1500, 3500, 7500, 15500, 31500}, 32000},
    {"MESSAGE, no answer, UDP (timer E until F)", TxRow::message_client, SipProtocol::udp, timer_e_schedule, 32000},
    {"MESSAGE, no answer, TCP (not resent, F)", TxRow::message_client, SipProtocol::tcp, {0}, 32000},
    {"2xx, no ACK, UDP", TxRow::ok_server, SipProtocol::udp, timer_e_schedule, 32000},
    {"2xx, no ACK, TCP", TxRow::ok_server, SipProtocol::tcp, timer_e_schedule, 32000},
    {"486, no ACK, UDP (timer G until H)", TxRow::refusal_server, SipProtocol::udp, timer_e_schedule, 32000},
    {"486, no ACK, TCP (not resent, H)", TxRow::refusal_server, SipProtocol::tcp, {0}, 32000},
    {"2xx, no ACK, UDP, loop stalled from 2 s to 9 s", TxRow::ok_server, SipProtocol::udp,
     {0, 500, 1500, 9000, 11500, 15500, 19500, 23500, 27500, 31500}, 32000, 2000, 9000},
};

constexpr int loop_period_ms = 120;
// What a loaded machine may add between the pass of the loop that sends a copy and the copy
// being read; less than T1, so that copies cannot be taken for one another.
constexpr int late_ms = 250;

struct RetransmitRun {
    std::string error;
    SipClock lo = 0, hi = 0;        // just before the first copy was sent, and when it came
    std::vector<SipClock> copies;   // when each came, the first included
    SipClock gave_up = 0;
    std::vector<std::pair<SipClock, SipClock>> passes;  // when each pass of the loop began and ended

    // When the first pass that began at or after `t` began.
    SipClock pass_from(SipClock t) const {
        for (const auto& p : passes)
            if (p.first >= t) return p.first;
        return std::numeric_limits<SipClock>::max();
    }
    // Whether a pass began at or after `t` and ended before `limit`.
    bool pass_within(SipClock t, SipClock limit) const {
        for (const auto& p : passes)
            if (p.first >= t && p.second < limit) return true;
        return false;
    }
};

RetransmitRun failed(const char* why) {
    RetransmitRun run;
    run.error = why;
    return run;
}

RetransmitRun run_retransmit_case(const RetransmitCase& c) {
    RetransmitRun run;
    SipPeer us;
    if (us.ctx.listen(c.protocol, "127.0.0.1", 0) != 0) return failed("cannot listen");
    bool udp = c.protocol == SipProtocol::udp;
    bool server = c.kind == TxRow::ok_server || c.kind == TxRow::refusal_server;
    RawPeer dgram;
    std::unique_ptr<RawStream> stream;
    if (!udp) stream = server ? std::make_unique<RawStream>(us.ctx.port()) : std::make_unique<RawStream>();
    auto take = [&](int ms) { return udp ? dgram.take(ms) : stream->take(ms); };
    auto starts = [](const std::string& m, const std::string& with) { return m.compare(0, with.size(), with) == 0; };
    std::string to = udp ? dgram.uri() : stream->uri();
    std::string from = "sip:1011111@127.0.0.1:" + std::to_string(us.ctx.port());
    std::string copy;
    if (server) {
        std::string inv = invite_text(udp ? dgram.port() : stream->port(), us.ctx.port(), udp ? "UDP" : "TCP",
                                      "z9hG4bKrow");
        if (udp) dgram.send_to(us.ctx.port(), inv);
        else stream->send(inv);
        auto in = expect_event(us, call_invite, {});
        if (!in) return failed("no INVITE reached us");
        int status = c.kind == TxRow::ok_server ? 200 : 486;
        copy = "SIP/2.0 " + std::to_string(status);
        run.lo = sip_now_ms();
        if (us.ctx.call_send_answer(in->tid, status, nullptr) != 0) return failed("cannot answer");
    } else {
        orvik::sip::MessagePtr m;
        copy = c.kind == TxRow::invite_client ? "INVITE" : "MESSAGE";
        run.lo = sip_now_ms();
        if (c.kind == TxRow::invite_client) {
            if (us.ctx.call_build_initial_invite(&m, to.c_str(), from.c_str(), nullptr, nullptr) < 0 ||
                us.ctx.call_send_initial_invite(std::move(m)) < 0)
                return failed("cannot call");
        } else if (us.ctx.message_build_request(&m, "MESSAGE", to.c_str(), from.c_str(), nullptr) < 0 ||
                   us.ctx.message_send_request(std::move(m)) < 0) {
            return failed("cannot send");
        }
    }
    // A new connection is made by the loop's passes, as the first copy over it then goes out.
    for (SipClock end = run.lo + 3000; run.copies.empty() && sip_now_ms() < end;) {
        us.pump(0);
        for (const std::string& m : take(10))
            if (starts(m, copy)) run.copies.push_back(run.hi = sip_now_ms());
    }
    if (run.copies.empty()) return failed("no first copy");

    int gone = c.kind == TxRow::invite_client ? call_noanswer : c.kind == TxRow::message_client ? message_requestfailure : -1;
    SipClock next_serve = run.hi + loop_period_ms;
    SipClock end = run.hi + c.give_up_ms + 5000;
    // A copy after the give-up would come within a second.
    for (SipClock now = sip_now_ms(); now < end && (!run.gave_up || now < run.gave_up + 1000); now = sip_now_ms()) {
        for (const std::string& m : take(static_cast<int>(std::max<SipClock>(0, next_serve - now)))) {
            if (starts(m, copy)) run.copies.push_back(sip_now_ms());
            else if (c.kind == TxRow::ok_server && starts(m, "BYE ") && !run.gave_up) run.gave_up = sip_now_ms();
        }
        now = sip_now_ms();
        if (now < next_serve) continue;
        next_serve = now + loop_period_ms;
        if (now >= run.hi + c.stall_from_ms && now < run.hi + c.stall_to_ms) continue;
        us.pump(0);
        run.passes.emplace_back(now, sip_now_ms());
        bool over = c.kind == TxRow::refusal_server ? us.ctx.transaction_count() == 0 : false;
        for (const auto& e : us.events) over = over || e->type == gone;
        if (over && !run.gave_up) run.gave_up = sip_now_ms();
    }
    return run;
}

TEST(SipRetransmissions, CopiesKeepToTheirScheduleUntilTheTimeOut) {
    // The rows run side by side: each lasts the 32 s of its timers.
    std::vector<RetransmitRun> runs(std::size(retransmit_cases));
    std::vector<std::thread> rows;
    for (size_t i = 0; i < runs.size(); ++i)
        rows.emplace_back([&runs, i] { runs[i] = run_retransmit_case(retransmit_cases[i]); });
    for (auto& t : rows) t.join();
    for (size_t i = 0; i < runs.size(); ++i) {
        const RetransmitCase& c = retransmit_cases[i];
        const RetransmitRun& r = runs[i];
        SCOPED_TRACE(c.what);
        ASSERT_EQ("", r.error);
        std::string seen;
        for (SipClock t : r.copies) seen += " " + std::to_string(t - r.hi);
        seen += ", gave up at " + (r.gave_up ? std::to_string(r.gave_up - r.hi) : std::string("never"));
        RecordProperty(c.what, std::to_string(r.copies.size()) + " copies at" + seen);
        // Each copy goes with the first pass of the loop at or after its due time, never
        // before it. Only a loop that had no pass between a copy's due time and the time-out
        // (the machine held the test's thread) may leave the last copies out.
        size_t sure = 0;
        for (size_t k = 0; k < c.copies_ms.size(); ++k)
            if (r.pass_within(r.hi + c.copies_ms[k], r.lo + c.give_up_ms)) sure = k + 1;
        EXPECT_GE(r.copies.size(), sure) << "copies at" << seen;
        EXPECT_LE(r.copies.size(), c.copies_ms.size()) << "copies at" << seen;
        for (size_t k = 0; k < std::min(c.copies_ms.size(), r.copies.size()); ++k) {
            EXPECT_GE(r.copies[k], r.lo + c.copies_ms[k]) << "copy " << k << " early:" << seen;
            EXPECT_LE(r.copies[k], r.pass_from(r.hi + c.copies_ms[k]) + late_ms) << "copy " << k << " late:" << seen;
        }
        ASSERT_NE(0, r.gave_up) << seen;
        EXPECT_GE(r.gave_up, r.lo + c.give_up_ms) << seen;
        EXPECT_LE(r.gave_up, r.pass_from(r.hi + c.give_up_ms) + late_ms) << seen;
    }
}

TEST(SipRetransmissions, OkOverTcpIsResentUntilItsAck) {
    SipPeer us;
    ASSERT_EQ(0, us.ctx.listen(SipProtocol::tcp, "127.0.0.1", 0));
    RawStream peer(us.ctx.port());
    std::string inv = invite_text(peer.port(), us.ctx.port(), "TCP", "z9hG4bKtcpA");
    peer.send(inv);
    auto in = expect_event(us, call_invite, {});
    ASSERT_TRUE(in);
    ASSERT_EQ(0, us.ctx.call_send_answer(in->tid, 200, nullptr));
    // Pumps `us` for up to `ms`, or until the `enough`th 200 came; how many came.
    std::string ok;
    auto oks_within = [&](int ms, int enough) {
        int n = 0;
        for (SipClock end = sip_now_ms() + ms; sip_now_ms() < end && n < enough;) {
            us.pump(0);
            for (const std::string& m : peer.take(5)) {
                if (m.rfind("SIP/2.0 200", 0) != 0) continue;
                ok = m;
                ++n;
            }
        }
        return n;
    };
    ASSERT_EQ(2, oks_within(5000, 2));  // the first, and the copy at T1
    std::string p = std::to_string(peer.port()), u = std::to_string(us.ctx.port());
    peer.send("ACK sip:1011111@127.0.0.1:" + u + " SIP/2.0\r\n"
              "Via: SIP/2.0/TCP 127.0.0.1:" + p + ";branch=z9hG4bKtcpAck\r\n"
              "From: <sip:raw@127.0.0.1:" + p + ">;tag=rawtag\r\nTo: " + header_line(ok, "To") + "\r\n"
              "Call-ID: " + header_line(inv, "Call-ID") + "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(expect_event(us, call_ack, {}));
    peer.take(0);  // a copy that crossed the ACK
    // The next copy, due at 1.5 s or 3.5 s, would come within this window.
    EXPECT_EQ(0, oks_within(2500, 1));
}

TEST_F(SipTransactions, RequestsForUnknownDialogsGet481) {
    std::string p = std::to_string(raw.port()), u = std::to_string(us.ctx.port());
    for (const char* method : {"BYE", "INFO"}) {
        raw.send_to(us.ctx.port(),
                    std::string(method) + " sip:1011111@127.0.0.1:" + u + " SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bKx" + method + "\r\n"
                    "From: <sip:raw@127.0.0.1>;tag=a\r\nTo: <sip:1011111@127.0.0.1>;tag=nope\r\n"
                    "Call-ID: nobody@127.0.0.1\r\nCSeq: 5 " + method + "\r\nContent-Length: 0\r\n\r\n");
        std::string r = raw.wait_for(us, "SIP/2.0 481");
        ASSERT_FALSE(r.empty()) << method;
        EXPECT_EQ(std::string("5 ") + method, header_line(r, "CSeq"));
    }
    us.pump(10);
    EXPECT_TRUE(us.events.empty());
}

TEST_F(SipTransactions, ResponsesGoBackToTheSourceAddressWhenViaAsksForRport) {
    // The Via names an address nobody listens on; rport sends the answer to the real source.
    std::string p = std::to_string(raw.port()), u = std::to_string(us.ctx.port());
    raw.send_to(us.ctx.port(),
                "OPTIONS sip:1011111@127.0.0.1:" + u + " SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.2:9;branch=z9hG4bKnat;rport\r\n"
                "From: <sip:raw@127.0.0.1>;tag=a\r\nTo: <sip:1011111@127.0.0.1>\r\n"
                "Call-ID: nat@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    auto in = expect_event(us, message_new, {});
    ASSERT_TRUE(in);
    ASSERT_EQ(0, us.ctx.message_send_answer(in->tid, 200, nullptr));
    std::string r = raw.wait_for(us, "SIP/2.0 200");
    ASSERT_FALSE(r.empty());
    std::string via = header_line(r, "Via");
    EXPECT_NE(std::string::npos, via.find("received=127.0.0.1")) << via;
    EXPECT_NE(std::string::npos, via.find("rport=" + p)) << via;
}

TEST_F(SipTransactions, RedirectIsFollowedWithinTheSameCall) {
    int cid = call_raw();
    std::string inv = raw.wait_for(us, "INVITE");
    ASSERT_FALSE(inv.empty());
    raw.send_to(us.ctx.port(), response_to(inv, 302, "Moved Temporarily", "r1", raw.uri("moved")));
    ASSERT_FALSE(raw.wait_for(us, "ACK").empty());
    auto redirected = expect_event(us, call_redirected, {});  // the pump ran the default action
    ASSERT_TRUE(redirected);
    EXPECT_EQ(cid, redirected->cid);
    std::string again = raw.wait_for(us, "INVITE sip:moved@");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(header_line(inv, "Call-ID"), header_line(again, "Call-ID"));
    EXPECT_EQ("21 INVITE", header_line(again, "CSeq"));
    raw.send_to(us.ctx.port(), response_to(again, 200, "OK", "r2", raw.uri("moved")));
    auto answered = expect_event(us, call_answered, {});
    ASSERT_TRUE(answered);
    EXPECT_EQ(cid, answered->cid);
}

// Credentials follow the From user, else the challenge's realm; a challenge is answered once.
TEST_F(SipTransactions, ChallengesAreAnsweredOncePerNonceWithTheRightCredentials) {
    ASSERT_EQ(0, us.ctx.add_authentication_info("other", "other-id", "pw2", nullptr, "realm2"));
    ASSERT_EQ(0, us.ctx.add_authentication_info("1011111", "1011111", "old", nullptr, nullptr));
    ASSERT_EQ(0, us.ctx.add_authentication_info("1011111", "1011111", "secret", nullptr, nullptr));
    struct Case {
        const char* from;
        const char* realm;
        const char* username;  // expected in the answer, empty: no answer at all
    } cases[] = {
        {"sip:1011111@127.0.0.1", "realm1", "1011111"},
        {"sip:nobody@127.0.0.1", "realm2", "other-id"},
        {"sip:nobody@127.0.0.1", "realm3", ""},
    };
    // Requests other than (retransmissions of) those already seen.
    auto new_requests = [&](const std::vector<std::string>& seen, int ms) {
        int n = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            std::string r = raw.wait_for(us, "MESSAGE", 20);
            if (r.empty()) continue;
            bool known = false;
            for (const auto& v : seen) known = known || header_line(r, "Via") == v;
            n += known ? 0 : 1;
        }
        return n;
    };
    for (const auto& c : cases) {
        orvik::sip::MessagePtr m;
        std::string to = raw.uri();
        ASSERT_EQ(0, us.ctx.message_build_request(&m, "MESSAGE", to.c_str(), c.from, nullptr));
        ASSERT_GT(us.ctx.message_send_request(std::move(m)), 0);
        std::string first = raw.wait_for(us, "MESSAGE");
        ASSERT_FALSE(first.empty());
        std::string challenge = response_to(first, 401, "Unauthorized", "x");
        challenge.insert(challenge.find("Content-Length"),
                         std::string("WWW-Authenticate: Digest realm=\"") + c.realm +
                             "\", nonce=\"abc\", qop=\"auth\"\r\n");
        raw.send_to(us.ctx.port(), challenge);
        ASSERT_TRUE(expect_event(us, message_requestfailure, {}));
        if (!*c.username) {
            EXPECT_EQ(0, new_requests({header_line(first, "Via")}, 300)) << c.realm;
            continue;
        }
        std::string second;
        do {
            second = raw.wait_for(us, "MESSAGE");
        } while (!second.empty() && header_line(second, "Via") == header_line(first, "Via"));
        ASSERT_FALSE(second.empty()) << c.realm;
        std::string auth = header_line(second, "Authorization");
        EXPECT_EQ(second.find("\r\nAuthorization:"), second.rfind("\r\nAuthorization:"));  // just one
        EXPECT_NE(std::string::npos, auth.find(std::string("username=\"") + c.username + "\"")) << auth;
        EXPECT_EQ(header_line(first, "Call-ID"), header_line(second, "Call-ID"));
        // The same challenge again: the credentials were wrong, no third try.
        std::string again = response_to(second, 401, "Unauthorized", "x");
        again.insert(again.find("Content-Length"), std::string("WWW-Authenticate: Digest realm=\"") +
                                                       c.realm + "\", nonce=\"abc\", qop=\"auth\"\r\n");
        raw.send_to(us.ctx.port(), again);
        EXPECT_EQ(0, new_requests({header_line(first, "Via"), header_line(second, "Via")}, 300)) << c.realm;
        us.events.clear();
    }
}

TEST_F(SipTransactions, RegistrationRefreshAndRemovalOfTheBinding) {
    orvik::sip::MessagePtr reg;
    std::string registrar = "sip:127.0.0.1:" + std::to_string(raw.port());
    int rid = us.ctx.register_build_initial_register("sip:1011111@127.0.0.1", registrar.c_str(), nullptr, 600, &reg);
    ASSERT_GT(rid, 0);
    osip_message_set_header(reg.get(), "X-Site", "hall");  // the caller's own headers stay on refreshes
    ASSERT_EQ(0, us.ctx.register_send_register(rid, std::move(reg)));
    std::string first = raw.wait_for(us, "REGISTER");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ("600", header_line(first, "Expires"));
    EXPECT_EQ("<sip:1011111@127.0.0.1:" + std::to_string(us.ctx.port()) + ">", header_line(first, "Contact"));
    EXPECT_EQ(std::string::npos, header_line(first, "To").find("tag="));
    raw.send_to(us.ctx.port(), response_to(first, 200, "OK", "r"));
    ASSERT_TRUE(expect_event(us, registration_success, {}));
    ASSERT_EQ(0, us.ctx.register_build_register(rid, 0, &reg));
    ASSERT_EQ(0, us.ctx.register_send_register(rid, std::move(reg)));
    std::string removal = raw.wait_for(us, "REGISTER");
    ASSERT_FALSE(removal.empty());
    EXPECT_EQ("0", header_line(removal, "Expires"));
    EXPECT_EQ("hall", header_line(removal, "X-Site"));
    EXPECT_EQ(removal.find("Expires:"), removal.rfind("Expires:"));
    EXPECT_EQ(header_line(first, "Call-ID"), header_line(removal, "Call-ID"));
    EXPECT_EQ("2 REGISTER", header_line(removal, "CSeq"));
}

TEST_F(SipTransactions, AnswerToARemovedRegistrationEndsItsRetransmissions) {
    orvik::sip::MessagePtr reg;
    std::string registrar = "sip:127.0.0.1:" + std::to_string(raw.port());
    int rid = us.ctx.register_build_initial_register("sip:1011111@127.0.0.1", registrar.c_str(), nullptr, 600, &reg);
    ASSERT_GT(rid, 0);
    ASSERT_EQ(0, us.ctx.register_send_register(rid, std::move(reg)));
    std::string first = raw.wait_for(us, "REGISTER");
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(0, us.ctx.register_remove(rid));
    raw.send_to(us.ctx.port(), response_to(first, 200, "OK", "r"));
    // Timer E would resend at 0.5, 1.5 and 3.5 s: none may come once the answer arrived.
    EXPECT_EQ(0, raw.count_for(us, "REGISTER", 2500));
    for (auto& e : us.events) EXPECT_NE(registration_success, e->type);
}

TEST_F(SipTransactions, HostNamesResolveThroughTheCache) {
    ASSERT_EQ(0, us.ctx.add_dns_cache("door.example.test", "127.0.0.1"));
    EXPECT_EQ(-1, us.ctx.add_dns_cache("bad.example.test", "not-an-address"));
    orvik::sip::MessagePtr m;
    std::string to = "sip:raw@door.example.test:" + std::to_string(raw.port());
    ASSERT_EQ(0, us.ctx.message_build_request(&m, "MESSAGE", to.c_str(), our_uri().c_str(), nullptr));
    ASSERT_GT(us.ctx.message_send_request(std::move(m)), 0);
    EXPECT_FALSE(raw.wait_for(us, "MESSAGE sip:raw@door.example.test").empty());
}

// The agent sends from its command thread while the main thread waits for events.
TEST_F(SipTransactions, SendingWhileAnotherThreadWaitsForEvents) {
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) {
            auto e = us.ctx.wait_event(0, 10);
            us.ctx.automatic_action();
        }
    });
    std::string to = raw.uri();
    for (int i = 0; i < 20; ++i) {
        us.ctx.lock();  // held around the calls, as the agent does
        orvik::sip::MessagePtr m;
        ASSERT_EQ(0, us.ctx.message_build_request(&m, "MESSAGE", to.c_str(), our_uri().c_str(), nullptr));
        EXPECT_GT(us.ctx.message_send_request(std::move(m)), 0);
        us.ctx.unlock();
    }
    SipPeer idle;  // the loop thread pumps `us`; the raw peer only listens
    int n = 0;
    for (int i = 0; i < 20; ++i)
        if (!raw.wait_for(idle, "MESSAGE", 2000).empty()) ++n;
    stop = true;
    loop.join();
    EXPECT_EQ(20, n);
}

}  // namespace
