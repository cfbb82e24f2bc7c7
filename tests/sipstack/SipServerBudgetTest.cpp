// What a context holds for the requests it receives: a budget in bytes over its server
// transactions and their events, by the address each came from; what a finished transaction
// keeps; big requests at a high rate over UDP while another address is served.
#include "tests/harness/TestSupport.h"
#include "tests/sipstack/LoopedUnit.h"
#include "tests/sipstack/RawPeer.h"

#include "sipstack/SipContext.h"
#include "sipstack/SipServerBudget.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <osipparser2/osip_parser.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace orvik::sip;
using namespace orvik::sip::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A request from ip:port (where its answers go), `size` bytes with a text body; `lines` short
// header lines before it, `to_tag` puts it in a dialog.
std::string big_request(const std::string& method, const std::string& id, const std::string& ip, int port,
                        size_t size, int lines = 0, const std::string& to_tag = "") {
    std::string head = method + " sip:1011111@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + ip + ":" +
                       std::to_string(port) + ";rport;branch=z9hG4bK" + id + "\r\nFrom: <sip:p@" + ip + ">;tag=" + id +
                       "\r\nTo: <sip:1011111@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) +
                       "\r\nCall-ID: " + id + "@peer\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n";
    for (int i = 0; i < lines; ++i) head += "X-I: " + std::to_string(i % 10) + "\r\n";
    std::string body(size > head.size() + 64 ? size - head.size() - 64 : 0, 'x');
    return head + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int status_of(const std::string& msg) { return msg.compare(0, 8, "SIP/2.0 ") == 0 ? atoi(msg.c_str() + 8) : 0; }

// What oSIP holds on the heap, counted through its allocator hooks: each block with the size
// word the allocator keeps before it.
long osip_heap = 0;
long block_size(void* p) { return static_cast<long>(malloc_usable_size(p) + sizeof(size_t)); }
void* counted_malloc(size_t n) {
    void* p = malloc(n);
    if (p) osip_heap += block_size(p);
    return p;
}
void* counted_realloc(void* p, size_t n) {
    long before = p ? block_size(p) : 0;
    void* q = realloc(p, n);
    if (q) osip_heap += block_size(q) - before;
    return q;
}
void counted_free(void* p) {
    if (p) osip_heap -= block_size(p);
    free(p);
}

std::string item_list(const std::string& first, const std::string& more, int n, const std::string& sep) {
    std::string s = first;
    for (int i = 0; i < n; ++i) s += sep + more;
    return s + "\r\n";
}

// Each within the parse limit, so that a context would parse it.
TEST(SipServerBudget, ParsedSizeIsAtLeastWhatOsipHoldsForTheMessageAndItsCopy) {
    SipContext::init_library();
    auto with_header = [](const std::string& header) {
        std::string r = big_request("OPTIONS", "a", "127.0.0.1", 9, 0);
        return r.insert(r.find("Max-Forwards"), header);
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> all = {
        {"small", big_request("OPTIONS", "a", "127.0.0.1", 9, 0)},
        {"60 kB body", big_request("MESSAGE", "a", "127.0.0.1", 9, 60000)},
        {"one 60 kB header", with_header("X-Pad: " + std::string(60000, 'y') + "\r\n")},
        {"600 short headers", big_request("OPTIONS", "a", "127.0.0.1", 9, 0, 600)},
        {"300 Vias by comma", with_header(item_list("Via: SIP/2.0/UDP a", "SIP/2.0/UDP a", 300, ","))},
        {"300 Contacts by comma", with_header(item_list("Contact: <sip:a@b>", "<sip:a@b>", 300, ","))},
        {"500 Accept values", with_header(item_list("Accept: a/b", "a/b", 500, ","))},
        {"800 Via parameters", with_header(item_list("Via: SIP/2.0/UDP a;branch=z9hG4bKx", "p", 800, ";"))},
    };
    for (const Case& c : all) {
        size_t estimate = sip_parsed_size(c.text.data(), c.text.size());
        EXPECT_LE(estimate, sip_parse_limit) << c.name;
        osip_heap = 0;
        osip_set_allocators(counted_malloc, counted_realloc, counted_free);
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        int parsed = osip_message_parse(m, c.text.c_str(), c.text.size());
        long after_parse = osip_heap;
        MessagePtr copy = clone_message(m);
        long copied = osip_heap - after_parse;
        copy.reset();
        osip_message_free(m);
        osip_set_allocators(nullptr, nullptr, nullptr);
        EXPECT_EQ(0, parsed) << c.name;
        EXPECT_GE(static_cast<long>(estimate), after_parse) << c.name;
        EXPECT_GE(static_cast<long>(estimate), copied) << c.name;
    }
}

TEST(SipServerBudget, AdmitsStrangersWithinTheTotalAndHalfOfItForEachAddressAndServersAndPeersFromTheirShares) {
    using Share = SipServerBudget::Share;
    constexpr Share none = Share::none, common = Share::common, peers = Share::peers, servers = Share::servers;
    constexpr SipSender stranger = SipSender::stranger, peer = SipSender::peer, server = SipSender::server;
    auto name = [](Share s) {
        return s == Share::none ? "none" : s == Share::common ? "common" : s == Share::peers ? "peers" : "servers";
    };
    struct Held {
        uint32_t source;
        size_t bytes;
        Share share = common;
        int events = 0;  // of those bytes, waiting for the application
    };
    struct Case {
        const char* name;
        std::vector<Held> held;
        uint32_t source;
        size_t bytes;
        SipSender sender;
        Share admitted;
    };
    // A budget of 1000 bytes and 8 transactions, 600 bytes kept for the servers and 400 for
    // the other known peers, and 4 waiting events in each share.
    const Case cases[] = {
        {"nothing held", {}, 1, 500, stranger, common},
        {"more than half at once", {}, 1, 501, stranger, none},
        {"an address up to its half", {{1, 400}}, 1, 100, stranger, common},
        {"an address past its half", {{1, 400}}, 1, 101, stranger, none},
        {"another address beside one at its half", {{1, 500}}, 2, 500, stranger, common},
        {"past the total", {{1, 450}, {2, 450}}, 3, 101, stranger, none},
        {"an address at half the transactions", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 1, 1, stranger, none},
        {"another address beside it", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 2, 1, stranger, common},
        {"a stranger beside full shares", {{9, 600, servers}, {8, 400, peers}}, 3, 500, stranger, common},
        {"the backlog full", {{1, 4, common, 4}}, 2, 1, stranger, none},
        {"a server in its share first", {}, 9, 100, server, servers},
        {"a server past the total", {{1, 500}, {2, 500}}, 9, 600, server, servers},
        {"a server with many strangers at their limits", {{1, 250}, {2, 250}, {3, 250}, {4, 250}}, 9, 600, server,
         servers},
        {"a server beside another in the share, unsplit", {{8, 300, servers}}, 9, 300, server, servers},
        {"a server past its share, as anybody", {{8, 300, servers}}, 9, 301, server, common},
        {"a server past its share and its half", {{9, 600, servers}, {9, 500}}, 9, 1, server, none},
        {"a server past its share and the total", {{9, 600, servers}, {1, 500}, {2, 500}}, 9, 1, server, none},
        {"a server beside the strangers' full backlog", {{1, 4, common, 4}}, 9, 1, server, servers},
        {"a server with its share's backlog full, as anybody", {{9, 4, servers, 4}}, 9, 1, server, common},
        {"a peer with many strangers at their limits", {{1, 500}, {2, 500}}, 8, 200, peer, peers},
        {"a peer never in the servers' share", {{1, 500}, {2, 500}}, 8, 201, peer, none},
        {"a peer up to its half of the peers' share", {{8, 100, peers}}, 8, 100, peer, peers},
        {"a peer past its half, as anybody", {{8, 200, peers}}, 8, 1, peer, common},
        {"another peer beside one at its half", {{8, 200, peers}}, 7, 200, peer, peers},
        {"a peer at half the transactions of its share", {{8, 1, peers}, {8, 1, peers}, {8, 1, peers}, {8, 1, peers}},
         8, 1, peer, common},
        {"a peer beside the strangers' full backlog", {{1, 4, common, 4}}, 8, 1, peer, peers},
    };
    for (const Case& c : cases) {
        SipServerBudget budget(1000, 8);
        budget.set_reserved(600, 400);
        budget.set_max_events(4);
        for (const Held& h : c.held) {
            budget.hold(h.share, h.source, 0, h.bytes - h.events, 1);
            for (int e = 0; e < h.events; ++e) budget.queue(h.share, h.source, 1);
        }
        EXPECT_STREQ(name(c.admitted), name(budget.admits(c.source, c.bytes, c.sender))) << c.name;
        // What goes gives its room back.
        for (const Held& h : c.held) {
            budget.hold(h.share, h.source, h.bytes - h.events, 0, -1);
            for (int e = 0; e < h.events; ++e) budget.unqueue(h.share, h.source, 1);
        }
        EXPECT_EQ(0u, budget.bytes()) << c.name;
        EXPECT_EQ(common, budget.admits(c.source, 500, stranger)) << c.name;
        EXPECT_EQ(servers, budget.admits(c.source, 600, server)) << c.name;
        EXPECT_EQ(peers, budget.admits(c.source, 200, peer)) << c.name;
    }
    // Without shares of their own, servers and peers are anybody.
    SipServerBudget plain(1000, 8);
    EXPECT_EQ(common, plain.admits(9, 500, server));
    EXPECT_EQ(none, plain.admits(9, 501, peer));
    // Events count in the share of their transaction.
    SipServerBudget budget(1000, 8);
    budget.set_reserved(600, 400);
    budget.queue(servers, 9, 600);
    EXPECT_EQ(common, budget.admits(9, 1, server));
    EXPECT_EQ(600u, budget.bytes(servers));
    EXPECT_EQ(1u, budget.events(servers));
    budget.unqueue(servers, 9, 600);
    EXPECT_EQ(servers, budget.admits(9, 600, server));
}

// A context with no application loop: the tests inject requests, take events and answer.
class InjectedContext : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, ctx.listen(SipProtocol::udp, "127.0.0.1", 0)); }

    void inject(const std::string& text, const RawPeer& from, const char* ip = "127.0.0.1") {
        sockaddr_in a = loopback(from.port(), ip);
        ctx.inject(text.data(), text.size(), a);
    }
    // The events queued now, taken.
    std::vector<std::unique_ptr<SipEvent>> take_events() {
        std::vector<std::unique_ptr<SipEvent>> out;
        while (auto e = ctx.wait_event(0, 0)) out.push_back(std::move(e));
        return out;
    }
    // The first datagram `peer` gets whose status is `status`, waiting up to 5 s for it.
    static std::string answer(RawPeer& peer, int status) {
        auto end = Clock::now() + seconds(5);
        while (Clock::now() < end)
            for (auto& m : peer.take(100))
                if (status_of(m) == status) return m;
        return {};
    }

    SipContext ctx;
};

