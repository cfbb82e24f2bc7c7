// The call table and the request-addressing tests of the SIP agent, without a network.
#include <gtest/gtest.h>
#include <osipparser2/osip_parser.h>

#include <cstring>

#include "daemon/Globals.h"
#include "daemon/sip/CallTable.h"
#include "daemon/sip/OrvikSipTalk.h"

#include <arpa/inet.h>

namespace {

// Turns a small integer into a distinct, 16-aligned pointer value so call slots can be told apart;
// the tests only compare these values.
orvik::sip::SipContext* ctx(int n) { return reinterpret_cast<orvik::sip::SipContext*>(n * 16); }

// set() on a call id it already holds updates that slot, and on a new id it takes the lowest free
// slot; a tid of -1 keeps the slot occupied but not yet answered.
TEST(CallTable, SlotsFollowTheirCallIds) {
    CallTable t;
    EXPECT_FALSE(t.any());
    // An empty table reports -1 for its first tid.
    EXPECT_EQ(-1, t.first_tid());
    t.set(7, -1, -1, nullptr);  // a fork before its first response
    t.set(8, -1, -1, nullptr);
    EXPECT_TRUE(t.any());
    // Occupied slots that still hold tid -1 do not count, so the answer stays -1.
    EXPECT_EQ(-1, t.first_tid());
    t.set(8, 21, 3, ctx(1));  // its first response fills the slot it has
    EXPECT_EQ(21, t.first_tid());
    // last_with_tid() gives a slot index, here 1, not a tid value.
    EXPECT_EQ(1, t.last_with_tid());
    EXPECT_EQ(8, t.cid[1]);
    EXPECT_EQ(ctx(1), t.ctx[1]);
    t.remove(7);
    EXPECT_FALSE(t.contains(7));
    t.set(9, 30, 4, ctx(2));  // the lowest free slot is taken again
    EXPECT_EQ(9, t.cid[0]);
    // Slot 0 now holds tid 30 and slot 1 holds tid 21, yet 30 is returned, so first_tid() follows
    // slot order, not the smallest tid.
    EXPECT_EQ(30, t.first_tid());
    EXPECT_EQ(1, t.last_with_tid());
    t.remove(8);
    t.remove(9);
    EXPECT_FALSE(t.any());
    // Removal resets a slot to tid -1 and a null context, not just its call id.
    EXPECT_EQ(-1, t.tid[0]);
    EXPECT_EQ(nullptr, t.ctx[0]);
}

// Every slot is filled with call ids 100 upward, slot i holding tid i, before a call with a new id
// is tried.
TEST(CallTable, AFullTableIgnoresAnEleventhCall) {
    CallTable t;
    for (int i = 0; i < CallTable::kSlots; ++i) t.set(100 + i, i, i, ctx(1));
    // A copy of the full table so the arrays can be compared bytewise after the refused set().
    CallTable before = t;
    t.set(200, 99, 99, ctx(2));
    EXPECT_FALSE(t.contains(200));
    EXPECT_EQ(0, memcmp(before.cid, t.cid, sizeof t.cid));
    EXPECT_EQ(0, memcmp(before.tid, t.tid, sizeof t.tid));
    // Call id 105 went into slot 5 because the loop filled slots in order; a full table still
    // accepts updates to an id it holds.
    t.set(105, 55, 5, ctx(2));  // a known call still updates in place
    EXPECT_EQ(55, t.tid[5]);
    // clear() empties every slot at once.
    t.clear();
    EXPECT_FALSE(t.any());
}

// One comparison case: two URI strings and whether they name the same address.
struct SameAddress {
    const char* a;
    const char* b;
    bool same;
};

class SipSameAddress : public ::testing::TestWithParam<SameAddress> {};

// Each pair is checked in both orders, so the comparison must be symmetric.
TEST_P(SipSameAddress, ComparesHostTextAndPort) {
    const SameAddress& c = GetParam();
    EXPECT_EQ(c.same, sip_same_address(c.a, c.b)) << c.a << " vs " << c.b;
    EXPECT_EQ(c.same, sip_same_address(c.b, c.a));
}

// Per the cases: a missing port matches 5060, the user part is ignored, a host name never matches
// an IP address because hosts are compared as text, and unparsable or empty text never matches.
INSTANTIATE_TEST_SUITE_P(
    Cases, SipSameAddress,
    ::testing::Values(SameAddress{"sip:100@192.168.68.1", "sip:192.168.68.1:5060", true},
                      SameAddress{"sip:100@192.168.68.1:5070", "sip:192.168.68.1:5060", false},
                      SameAddress{"sip:a@server.example", "sip:b@server.example", true},
                      SameAddress{"sip:a@server.example", "sip:b@192.0.2.1", false},
                      SameAddress{"sip:a@192.168.68.1:15060", "sip:192.168.68.1:15060", true},
                      SameAddress{"not a uri", "sip:192.168.68.1", false},
                      SameAddress{"", "sip:192.168.68.1", false}));

// Parses text into a new osip URI without checking the parse result; the helper does not free it
// and hands it to UriPtr.
orvik::sip::UriPtr uri(const char* text) {
    osip_uri_t* u = nullptr;
    osip_uri_init(&u);
    osip_uri_parse(u, text);
    return orvik::sip::UriPtr(u);
}

// Builds a bare INVITE with only a method, From, To and an optional Route; the caller frees it
// with osip_message_free.
osip_message_t* invite(const char* from, const char* to, const char* route = nullptr) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    osip_message_set_method(m, osip_strdup("INVITE"));
    osip_message_set_from(m, from);
    osip_message_set_to(m, to);
    if (route) osip_message_set_route(m, route);
    return m;
}

