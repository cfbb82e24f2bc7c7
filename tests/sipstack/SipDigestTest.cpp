/*
 * Tests that a digest challenge is parsed into a SipDigest and answered. Each test calls
 * parse_value first, and its last argument picks the header name. authorization is called only
 * after parse_value returns 0. Its result is checked by searching for expected fields. Challenges
 * that cannot be answered make parse_value return -1 and leave valid() false.
 */
#include "sipstack/SipDigest.h"

#include <gtest/gtest.h>

#include <string>

using orvik::sip::SipDigest;

namespace {

// RFC 2617's worked example, computed with qop=auth.
TEST(SipDigest, MatchesTheKnownAnswerWithQop) {
    SipDigest d;
    ASSERT_EQ(0, d.parse_value("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                               "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                               false));
    EXPECT_TRUE(d.uses_qop());
    std::string v = d.authorization("Mufasa", "", "Circle Of Life", "", "GET", "/dir/index.html",
                                    1, "0a4f113b");
    EXPECT_NE(std::string::npos, v.find("response=\"6629fae49393a05397450978507c4ef1\"")) << v;
    EXPECT_NE(std::string::npos, v.find("nc=00000001"));
    EXPECT_NE(std::string::npos, v.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""));
    EXPECT_STREQ("Authorization", d.header_name());
}

TEST(SipDigest, WithoutQopAndWithUserIdAndProxy) {
    SipDigest d;
    ASSERT_EQ(0, d.parse_value("Digest realm=\"r\", nonce=\"n\", algorithm=MD5", true));
    EXPECT_FALSE(d.uses_qop());
    EXPECT_STREQ("Proxy-Authorization", d.header_name());
    std::string v = d.authorization("alice", "auth-id", "pw", "", "REGISTER", "sip:r", 1, "c");
    std::string ha1 = SipDigest::md5_hex("auth-id:r:pw");
    // Without qop, the response is MD5(HA1:nonce:HA2), with no nc or cnonce. Here HA1 is
    // md5("auth-id:r:pw") and HA2 is md5("REGISTER:sip:r").
    std::string expect = SipDigest::md5_hex(ha1 + ":n:" + SipDigest::md5_hex("REGISTER:sip:r"));
    EXPECT_NE(std::string::npos, v.find("username=\"auth-id\""));
    EXPECT_NE(std::string::npos, v.find("response=\"" + expect + "\""));
    EXPECT_EQ(std::string::npos, v.find("qop"));
}

TEST(SipDigest, RefusesChallengesItCannotAnswer) {
    // One byte past max_field, used for the nonce and then for the realm, is refused.
    std::string long_nonce(SipDigest::max_field + 1, 'a');
    const std::string cases[] = {
        "Basic realm=\"r\"",
        "Digest realm=\"r\"",                                  // no nonce
        "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256",  // not MD5
        "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",   // only integrity protection
        "Digest realm=\"r\", nonce=\"" + long_nonce + "\"",
        "Digest realm=\"" + long_nonce + "\", nonce=\"n\"",
    };
    for (const auto& c : cases) {
        SipDigest d;
        EXPECT_EQ(-1, d.parse_value(c.c_str(), false)) << c;
        EXPECT_FALSE(d.valid());
    }
}

}  // namespace
