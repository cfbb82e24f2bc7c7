/*
 * Tests SipFramer, which takes stream bytes through feed and hands back whole SIP messages through
 * next. A message is cut where its headers end plus its Content-Length, or the compact form l.
 * feed returns 0, or -1 once the input breaks a limit. After that the framer refuses every later
 * feed and next yields nothing.
 */
#include "sipstack/SipFramer.h"

#include <gtest/gtest.h>

#include <string>

using orvik::sip::SipFramer;

namespace {

const std::string msg1 = "OPTIONS sip:a@b SIP/2.0\r\nContent-Length: 4\r\n\r\nbody";
// Uses the compact l header with 0, so the message ends at the blank line.
const std::string msg2 = "SIP/2.0 200 OK\r\nl: 0\r\n\r\n";

TEST(SipFramer, CutsMessagesByContentLength) {
    SipFramer f;
    std::string stream = "\r\n\r\n" + msg1 + msg2;  // keep-alives first
    std::string out;
    // Byte by byte: nothing comes out before a message is complete.
    for (size_t i = 0; i < stream.size(); ++i) {
        ASSERT_EQ(0, f.feed(&stream[i], 1));
        // The stream holds 4 keep-alive bytes plus msg1, so next stays false until msg1's last
        // body byte is in.
        if (i + 1 < 4 + msg1.size()) { EXPECT_FALSE(f.next(out)) << i; }
        if (i + 1 == 4 + msg1.size()) {
            ASSERT_TRUE(f.next(out));
            EXPECT_EQ(msg1, out);
        }
    }
    ASSERT_TRUE(f.next(out));
    EXPECT_EQ(msg2, out);
    EXPECT_FALSE(f.next(out));
    // Zero means the leading CRLFs were dropped rather than kept in the buffer.
    EXPECT_EQ(0u, f.buffered());
}

TEST(SipFramer, TwoMessagesInOneChunk) {
    SipFramer f;
    std::string both = msg1 + msg2;
    ASSERT_EQ(0, f.feed(both.data(), both.size()));
    std::string out;
    ASSERT_TRUE(f.next(out));
    EXPECT_EQ(msg1, out);
    ASSERT_TRUE(f.next(out));
    EXPECT_EQ(msg2, out);
}

// Each case breaks one limit: a header line longer than max_header, a length too big for any
// count, a 70000-byte body above the limit, and a length that is not a number.
TEST(SipFramer, DisconnectsAbusivePeers) {
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"endless header", "INVITE sip:a@b SIP/2.0\r\nX: " + std::string(SipFramer::max_header + 10, 'x')},
        {"huge length", "INVITE sip:a@b SIP/2.0\r\nContent-Length: 999999999999\r\n\r\n"},
        {"over the body limit", "INVITE sip:a@b SIP/2.0\r\nContent-Length: 70000\r\n\r\n"},
        {"not a number", "INVITE sip:a@b SIP/2.0\r\nContent-Length: x\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SipFramer f;
        EXPECT_EQ(-1, f.feed(c.data.data(), c.data.size())) << c.what;
        std::string out;
        EXPECT_FALSE(f.next(out)) << c.what;
        EXPECT_EQ(-1, f.feed("x", 1)) << c.what;  // stays refused
    }
}

}  // namespace