// g_sys_config is global, so the three fields the tests change are saved in SetUp and written back
// in TearDown to keep later tests unaffected.
class Addressing : public ::testing::Test {
protected:
    void SetUp() override {
        saved_enable_ = g_sys_config.snapshot()->sip_enable;
        snprintf(saved_outbound_, sizeof saved_outbound_, "%s", g_sys_config.snapshot()->sip_outbound);
        saved_srv_ = g_sys_config.snapshot()->sip_dns_srv;
        // What a talk registration to 192.168.68.1 and a SIP account at proxy.example leave.
        snprintf(agent.m_talk_registrar, sizeof agent.m_talk_registrar, "sip:192.168.68.1:5060");
        agent.m_talk_registrar_uri = uri("sip:192.168.68.1:5060");
        agent.m_talk_domain_uri = uri("sip:192.168.68.1");
        snprintf(agent.m_sip_proxy, sizeof agent.m_sip_proxy, "sip:proxy.example");
        agent.m_sip_proxy_uri = uri("sip:proxy.example");
        agent.m_sip_realm_uri = uri("sip:realm.example");
        // The SIP account is switched on so its proxy and realm count as servers.
        g_sys_config.update([&](SysConfigValues& v) { v.sip_enable = 1; });
    }
    void TearDown() override {
        g_sys_config.update([&](SysConfigValues& v) {
            v.sip_enable = saved_enable_;
            snprintf(v.sip_outbound, sizeof v.sip_outbound, "%s", saved_outbound_);
            v.sip_dns_srv = saved_srv_;
        });
    }
    // Returns the first Route as text, or "" when there is none or it cannot be printed, and also
    // expects that set_route left exactly one Route.
    std::string route_of(osip_message_t* m) {
        osip_route_t* r = nullptr;
        char* s = nullptr;
        if (osip_message_get_route(m, 0, &r) < 0 || osip_route_to_str(r, &s) != 0) return "";
        std::string out = s;
        osip_free(s);
        EXPECT_EQ(1, osip_list_size(&m->routes)) << "only the agent's own route is left";
        return out;
    }
    OrvikSipTalk agent;
    int saved_enable_ = 0, saved_srv_ = 0;
    char saved_outbound_[64] = {};
};