TEST_F(InjectedContext, PastTheBudgetANewRequestGets503WithoutATransactionAndTheRestGoesOn) {
    RawPeer flooder, other("127.0.0.2");
    // Big MESSAGEs the application takes and never answers: each keeps its request.
    int refused = -1;
    for (int i = 0; i < 64 && refused < 0; ++i) {
        size_t before = ctx.transaction_count();
        inject(big_request("MESSAGE", "m" + std::to_string(i), "127.0.0.1", flooder.port(), 60000), flooder);
        take_events();
        if (ctx.transaction_count() == before) refused = i;
    }
    ASSERT_GT(refused, 0);
    EXPECT_LE(ctx.held_bytes(), sip_server_budget / 2);
    std::string busy = answer(flooder, 503);
    ASSERT_FALSE(busy.empty());
    EXPECT_EQ("m" + std::to_string(refused) + "@peer", header_line(busy, "Call-ID"));
    EXPECT_FALSE(header_line(busy, "Retry-After").empty());

    // Another address is served.
    inject(big_request("OPTIONS", "o1", "127.0.0.2", other.port(), 0), other, "127.0.0.2");
    auto events = take_events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0, ctx.message_send_answer(events[0]->tid, 200, nullptr));
    EXPECT_FALSE(answer(other, 200).empty());

    // A request in a dialog passes the budget: this one's dialog is unknown.
    inject(big_request("BYE", "b1", "127.0.0.1", flooder.port(), 0, 0, "ours"), flooder);
    EXPECT_FALSE(answer(flooder, 481).empty());

    // An answer to the context's own request goes on.
    MessagePtr options;
    ASSERT_EQ(0, ctx.options_build_request(&options, flooder.uri().c_str(), "sip:unit@127.0.0.1", nullptr));
    ASSERT_GT(ctx.options_send_request(std::move(options)), 0);
    auto end = Clock::now() + seconds(5);
    std::string asked;
    while (asked.empty() && Clock::now() < end)
        for (auto& m : flooder.take(100))
            if (m.compare(0, 8, "OPTIONS ") == 0) asked = m;
    ASSERT_FALSE(asked.empty());
    flooder.send_to(ctx.port(), response_to(asked, 200, "OK", "peer"));
    bool answered = orvik::test::wait_until(
        [&] {
            auto e = ctx.wait_event(0, 10);
            return e && e->type == message_answered;
        },
        seconds(10));
    EXPECT_TRUE(answered);
}

