// Need root. A unit's own talk server sending often, while strangers on many addresses flood
// it with big requests: the server's requests are admitted from the share kept for the unit's
// known peers, and new callers from unknown addresses are still taken.
#include "tests/sip/KnownPeerLoad.h"

#include <gtest/gtest.h>

namespace load = orvik::test::load;

namespace {

TEST(KnownPeerLoad, ATalkServerAt40PerSecondBesideAFloodFrom64AddressesGetsNo503AndNewCallersAreTaken) {
    orvik::test::UnitPeerLan lan;
    ASSERT_TRUE(lan.up("orvik-kp", load::kNet));
    load::Options o;
    o.seconds = 20;
    o.rate = 40;
    o.strangers = 64;
    o.callers = 10;
    load::Figures f;
    std::string output;
    ASSERT_TRUE(load::run(lan, o, f, &output)) << output;
    EXPECT_TRUE(f.unit_lived) << output;
    EXPECT_EQ(o.seconds * o.rate, f.server_sent);
    EXPECT_EQ(0, f.server_busy);
    EXPECT_EQ(f.server_sent, f.server_ok) << "other " << f.server_other << ", unanswered " << f.server_unanswered;
    // The flood pressed on the unit: the strangers' room was full.
    EXPECT_GT(f.flood_busy.load(), 0) << "flood sent " << f.flood_sent << ", 200 " << f.flood_ok;
    // Callers have the room strangers share, as before: most of them get in beside the flood.
    EXPECT_EQ(o.callers, f.callers);
    EXPECT_GE(2 * f.callers_answered, f.callers) << "refused " << f.callers_busy << ", unanswered " << f.callers_unanswered;
}

}  // namespace
