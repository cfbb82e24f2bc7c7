// Need root. A unit's own talk server sending often beside others: strangers on many addresses
// flooding it with big requests, the far end of a call sending inside and outside its dialog, a
// ringing caller, a slow user interface, the server's name in DNS trouble or with two
// addresses. The server's requests are admitted from the share kept for the unit's servers and
// recognised by every address its name had, and new callers are still taken.
#include "tests/sip/KnownPeerLoad.h"

#include <gtest/gtest.h>

#include <string>

namespace load = orvik::test::load;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainHeap = false;  // the sanitizer's quarantine keeps what was freed
#else
constexpr bool kPlainHeap = true;
#endif

// Runs a unit beside `o`'s senders: it lives, and its talk server has every request answered 200.
void run_and_expect_the_server_served(const load::Options& o, load::Figures& f, std::string& output) {
    orvik::test::UnitPeerLan lan;
    ASSERT_TRUE(lan.up("orvik-kp", load::kNet));
    ASSERT_TRUE(load::run(lan, o, f, &output)) << output;
    EXPECT_TRUE(f.unit_lived) << output;
    EXPECT_EQ(o.seconds * o.rate, f.server_sent);
    EXPECT_EQ(0, f.server_busy);
    EXPECT_EQ(0, f.server_refused);
    EXPECT_EQ(f.server_sent, f.server_ok) << "other " << f.server_other << ", unanswered " << f.server_unanswered;
}

TEST(KnownPeerLoad, ATalkServerAt40PerSecondBesideAFloodFrom64AddressesGetsNo503AndNewCallersAreTaken) {
    load::Options o;
    o.seconds = 20;
    o.rate = 40;
    o.strangers = 64;
    o.callers = 10;
    load::Figures f;
    std::string output;
    run_and_expect_the_server_served(o, f, output);
    // The flood pressed on the unit: the strangers' room was full.
    EXPECT_GT(f.flood_busy.load(), 0) << "flood sent " << f.flood_sent << ", 200 " << f.flood_ok;
    // Callers have the room strangers share, as before: most of them get in beside the flood.
    EXPECT_EQ(o.callers, f.callers);
    EXPECT_GE(2 * f.callers_answered, f.callers) << "refused " << f.callers_busy << ", unanswered " << f.callers_unanswered;
}

// A talk server at 40/s (10 or 20/s when it is known by name) beside what each row adds: it
// gets neither 503 nor 480 and has every request answered; the daemon lives within its
// budget; a call after the far end's rings.
class ServerBeside : public ::testing::TestWithParam<load::Row> {};

TEST_P(ServerBeside, GetsEveryRequestAnsweredAndTheUnitLivesWithinItsBudget) {
    const load::Options& o = GetParam().options;
    load::Figures f;
    std::string output;
    run_and_expect_the_server_served(o, f, output);
    if (o.far != load::Far::none) {
        EXPECT_TRUE(f.far_call_up);
        EXPECT_GT(f.far_sent.load(), 0);
        EXPECT_TRUE(f.next_call_taken) << output;
    }
    if (o.dns != load::Dns::none) {
        EXPECT_GT(f.dns_asked_in_trouble, 0) << "the cached address never expired";
    }
    EXPECT_EQ(o.callers, f.callers_answered) << "refused " << f.callers_busy;
    // Three contexts' budgets and shares, the sockets' buffers and the allocator's slack.
    if (kPlainHeap) {
        EXPECT_LT(f.rss_peak_kb - f.rss_idle_kb, 24 * 1024) << "idle " << f.rss_idle_kb << " kB";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ServerBeside, ::testing::ValuesIn(load::rows()),
                         [](const ::testing::TestParamInfo<load::Row>& i) { return i.param.name; });

}  // namespace