TEST_F(InjectedContext, AFinishedTransactionKeepsItsAnswerForACopyOfTheRequest) {
    for (const char* method : {"OPTIONS", "MESSAGE"}) {
        RawPeer peer;
        std::string text = big_request(method, std::string("r") + method, "127.0.0.1", peer.port(), 60000);
        inject(text, peer);
        auto events = take_events();
        ASSERT_EQ(1u, events.size()) << method;
        ASSERT_EQ(0, ctx.message_send_answer(events[0]->tid, 200, nullptr)) << method;
        std::string first = answer(peer, 200);
        ASSERT_FALSE(first.empty()) << method;
        // Once done, it holds its answer and its record, not the 60 kB request.
        EXPECT_TRUE(orvik::test::wait_until(
            [&] {
                ctx.wait_event(0, 1);
                return ctx.held_bytes() < 8192;
            },
            seconds(10)))
            << method << ": " << ctx.held_bytes();
        size_t transactions = ctx.transaction_count();
        inject(text, peer);
        EXPECT_EQ(first, answer(peer, 200)) << method;
        EXPECT_EQ(transactions, ctx.transaction_count()) << method;
        EXPECT_TRUE(take_events().empty()) << method;
    }
}

// Strangers on many addresses fill the room they share with big requests the application
// holds; a known peer is still taken, from its own share, and a stranger from a fresh address
// is not.
TEST_F(InjectedContext, AKnownPeerIsTakenWhenStrangersOnManyAddressesFillTheirRoom) {
    RawPeer known("127.0.0.5"), fresh("127.0.0.99");
    std::vector<std::unique_ptr<RawPeer>> strangers;
    for (int i = 0; i < 8; ++i) strangers.push_back(std::make_unique<RawPeer>(("127.0.0." + std::to_string(10 + i)).c_str()));
    uint32_t known_ip = loopback(0, "127.0.0.5").sin_addr.s_addr;
    ctx.set_known_peers(
        [known_ip](uint32_t source) { return source == known_ip ? SipSender::server : SipSender::stranger; });
    // Taken and never answered: each keeps its 60 kB request.
    int taken = 0;
    bool full = false;
    std::vector<std::unique_ptr<SipEvent>> held;
    for (int i = 0; i < 256 && !full; ++i) {
        RawPeer& p = *strangers[static_cast<size_t>(i) % strangers.size()];
        std::string ip = "127.0.0." + std::to_string(10 + i % 8);
        size_t before = ctx.transaction_count();
        inject(big_request("MESSAGE", "f" + std::to_string(i), ip, p.port(), 60000), p, ip.c_str());
        for (auto& e : take_events()) held.push_back(std::move(e));
        if (ctx.transaction_count() > before) ++taken;
        else full = true;
    }
    ASSERT_TRUE(full);
    // No address reached its half: the strangers together filled the room.
    EXPECT_GT(taken, static_cast<int>(sip_server_budget / 2 / 120000));
    EXPECT_LE(ctx.held_bytes(), sip_server_budget);

    // A big request from the known peer is taken from its share; the same from a stranger on a
    // fresh address finds no room.
    inject(big_request("MESSAGE", "k1", "127.0.0.5", known.port(), 60000), known, "127.0.0.5");
    auto events = take_events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0, ctx.message_send_answer(events[0]->tid, 200, nullptr));
    EXPECT_FALSE(answer(known, 200).empty());
    inject(big_request("MESSAGE", "n1", "127.0.0.99", fresh.port(), 60000), fresh, "127.0.0.99");
    EXPECT_TRUE(take_events().empty());
    EXPECT_FALSE(answer(fresh, 503).empty());
}

