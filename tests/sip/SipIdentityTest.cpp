// INFO DTMF values, this unit's display name, a peer's place read from its display name, and
// what the registrations read from the server's answers (Via, Contact expires, realms).
#include <gtest/gtest.h>
#include <osipparser2/osip_parser.h>

#include <cstring>
#include <string>

#include "base/SysConfig.h"
#include "daemon/sip/SipInfo.h"
#include "daemon/sip/SipRegistrar.h"
#include "sipstack/SipContext.h"

namespace {

// Passes the body with its exact size, so the parse never relies on a terminating NUL.
char dtmf(const std::string& body) { return dtmf_from_info(body.data(), body.size()); }

TEST(SipInfoDtmf, BodiesGiveTheirCharacter) {
    struct Case {
        const char* body;
        char want;
    };
    // The values follow the RFC 4733 event codes: 0–9 are digits, 10 is '*', 11 is '#' and 12–15
    // are 'A'–'D'. Anything else gives 0. In "Signal= 1 1", the spaces are dropped to leave "11",
    // which is '#'.
    const Case cases[] = {
        {"Signal=5\r\nDuration=160\r\n", '5'},
        {"Signal=#\r\n", '#'},
        {"Signal=#", 0},  // no line end: the value may be cut
        {"Signal=\r\n", 0},
        {"Signal= 1 1\r\n", '#'},  // spaces go before the value is read
        {"Signal=10\n", '*'},
        {"Signal=12\r\n", 'A'},
        {"Signal=15\r\n", 'D'},
        {"Signal=16\r\n", 0},
        {"Signal=123\r\n", 0},
        {"Signal=\xff\r\n", 0},
        {"Signal= \r\n", 0},
        {"signal=5\r\n", 0},  // exact case
        {"Sig=5\r\n", 0},
        {"Duration=160\r\nSignal=5\r\n", 0},  // only the first '=' counts
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, dtmf(c.body)) << c.body;
}

TEST(SipInfoDtmf, ValueLongerThan64IsIgnored) {
    // 62 spaces plus "11" make a 64-character value, which is still read. With 63 spaces the value
    // is 65 characters long and is ignored.
    EXPECT_EQ('#', dtmf("Signal=" + std::string(62, ' ') + "11\r\n"));
    EXPECT_EQ(0, dtmf("Signal=" + std::string(63, ' ') + "11\r\n"));
}

TEST(SipInfoDtmf, ValueStopsAtTheBodyLengthNotAtItsTerminator) {
    const char body[] = "Signal=#\r\n";
    // Length 8 covers "Signal=#" only, so the "\r\n" that ends the value lies outside the body and
    // nothing is returned. A null body also gives 0, whatever its length.
    EXPECT_EQ(0, dtmf_from_info(body, 8, nullptr)) << "the line end lies past the body";
    EXPECT_EQ(0, dtmf_from_info(nullptr, 10, nullptr));
}

// Floor 11 and family 11 are written as "1111" in the display names below. Panel index 1 shows up
// as "P-…-1" and "W-0001".
void configure(SysConfigValues& c, int orvik_display, const char* name, int mode) {
    c.talk_building = 1;
    c.talk_unit = 1;
    c.talk_floor = 11;
    c.talk_family = 11;
    c.panel_index = 1;
    c.panel_mode = mode;
    c.talk_orvik_display = orvik_display;
    // snprintf cuts the name to fit talk_name and always NUL-terminates it.
    snprintf(c.talk_name, sizeof c.talk_name, "%s", name);
}

TEST(SipInfoDisplayName, UnitKindsAndNames) {
    struct Case {
        int panel, mode, orvik_display;
        const char* name;
        const char* want;
    };
    // Each row gives the panel, mode and orvik_display flag, then the name and the expected text.
    // With orvik_display 0 the text is just the name, which may be empty.
    const Case cases[] = {
        {0, 0, 1, "", "M-1-1-1111"},
        {0, 1, 1, "Kitchen", "M-1-1-1111-Kitchen"},
        {1, 0, 1, "", "P-1-1-1"},
        {1, 1, 1, "", "W-0001"},
        {1, 2, 1, "Gate", "F-1-1-1111-Gate"},
        {0, 0, 0, "", ""},
        {0, 0, 0, "Hall", "Hall"},
    };
    for (const Case& c : cases) {
        SysConfigValues config;
        configure(config, c.orvik_display, c.name, c.mode);
        EXPECT_EQ(c.want, unit_display_name(config, c.panel)) << c.want;
    }
}

TEST(SipInfoDisplayName, CutTo127Characters) {
    SysConfigValues c;
    configure(c, 1, std::string(127, 'n').c_str(), 0);
    std::string text = unit_display_name(c, 0);
    // The 11-character prefix "M-1-1-1111-" survives the cut, so 116 of the 'n's remain.
    EXPECT_EQ(127u, text.size());
    EXPECT_EQ(0u, text.find("M-1-1-1111-nnn"));
}

TEST(SipInfoPeerIdentity, DecodesEveryKind) {
    struct Case {
        const char* text;
        int building, unit, floor, family;
        bool has_name;
        const char* name;
    };
    // "1205" splits into floor 12 and family 5. P and W kinds get floor 99. Text without a known
    // kind becomes the whole name. Numbers that cannot be read give 0.
    const Case cases[] = {
        {"M-1-1-1111-Alice", 1, 1, 11, 11, true, "Alice"},
        {"F-2-3-1205", 2, 3, 12, 5, false, ""},
        {"P-4-5-6-Gate", 4, 5, 99, 6, true, "Gate"},
        {"W-0001", 0, 0, 99, 1, false, ""},
        {"C-7-Guard", 0, 0, 0, 7, true, "Guard"},
        {"Alice", 0, 0, 0, 0, true, "Alice"},
        {"X-1-2", 0, 0, 0, 0, true, "X-1-2"},
        {"M-x-1-abc", 0, 1, 0, 0, false, ""},
        {"M", 0, 0, 0, 0, true, "M"},
        {"", 0, 0, 0, 0, true, ""},
    };
    for (const Case& c : cases) {
        PeerIdentity id = decode_display_name(c.text);
        EXPECT_EQ(c.building, id.building) << c.text;
        EXPECT_EQ(c.unit, id.unit) << c.text;
        EXPECT_EQ(c.floor, id.floor) << c.text;
        EXPECT_EQ(c.family, id.family) << c.text;
        EXPECT_EQ(c.has_name, id.has_name) << c.text;
        EXPECT_EQ(c.name, id.name) << c.text;
    }
}

TEST(SipInfoPeerIdentity, LongNamesAreCutAndManyPartsStayBounded) {
    std::string text = "M-1-1-1111-" + std::string(400, 'a');
    // The name is cut to kMaxName.
    EXPECT_EQ(PeerIdentity::kMaxName, decode_display_name(text.c_str()).name.size());
    std::string dashes(1000, '-');
    // A text made only of dashes still yields a name of kMaxName characters. A null text gives all
    // zeros.
    EXPECT_EQ(dashes.substr(0, PeerIdentity::kMaxName), decode_display_name(dashes.c_str()).name);
    EXPECT_EQ(0, decode_display_name(nullptr).building);
}

// --- what the registrations read from responses --------------------------------------------

class Parsed {
public:
    explicit Parsed(const std::string& text) {
        // The library is initialised before any message is parsed.
        orvik::sip::SipContext::init_library();
        osip_message_init(&m_);
        // On a failed parse the message is freed and the pointer stays null, so get() returns null
        // and each test's ASSERT catches it.
        if (osip_message_parse(m_, text.data(), text.size()) != 0) {
            osip_message_free(m_);
            m_ = nullptr;
        }
    }
    ~Parsed() {
        // Frees only a message that parsed.
        if (m_) osip_message_free(m_);
    }
    const osip_message_t* get() const { return m_; }

private:
    osip_message_t* m_ = nullptr;
};

// A minimal 200 to a REGISTER; `extra` headers go before From.
std::string response(const std::string& extra) {
    return "SIP/2.0 200 OK\r\n" + extra +
           "From: <sip:1011111@10.77.0.2>;tag=1\r\nTo: <sip:1011111@10.77.0.2>;tag=2\r\n"
           "Call-ID: abc\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
}

TEST(SipRegistrarAnswers, PublicAddressFromTheFirstVia) {
    struct Case {
        const char* via;
        int rc;
        const char* address;
        int port;
    };
    // "received" gives the address and the rport value gives the port. A bare rport falls back to
    // the listen port passed in, 5062. Without received or rport the call returns -1. A TCP Via
    // also returns -1, leaving port at the listen port.
    const Case cases[] = {
        {"SIP/2.0/UDP 10.77.0.1:5062;branch=z9hG4bK1;received=10.0.0.5;rport=6000", 0, "10.0.0.5", 6000},
        {"SIP/2.0/UDP 10.77.0.1:5062;branch=z9hG4bK1;rport=6000", 0, "10.77.0.1", 6000},
        {"SIP/2.0/UDP 10.77.0.1:5062;branch=z9hG4bK1;rport", 0, "10.77.0.1", 5062},  // our listen port
        {"SIP/2.0/UDP 10.77.0.1:5070;branch=z9hG4bK1;received=10.0.0.5", 0, "10.0.0.5", 5070},
        {"SIP/2.0/UDP 10.77.0.1:5070;branch=z9hG4bK1", -1, "", 5070},
        {"SIP/2.0/TCP 10.77.0.1:5070;branch=z9hG4bK1;received=10.0.0.5;rport=6000", -1, "", 5062},
    };
    for (const Case& c : cases) {
        Parsed m(response(std::string("Via: ") + c.via + "\r\n"));
        ASSERT_TRUE(m.get()) << c.via;
        std::string address;
        int port = 0;
        EXPECT_EQ(c.rc, via_public_address(m.get(), 5062, &address, &port)) << c.via;
        EXPECT_EQ(c.address, address) << c.via;
        EXPECT_EQ(c.port, port) << c.via;
    }
    std::string address;
    int port = 0;
    Parsed none(response(""));
    // A response without a Via and a null message both give -1.
    EXPECT_EQ(-1, via_public_address(none.get(), 5062, &address, &port));
    EXPECT_EQ(-1, via_public_address(nullptr, 5062, &address, &port));
}

TEST(SipRegistrarAnswers, IntervalFromTheFirstContactParameter) {
    struct Case {
        const char* contact;
        int want;
    };
    // The expected values fit half the expiry minus 30, never less than 30. For example, 3600
    // gives 1800 - 30 = 1770, 200 gives 70, and 60 gives 0, raised to 30.
    const Case cases[] = {
        {"<sip:100@10.77.0.1:5062>;expires=3600", 1770},
        {"<sip:100@10.77.0.1:5062>;expires=60", 30},
        {"<sip:100@10.77.0.1:5062>;expires=120", 30},
        {"<sip:100@10.77.0.1:5062>;expires=200", 70},
        {"<sip:100@10.77.0.1:5062>;q=1;expires=3600", -1},  // only the first parameter
        {"<sip:100@10.77.0.1:5062>", -1},
    };
    for (const Case& c : cases) {
        Parsed m(response(std::string("Via: SIP/2.0/UDP 10.77.0.1;branch=z9hG4bK1\r\nContact: ") + c.contact + "\r\n"));
        ASSERT_TRUE(m.get()) << c.contact;
        EXPECT_EQ(c.want, learned_interval(m.get())) << c.contact;
    }
    // A null message gives -1.
    EXPECT_EQ(-1, learned_interval(nullptr));
}

TEST(SipRegistrarAnswers, RealmOfTheChallenge) {
    struct Case {
        const char* headers;
        const char* want;
    };
    // When both challenges are present, the Proxy-Authenticate realm wins. An empty realm and a
    // missing challenge both give "".
    const Case cases[] = {
        {"WWW-Authenticate: Digest realm=\"pbx.example\", nonce=\"n\"\r\n", "pbx.example"},
        {"WWW-Authenticate: Digest realm=\"a\", nonce=\"n\"\r\nProxy-Authenticate: Digest realm=\"b\", nonce=\"n\"\r\n",
         "b"},
        {"WWW-Authenticate: Digest realm=\"\", nonce=\"n\"\r\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        Parsed m("SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 10.77.0.1;branch=z9hG4bK1\r\n" + std::string(c.headers) +
                 "From: <sip:1@h>;tag=1\r\nTo: <sip:1@h>;tag=2\r\nCall-ID: a\r\nCSeq: 1 REGISTER\r\n"
                 "Content-Length: 0\r\n\r\n");
        ASSERT_TRUE(m.get()) << c.headers;
        EXPECT_EQ(c.want, challenge_realm(m.get())) << c.headers;
    }
}

}  // namespace