// Port 5070 differs from the registrar's 5060, so it is not the talk server; the SIP server is
// matched by the realm URI.
TEST_F(Addressing, ServersAreRecognisedByAddress) {
    EXPECT_TRUE(agent.is_talk_server("sip:100@192.168.68.1"));
    EXPECT_FALSE(agent.is_talk_server("sip:100@192.168.68.1:5070"));
    EXPECT_TRUE(agent.is_sip_server("sip:200@realm.example"));
    EXPECT_FALSE(agent.is_sip_server("sip:200@10.0.0.9"));
    // With the account disabled, even the realm host is not a SIP server.
    g_sys_config.update([&](SysConfigValues& v) { v.sip_enable = 0; });
    EXPECT_FALSE(agent.is_sip_server("sip:200@realm.example")) << "a disabled account names no server";
}

// A Route naming the talk domain marks a request for the talk server regardless of its To; with no
// Route, the To host is checked against the account proxy.
TEST_F(Addressing, MessagesAreClassifiedByRouteFromAndTo) {
    osip_message_t* by_route = invite("<sip:a@10.1.1.1>", "<sip:b@10.1.1.2>", "<sip:192.168.68.1;lr>");
    osip_message_t* by_to = invite("<sip:a@10.1.1.1>", "<sip:b@proxy.example>");
    osip_message_t* neither = invite("<sip:a@10.1.1.1>", "<sip:b@10.1.1.2>");
    EXPECT_TRUE(agent.to_talk_server(by_route));
    EXPECT_FALSE(agent.to_sip_server(by_route));
    EXPECT_TRUE(agent.to_sip_server(by_to));
    EXPECT_FALSE(agent.to_talk_server(neither));
    EXPECT_FALSE(agent.to_sip_server(neither));
    for (auto* m : {by_route, by_to, neither}) osip_message_free(m);
}

struct RouteCase {
    const char* name;
    const char* to;
    const char* outbound;
    int dns_srv;
    int srv_port;
    const char* route;  // "" when the request keeps its own
};

// Runs each route case on the Addressing fixture and its prepared agent.
class SetRoute : public Addressing, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(SetRoute, RoutesByTheServerTheRequestGoesTo) {
    const RouteCase& c = GetParam();
    g_sys_config.update([&](SysConfigValues& v) {
        snprintf(v.sip_outbound, sizeof v.sip_outbound, "%s", c.outbound);
        v.sip_dns_srv = c.dns_srv;
    });
    // The port is set directly on the agent for the DNS SRV cases.
    agent.m_srv_port = c.srv_port;
    // Two Routes exist before set_route, so a single Route afterwards shows they were replaced and
    // two show they were kept.
    osip_message_t* m = invite("<sip:1011111@10.1.1.1>", c.to, "<sip:old.example;lr>");
    osip_message_set_route(m, "<sip:older.example;lr>");
    agent.set_route(m);
    if (*c.route)
        EXPECT_EQ(c.route, route_of(m));
    else
        EXPECT_EQ(2, osip_list_size(&m->routes));
    osip_message_free(m);
}