// Inside a call, the far end's requests cost what any request does: past what its address may
// hold they are dropped without an answer, but for what the call needs. Those the application
// never answers keep nothing once their event is queued.
TEST_F(InjectedContext, InADialogRequestsPastTheirSendersRoomAreDroppedUnansweredButTheCallsOwnAreTaken) {
    ctx.set_answered_in_dialog({"INFO"});
    RawPeer peer;
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 4000 RTP/AVP 0\r\n";
    std::string invite = big_request("INVITE", "call", "127.0.0.1", peer.port(), 0);
    invite = invite.substr(0, invite.find("Content-Type:")) + "Content-Type: application/sdp\r\nContent-Length: " +
             std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    inject(invite, peer);
    auto events = take_events();
    ASSERT_EQ(1u, events.size());
    ASSERT_EQ(call_invite, events[0]->type);
    ASSERT_EQ(0, ctx.call_send_answer(events[0]->tid, 200, nullptr));
    std::string ok = answer(peer, 200);
    ASSERT_FALSE(ok.empty());
    std::string to = header_line(ok, "To");
    std::string tag = to.substr(to.find("tag=") + 4);
    // A request of the call: its Call-ID and tags, a branch and CSeq of its own.
    auto in_call = [&](const std::string& method, int n, size_t size) {
        std::string r = big_request(method, "call", "127.0.0.1", peer.port(), size, 0, tag);
        auto swap = [&r](const std::string& from, const std::string& to) { r.replace(r.find(from), from.size(), to); };
        swap("branch=z9hG4bKcall", "branch=z9hG4bKn" + std::to_string(n));
        swap("CSeq: 1 ", "CSeq: " + std::to_string(n + 2) + " ");
        return r;
    };
    std::string ack = in_call("ACK", 0, 0);
    inject(ack, peer);
    take_events();

    // Big MESSAGEs the application has not taken yet: each holds its event until it is taken.
    int taken = 0;
    unsigned long dropped = ctx.dropped();
    std::string last;
    for (int i = 1; i <= 64; ++i) {
        size_t before = ctx.transaction_count();
        last = in_call("MESSAGE", i, 60000);
        inject(last, peer);
        if (ctx.transaction_count() > before) ++taken;
    }
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, 64);
    EXPECT_EQ(dropped + 64 - taken, ctx.dropped());
    EXPECT_LE(ctx.held_bytes(), sip_server_budget / 2 + 64 * 1024);
    // What the call needs is taken all the same: the digits, answered by the application.
    inject(in_call("INFO", 100, 2000), peer);
    events = take_events();
    ASSERT_EQ(static_cast<size_t>(taken) + 1, events.size());
    EXPECT_EQ(call_message_new, events.back()->type);
    EXPECT_EQ(0, ctx.call_send_answer(events.back()->tid, 200, nullptr));
    EXPECT_EQ("INFO", header_line(answer(peer, 200), "CSeq").substr(4));
    // The MESSAGEs are never answered, and once taken hold no more than their records; a copy
    // of one is absorbed.
    for (int i = 0; i + 1 < static_cast<int>(events.size()); ++i) {
        EXPECT_EQ(call_message_new, events[static_cast<size_t>(i)]->type);
        EXPECT_NE(0, ctx.call_send_answer(events[static_cast<size_t>(i)]->tid, 200, nullptr));
    }
    EXPECT_LE(ctx.held_bytes(), static_cast<size_t>(taken + 2) * 2048);
    size_t transactions = ctx.transaction_count();
    inject(in_call("MESSAGE", 1, 60000), peer);
    EXPECT_EQ(transactions, ctx.transaction_count());
    EXPECT_TRUE(take_events().empty());
    // Room again: the next one is taken.
    inject(in_call("MESSAGE", 200, 60000), peer);
    EXPECT_EQ(1u, take_events().size());
    for (const std::string& m : peer.take(50)) EXPECT_EQ("INVITE", header_line(m, "CSeq").substr(2)) << m.substr(0, 40);
    // The call ends as always.
    inject(in_call("BYE", 300, 0), peer);
    EXPECT_FALSE(answer(peer, 200).empty());
}

