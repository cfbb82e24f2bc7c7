// SDP text from a parsed message: what the unit sends as its own description.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sipstack/SipSdp.h"

namespace {

// Wraps sip_sdp_parse's result in SdpPtr so the tests own it; a failed parse leaves the pointer
// null, which callers assert against.
orvik::sip::SdpPtr parse(const std::string& text) {
    return orvik::sip::SdpPtr(sip_sdp_parse(text.c_str(), text.size()));
}

TEST(SipSdpText, ParsedBodyComesBackAsCrLfTextThatParsesToTheSame) {
    // Bare line feeds in, as some peers send them.
    const std::string body =
        "v=0\no=door 7 9 IN IP4 192.0.2.10\ns=talk\nc=IN IP4 192.0.2.10\nt=0 0\n"
        "m=audio 7078 RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\na=rtpmap:101 telephone-event/8000\n"
        "m=video 9078 RTP/AVPF 102\na=rtpmap:102 H264/90000\na=rtcp-fb:102 nack pli\n";
    orvik::sip::SdpPtr sdp = parse(body);
    ASSERT_NE(sdp.get(), nullptr);
    // The input had bare line feeds, and the text comes back with CRLF line ends.
    std::string text = sip_sdp_text(sdp.get());
    ASSERT_EQ(text.rfind("v=0\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nm=video 9078 RTP/AVPF 102\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\na=rtcp-fb:102 nack pli\r\n"), std::string::npos) << text;
    // The text starts with "v=0\r\n", so the first LF is at index 4 and at - 1 never reads before
    // the start.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        EXPECT_EQ(text[at - 1], '\r') << "bare line feed at " << at;

    // Printing the reparsed text must give the same string, so the output is stable across round
    // trips.
    orvik::sip::SdpPtr again = parse(text);
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(sip_sdp_text(again.get()), text);
}

// A null description gives an empty string.
TEST(SipSdpText, NoMessageGivesNoText) { EXPECT_EQ(sip_sdp_text(nullptr), ""); }

}  // namespace