// Talk requests get the registrar with its port; account requests get the proxy, or the outbound
// server if set, a bare address gaining the sip: prefix, and with DNS SRV on the SRV port is
// added; a request to neither server keeps its Routes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetRoute,
    ::testing::Values(
        RouteCase{"talk_server", "<sip:100@192.168.68.1>", "", 0, -1, "<sip:192.168.68.1:5060;lr>"},
        RouteCase{"account_proxy", "<sip:200@proxy.example>", "", 0, -1, "<sip:proxy.example;lr>"},
        RouteCase{"srv_port", "<sip:200@proxy.example>", "", 1, 5070, "<sip:proxy.example:5070;lr>"},
        RouteCase{"bare_outbound", "<sip:200@proxy.example>", "10.0.0.9", 0, -1, "<sip:10.0.0.9;lr>"},
        RouteCase{"outbound_with_srv", "<sip:200@proxy.example>", "sip:out.example", 1, 5080,
                  "<sip:out.example:5080;lr>"},
        RouteCase{"other_unit", "<sip:300@10.1.1.2>", "", 0, -1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// set_contact drops both existing Contacts and leaves one whose host comes from m_talk_contact.
TEST_F(Addressing, ContactNamesTheServerAccountOrTheUnit) {
    snprintf(agent.m_talk_contact, sizeof agent.m_talk_contact, "<sip:1011111@10.9.9.9:5060>");
    snprintf(agent.m_talk_id, sizeof agent.m_talk_id, "1011111");
    osip_message_t* m = invite("<sip:1011111@10.1.1.1>", "<sip:100@192.168.68.1>");
    osip_message_set_contact(m, "<sip:first@1.1.1.1>");
    osip_message_set_contact(m, "<sip:second@1.1.1.1>");
    agent.set_contact(m);
    ASSERT_EQ(1, osip_list_size(&m->contacts));
    osip_contact_t* c = nullptr;
    osip_message_get_contact(m, 0, &c);
    EXPECT_STREQ("10.9.9.9", c->url->host);
    osip_message_free(m);
}

// The SIP stacks' known peers: the family as the core tells it; the far end of a call only
// while there is a call; nobody else, and never the empty address. None of them is a server.
TEST(KnownPeers, AreTheFamilyAndTheFarEndOfACallInProgress) {
    using orvik::sip::SipSender;
    OrvikSipTalk agent;
    auto addr = [](const char* ip) {
        in_addr a{};
        inet_pton(AF_INET, ip, &a);
        return a.s_addr;
    };
    // The family predicate accepts only 10.0.0.7.
    agent.set_family([](uint32_t ipv4) {
        in_addr family{};
        inet_pton(AF_INET, "10.0.0.7", &family);
        return ipv4 == family.s_addr;
    });
    EXPECT_EQ(SipSender::peer, agent.known_peer(addr("10.0.0.7")));
    EXPECT_EQ(SipSender::stranger, agent.known_peer(addr("10.0.0.9")));
    EXPECT_EQ(SipSender::stranger, agent.known_peer(0));
    osip_from_t* f = nullptr;
    osip_from_init(&f);
    osip_from_parse(f, "<sip:door@10.0.0.5>");
    agent.set_remote_uri(f);
    osip_from_free(f);
    // A remote URI with m_answered set still does not make its host a peer, as the expectation's
    // message states.
    agent.m_answered = 1;
    EXPECT_EQ(SipSender::stranger, agent.known_peer(addr("10.0.0.5"))) << "no call in progress";
    // The flag is put back before the agent is destroyed.
    agent.m_answered = 0;
}

// The remote URI keeps its port when given, drops the display name and tag, is cut to the field
// size minus the terminator, and a null From empties it.
TEST(RemoteUri, IsWrittenWithOrWithoutPortAndCutToItsField) {
    OrvikSipTalk agent;
    osip_from_t* f = nullptr;
    osip_from_init(&f);
    osip_from_parse(f, "\"Door\" <sip:door@10.0.0.5:5062>;tag=1");
    agent.set_remote_uri(f);
    EXPECT_STREQ("sip:door@10.0.0.5:5062", agent.m_remote_uri);
    osip_from_free(f);

    osip_from_init(&f);
    osip_from_parse(f, "<sip:door@10.0.0.5>");
    agent.set_remote_uri(f);
    EXPECT_STREQ("sip:door@10.0.0.5", agent.m_remote_uri);
    osip_from_free(f);

    std::string longuser(300, 'u');
    osip_from_init(&f);
    osip_from_parse(f, ("<sip:" + longuser + "@10.0.0.5>").c_str());
    agent.set_remote_uri(f);
    EXPECT_EQ(sizeof agent.m_remote_uri - 1, strlen(agent.m_remote_uri));
    osip_from_free(f);
    agent.set_remote_uri(nullptr);
    EXPECT_STREQ("", agent.m_remote_uri);
}

// One Call-Info case and the expected answer deadline in seconds after the fixed clock.
struct AnswerAfter {
    const char* name;
    const char* call_info;  // "" none
    int deadline;           // seconds from now, -1 unchanged
};

class AnswerAfterCase : public ::testing::TestWithParam<AnswerAfter> {};

// A fixed time so the deadline is exactly 1000000 plus the case's seconds.
time_t fixed_clock() { return 1000000; }

TEST_P(AnswerAfterCase, SetsTheDeadline) {
    const AnswerAfter& c = GetParam();
    OrvikSipTalk agent;
    agent.set_clock(&fixed_clock);
    osip_message_t* m = invite("<sip:a@10.1.1.1>", "<sip:b@10.1.1.2>");
    if (*c.call_info) osip_message_set_call_info(m, c.call_info);
    agent.check_answer_after(m);
    // A deadline of -1 expects 0, so a new agent starts with m_answer_after at 0 and an unusable
    // header leaves it there.
    EXPECT_EQ(c.deadline < 0 ? 0 : fixed_clock() + c.deadline, agent.m_answer_after);
    osip_message_free(m);
}

// answer-after=0 and a parameter without a value both give 2 seconds, 1000002; the parameter name
// is matched case-sensitively, so Answer-After is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerAfterCase,
    ::testing::Values(AnswerAfter{"zero_is_two", "<http://x/>;answer-after=0", 2},
                      AnswerAfter{"ten", "<http://x/>;purpose=info;answer-after=10", 10},
                      AnswerAfter{"no_value", "<http://x/>;answer-after", 2},
                      AnswerAfter{"other_case", "<http://x/>;Answer-After=10", -1},
                      AnswerAfter{"no_header", "", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// One unit kind, given by g_panel, panel mode and index, and the talk id it should produce.
struct TalkId {
    const char* name;
    int panel, mode, index;
    const char* id;
};

class TalkIdCase : public ::testing::TestWithParam<TalkId> {};

TEST_P(TalkIdCase, FollowsTheUnitKind) {
    const TalkId& c = GetParam();
    // The panel flag and mode fields are saved so the case can be undone afterwards.
    int saved_panel = g_panel, saved_mode = g_sys_config.snapshot()->panel_mode, saved_index = g_sys_config.snapshot()->panel_index;
    g_panel = c.panel;
    g_sys_config.update([&](SysConfigValues& v) {
        v.panel_mode = c.mode;
        v.panel_index = c.index;
        // Building, unit, floor and family are the same in every case, so ids differ only by unit
        // kind, mode and index.
        v.talk_building = 1;
        v.talk_unit = 1;
        v.talk_floor = 11;
        v.talk_family = 11;
    });
    OrvikSipTalk agent;
    snprintf(agent.m_talk_id, sizeof agent.m_talk_id, "kept");
    // "kept" shows whether build_talk_id wrote an id at all.
    agent.build_talk_id();
    EXPECT_STREQ(c.id, agent.m_talk_id);
    g_panel = saved_panel;
    g_sys_config.update([&](SysConfigValues& v) {
        v.panel_mode = saved_mode;
        v.panel_index = saved_index;
    });
}

// Mode 2 yields a prefix followed by the indoor id; an unknown panel mode leaves m_talk_id
// untouched.
INSTANTIATE_TEST_SUITE_P(Cases, TalkIdCase,
                         ::testing::Values(TalkId{"indoor", 0, 0, 1, "1011111"},
                                           TalkId{"panel_mode0", 1, 0, 1, "1019901"},
                                           TalkId{"panel_mode1", 1, 1, 7, "20007"},
                                           TalkId{"panel_mode2", 1, 2, 3, "30001011111"},
                                           TalkId{"panel_other_mode", 1, 5, 1, "kept"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