// What a finished transaction is charged follows what it keeps: its answer, and the Call-ID,
// branch and request key in its record and in the context's tables.
TEST_F(InjectedContext, AFinishedTransactionIsChargedWhatItsRecordKeeps) {
    RawPeer peer;
    auto charge_of = [&](const std::string& id) {
        size_t before = ctx.held_bytes();
        inject(big_request("OPTIONS", id, "127.0.0.1", peer.port(), 0), peer);
        auto events = take_events();
        EXPECT_EQ(1u, events.size()) << id.size();
        if (events.empty()) return size_t{0};
        ctx.message_send_answer(events[0]->tid, 200, nullptr);
        std::string ok = answer(peer, 200);
        // Once the sweep has let go of the request, the charge settles.
        size_t settled = 0;
        orvik::test::wait_until(
            [&] {
                ctx.wait_event(0, 1);
                size_t now = ctx.held_bytes();
                bool same = now == settled;
                settled = now;
                return same && now - before < 8192;
            },
            seconds(10));
        return settled - before;
    };
    const size_t pad = 400;
    size_t short_ids = charge_of("a1");
    size_t long_ids = charge_of("a2" + std::string(pad, 'p'));
    ASSERT_GT(short_ids, 0u);
    // The longer id is in the answer's Via branch, From tag and Call-ID; in the record's
    // branch and Call-ID; twice in its request key (Call-ID and tag); and copied into the
    // branch and key tables. Strings built piece by piece keep some room to spare.
    EXPECT_GE(long_ids - short_ids, 10 * pad) << short_ids << " " << long_ids;
    EXPECT_LE(long_ids - short_ids, 16 * pad) << short_ids << " " << long_ids;
}

