/*
 * Tests PayloadDesc: set_rtpmap splits an rtpmap text into name, clock rate and channels, and
 * codec_id maps the name to a codec number. With no rtpmap line, a static payload type falls back
 * to its built-in entry. set_fmtp stores the format text, and format_param reads one named number
 * out of it.
 */
#include "media/rtp/PayloadDesc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RtpmapCase {
    int type;
    const char* text;  // null: no rtpmap line
    const char* name;
    int clock_rate;
    int channels;
    // Expected codec_id(), 0 when the name maps to no codec.
    int codec;
};

class RtpmapTest : public ::testing::TestWithParam<RtpmapCase> {};

TEST_P(RtpmapTest, SplitsTextAndMapsCodec) {
    const RtpmapCase& c = GetParam();
    PayloadDesc pd;
    pd.type = c.type;
    pd.set_rtpmap(c.text);
    EXPECT_STREQ(pd.name, c.name);
    EXPECT_EQ(pd.clock_rate, c.clock_rate);
    EXPECT_EQ(pd.channels, c.channels);
    EXPECT_EQ(pd.codec_id(), c.codec);
}

// A missing clock rate or one that is no number gives 0, and a missing channel count gives 1.
// Fields after the channels are ignored. Names match without regard to case but as a whole, so
// H265X maps to nothing. Null text gives types 0 and 8 their 8000 Hz defaults, while dynamic 96
// stays empty with 0 channels.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtpmapTest,
    ::testing::Values(
        RtpmapCase{101, "telephone-event/8000/1", "telephone-event", 8000, 1, 0},
        RtpmapCase{96, "H264/90000", "H264", 90000, 1, 28},
        RtpmapCase{96, "h264/90000", "h264", 90000, 1, 28},
        RtpmapCase{98, "H265/90000", "H265", 90000, 1, 147},
        RtpmapCase{98, "h265/90000", "h265", 90000, 1, 147},
        RtpmapCase{98, "H265X/90000", "H265X", 90000, 1, 0},
        RtpmapCase{96, "MP4V-ES/90000", "MP4V-ES", 90000, 1, 13},
        RtpmapCase{26, "MJPEG/90000", "MJPEG", 90000, 1, 8},
        RtpmapCase{0, "PCMU", "PCMU", 0, 1, 0x10006},
        RtpmapCase{97, "opus/48000/2/extra", "opus", 48000, 2, 0},
        RtpmapCase{97, "L16/x", "L16", 0, 1, 0},
        RtpmapCase{8, nullptr, "PCMA", 8000, 1, 0x10007},
        RtpmapCase{0, nullptr, "PCMU", 8000, 1, 0x10006},
        RtpmapCase{96, nullptr, "", 0, 0, 0}));

// A null rtpmap on a dynamic type keeps the text set before.
TEST(PayloadDesc, NoRtpmapLeavesDynamicTypeUntouched) {
    PayloadDesc pd;
    pd.type = 96;
    pd.set_rtpmap("H264/90000");
    pd.set_rtpmap(nullptr);
    EXPECT_STREQ(pd.rtpmap, "H264/90000");
}

// The 300-character name is cut to 127 characters in both fields, so "/8000" never survives.
TEST(PayloadDesc, OverlongRtpmapIsCut) {
    PayloadDesc pd;
    std::string longname(300, 'A');
    pd.set_rtpmap((longname + "/8000").c_str());
    EXPECT_EQ(std::string(pd.rtpmap), longname.substr(0, 127));
    EXPECT_EQ(std::string(pd.name), longname.substr(0, 127));
}

TEST(PayloadDesc, FmtpReplacedAndCleared) {
    PayloadDesc pd;
    pd.set_fmtp("0-11");
    ASSERT_NE(pd.fmtp, nullptr);
    EXPECT_STREQ(pd.fmtp, "0-11");
    pd.set_fmtp("0-15");
    EXPECT_STREQ(pd.fmtp, "0-15");
    pd.set_fmtp(nullptr);
    EXPECT_EQ(pd.fmtp, nullptr);
}

struct ParamCase {
    const char* fmtp;  // null: none
    int value;         // of packetization-mode, -1 when absent or no number
};

class FormatParam : public ::testing::TestWithParam<ParamCase> {};

TEST_P(FormatParam, ReadsOneNamedNumber) {
    PayloadDesc pd;
    pd.set_fmtp(GetParam().fmtp);
    // The -1 passed in is what comes back when no value is found.
    EXPECT_EQ(pd.format_param("packetization-mode", -1), GetParam().value);
}

// Keys match without regard to case and only as a whole name, ignoring spaces around ';' and '='.
// A value with trailing non-digits, or one too large for the number, yields the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatParam,
    ::testing::Values(ParamCase{"packetization-mode=1;profile-level-id=42e01f", 1},
                      ParamCase{"profile-level-id=42001F; packetization-mode=0", 0},
                      ParamCase{"profile-level-id=42e01f ; Packetization-Mode = 2 ", 2},
                      ParamCase{"profile-level-id=42e01f", -1}, ParamCase{nullptr, -1}, ParamCase{"", -1},
                      ParamCase{"packetization-mode=", -1}, ParamCase{"packetization-mode=1x", -1},
                      ParamCase{"max-packetization-mode=1", -1}, ParamCase{"packetization-mode", -1},
                      ParamCase{"packetization-mode=99999999999999999999", -1}));

}  // namespace