TEST_F(InjectedContext, AMessageOfThousandsOfHeaderItemsIsDroppedUnparsed) {
    RawPeer peer;
    unsigned long dropped = ctx.dropped();
    inject(big_request("OPTIONS", "h1", "127.0.0.1", peer.port(), 0, 6000), peer);
    EXPECT_EQ(dropped + 1, ctx.dropped());
    EXPECT_EQ(0u, ctx.transaction_count());
    // Nothing was sent for it: the answer to the next request is the first thing the peer gets.
    inject(big_request("OPTIONS", "h2", "127.0.0.1", peer.port(), 0), peer);
    auto events = take_events();
    ASSERT_EQ(1u, events.size());
    ctx.message_send_answer(events[0]->tid, 200, nullptr);
    std::string first;
    auto end = Clock::now() + seconds(5);
    while (first.empty() && Clock::now() < end)
        for (auto& m : peer.take(100))
            if (first.empty()) first = m;
    EXPECT_EQ(200, status_of(first));
    EXPECT_EQ("h2@peer", header_line(first, "Call-ID"));
}

// Requests sent and not answered yet, resent after T1 as a UA does: datagrams of 60 kB
// overflow the unit's socket buffer whenever its loop is late.
struct Outstanding {
    std::map<std::string, std::pair<std::string, Clock::time_point>> by_call_id;

    void sent(RawPeer& from, int port, const std::string& id, const std::string& text) {
        from.send_to(port, text);
        by_call_id[id + "@peer"] = {text, Clock::now()};
    }
    void resend(RawPeer& from, int port) {
        for (auto& [id, s] : by_call_id)
            if (Clock::now() - s.second > milliseconds(500)) {
                from.send_to(port, s.first);
                s.second = Clock::now();
            }
    }
    // The final answers that came, by status.
    void take(RawPeer& from, int wait_ms, std::map<int, int>& statuses) {
        for (auto& m : from.take(wait_ms)) {
            int status = status_of(m);
            if (status >= 200 && by_call_id.erase(header_line(m, "Call-ID"))) ++statuses[status];
        }
    }
};

TEST(SipServerBudgetUdp, BigOptionsAndMessagesAtAHighRateLeaveAnotherAddressServed) {
    LoopedUnit unit(SipProtocol::tcp);
    ASSERT_TRUE(unit.ok);
    int port = unit.udp.port();
    RawPeer flooder, prober("127.0.0.2");
    Outstanding big, small;
    std::map<int, int> big_answers, small_answers;
    constexpr int requests = 200;
    int next = 0, probes = 0;
    size_t most_held = 0;
    auto next_probe = Clock::now();
    auto end = Clock::now() + seconds(120);
    while ((next < requests || !big.by_call_id.empty() || !small.by_call_id.empty()) && Clock::now() < end) {
        // As fast as the unit answers, four at a time: more would be refused, as they should.
        while (next < requests && big.by_call_id.size() < 4) {
            std::string id = "b" + std::to_string(next);
            big.sent(flooder, port, id, big_request(next % 2 ? "MESSAGE" : "OPTIONS", id, "127.0.0.1", flooder.port(), 60000));
            ++next;
        }
        if (next < requests && Clock::now() >= next_probe) {
            std::string id = "s" + std::to_string(probes++);
            small.sent(prober, port, id, big_request("OPTIONS", id, "127.0.0.2", prober.port(), 0));
            next_probe += milliseconds(100);
        }
        big.resend(flooder, port);
        small.resend(prober, port);
        big.take(flooder, 5, big_answers);
        small.take(prober, 0, small_answers);
        most_held = std::max(most_held, unit.udp.held_bytes());
    }
    // Each finished one holds its answer, not its request: all fit beside those in flight.
    EXPECT_EQ(requests, big_answers[200]) << "503: " << big_answers[503];
    EXPECT_LE(most_held, sip_server_budget);
    EXPECT_GT(probes, 0);
    EXPECT_EQ(probes, small_answers[200]);
    EXPECT_TRUE(small.by_call_id.empty());
}

}  // namespace
