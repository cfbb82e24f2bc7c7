/*
 * Checks G.711 payload negotiation, SDP output and coding for the audio encoder and decoder.
 * Offers are scanned as PayloadDesc records built by make_pd: each goes through
 * AudioEncoder::match and, if it matches, select, and is then deleted. render_audio builds a
 * minimal SDP session, lets the encoder add its audio formats and attributes, and returns the text
 * from the m=audio line on. Encoder and decoder open on first use: after a selection, the first
 * encode or decode opens and returns -1, and later calls code. Several tests change the shared
 * g_sys_config flag special_no_telephone and set it back to 0.
 */
#include "media/audio/AudioDecoder.h"
#include "media/audio/AudioEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "daemon/Globals.h"

extern "C" {
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>
}

namespace {

// The caller owns the returned record. Records handed to AudioDecoder::add_payload are not deleted
// here, and one it refuses is deleted by the caller.
PayloadDesc* make_pd(int type, const char* rtpmap = nullptr) {
    auto* pd = new PayloadDesc;
    pd->type = type;
    pd->set_rtpmap(rtpmap);
    return pd;
}

// Scans an offer the way the SDP reader does: every payload that matches is selected.
int scan_offer(AudioEncoder& enc, const std::vector<std::pair<int, const char*>>& offer) {
    // Each record is deleted right after match and select, so neither may keep the pointer. The
    // scan returns the selected type, or -1 if nothing was selected.
    for (auto& [type, map] : offer) {
        PayloadDesc* pd = make_pd(type, map);
        if (enc.match(pd)) enc.select(type);
        delete pd;
    }
    return enc.selected() ? enc.selected()->type : -1;
}

struct MatchCase {
    // When not -1, this type is selected before the offer is scanned.
    int preselected;  // -1: none
    std::vector<std::pair<int, const char*>> offer;
    int expected;  // selected type, -1 none
};

class EncoderMatchTest : public ::testing::TestWithParam<MatchCase> {};

// PCMU (0) must end up selected whether it comes before or after PCMA (8). A later PCMA must not
// replace it, and an earlier PCMA is replaced when PCMU appears.
TEST_P(EncoderMatchTest, PcmuWinsWhateverTheOrder) {
    const MatchCase& c = GetParam();
    AudioEncoder enc{g_sys_config};
    if (c.preselected >= 0) { ASSERT_EQ(enc.select(c.preselected), 0); }
    EXPECT_EQ(scan_offer(enc, c.offer), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderMatchTest,
    ::testing::Values(
        MatchCase{-1, {{8, nullptr}, {0, nullptr}, {101, "telephone-event/8000"}}, 0},
        MatchCase{-1, {{0, nullptr}, {8, nullptr}}, 0},
        MatchCase{-1, {{8, nullptr}}, 8},
        MatchCase{-1, {{96, "pcma/8000"}}, -1},  // matches by name, but only 0 and 8 are selectable
        MatchCase{-1, {{9, "G722/8000"}, {101, "telephone-event/8000"}}, -1},
        MatchCase{8, {{8, nullptr}}, 8},   // same codec never matches again
        MatchCase{0, {{8, nullptr}}, 0}));

// After PCMA is selected, the same record no longer matches.
TEST(AudioEncoder, SecondMatchOfSameCodecIsRefused) {
    AudioEncoder enc{g_sys_config};
    PayloadDesc* pcma = make_pd(8);
    EXPECT_TRUE(enc.match(pcma));
    ASSERT_EQ(enc.select(8), 0);
    EXPECT_FALSE(enc.match(pcma));
    delete pcma;
}

// Only types 0 and 8 are accepted. A refused select leaves the earlier choice in place, and the
// chosen record reports 8000 Hz mono.
TEST(AudioEncoder, SelectOnlyStaticG711) {
    AudioEncoder enc{g_sys_config};
    EXPECT_EQ(enc.select(101), -1);
    EXPECT_EQ(enc.selected(), nullptr);
    ASSERT_EQ(enc.select(8), 0);
    EXPECT_EQ(enc.select(96), -1);
    ASSERT_NE(enc.selected(), nullptr);
    EXPECT_EQ(enc.selected()->type, 8);
    EXPECT_EQ(enc.selected()->clock_rate, 8000);
    EXPECT_EQ(enc.selected()->channels, 1);
    enc.clear_selection();
    EXPECT_EQ(enc.selected(), nullptr);
}

// The session lines are the smallest set the library will print, and the audio line starts with
// port 6000 and no formats. enc.sdp then adds formats and attributes using RTCP port 6001 and the
// nack and trr arguments. The text before m=audio is cut off, or the whole text is kept if that
// line is missing.
std::string render_audio(AudioEncoder& enc, int nack, int trr) {
    sdp_message_t* sdp = nullptr;
    sdp_message_init(&sdp);
    // Each value is a fresh osip_strdup copy, which the SDP message holds until sdp_message_free.
    sdp_message_v_version_set(sdp, osip_strdup("0"));
    sdp_message_o_origin_set(sdp, osip_strdup("t"), osip_strdup("1"), osip_strdup("1"),
                             osip_strdup("IN"), osip_strdup("IP4"), osip_strdup("127.0.0.1"));
    sdp_message_s_name_set(sdp, osip_strdup("t"));
    sdp_message_c_connection_add(sdp, -1, osip_strdup("IN"), osip_strdup("IP4"),
                                 osip_strdup("127.0.0.1"), nullptr, nullptr);
    sdp_message_t_time_descr_add(sdp, osip_strdup("0"), osip_strdup("0"));
    sdp_message_m_media_add(sdp, osip_strdup("audio"), osip_strdup("6000"), nullptr,
                            osip_strdup("RTP/AVP"));
    enc.sdp(sdp, 0, nack, 6001, trr);
    char* text = nullptr;
    sdp_message_to_str(sdp, &text);
    std::string out = text ? text : "";
    osip_free(text);
    sdp_message_free(sdp);
    auto pos = out.find("m=audio");
    return pos == std::string::npos ? out : out.substr(pos);
}

// With nothing selected, the encoder offers both G.711 types and then 101. nack 1 and trr 1000 add
// the two rtcp-fb lines.
TEST(AudioEncoder, OfferListsBothCodecsThenTelephoneEvents) {
    AudioEncoder enc{g_sys_config};
    g_sys_config.update([&](SysConfigValues& v) { v.special_no_telephone = 0; });
    EXPECT_EQ(render_audio(enc, 1, 1000),
              "m=audio 6000 RTP/AVP 0 8 101\r\n"
              "a=rtpmap:0 PCMU/8000/1\r\n"
              "a=rtpmap:8 PCMA/8000/1\r\n"
              "a=rtpmap:101 telephone-event/8000/1\r\n"
              "a=fmtp:101 0-11\r\n"
              "a=rtcp:6001\r\n"
              "a=rtcp-fb:* trr-int 1000\r\n"
              "a=rtcp-fb:* nack\r\n");
}

// With 8 selected, the answer lists only 8 and 101. nack 0 and trr 0 leave out the rtcp-fb lines.
TEST(AudioEncoder, AnswerListsChosenCodecOnly) {
    AudioEncoder enc{g_sys_config};
    g_sys_config.update([&](SysConfigValues& v) { v.special_no_telephone = 0; });
    enc.select(8);
    EXPECT_EQ(render_audio(enc, 0, 0),
              "m=audio 6000 RTP/AVP 8 101\r\n"
              "a=rtpmap:8 PCMA/8000/1\r\n"
              "a=rtpmap:101 telephone-event/8000/1\r\n"
              "a=fmtp:101 0-11\r\n"
              "a=rtcp:6001\r\n");
}

TEST(AudioEncoder, NoTelephoneSettingDropsPayload101) {
    AudioEncoder enc{g_sys_config};
    g_sys_config.update([&](SysConfigValues& v) { v.special_no_telephone = 1; });
    std::string s = render_audio(enc, 0, 0);
    // The flag is set back before the checks, so a failing check cannot leave telephone events off
    // for later tests.
    g_sys_config.update([&](SysConfigValues& v) { v.special_no_telephone = 0; });
    EXPECT_EQ(s.find("101"), std::string::npos) << s;
    EXPECT_EQ(s.find("fmtp"), std::string::npos) << s;
    EXPECT_NE(s.find("m=audio 6000 RTP/AVP 0 8\r\n"), std::string::npos) << s;
}

TEST(AudioEncoder, EncodeBeforeOpenOpensAndDropsFrame) {
    AudioEncoder enc{g_sys_config};
    // Before open, the frame size is 0.
    EXPECT_EQ(enc.frame_size(), 0);
    int16_t pcm[160] = {};
    uint8_t out[160];
    EXPECT_EQ(enc.encode(pcm, out, 160), -1);  // nothing selected: cannot open
    enc.select(0);
    // This first encode after the selection opens the encoder and drops the frame. The next one
    // codes all 160 samples.
    EXPECT_EQ(enc.encode(pcm, out, 160), -1);
    EXPECT_EQ(enc.encode(pcm, out, 160), 160);
    EXPECT_EQ(out[0], 0xFF);
    enc.close();
    // After close the encoder is unopened again, so the next encode reopens it and returns -1.
    EXPECT_EQ(enc.encode(pcm, out, 160), -1);
}

// Known G.711 code words (ITU-T G.711 tables).
struct G711Vector {
    // Payload type, 0 or 8.
    int type;
    // Input sample, repeated over the whole frame.
    int16_t linear;
    // Expected code byte for that sample.
    uint8_t code;
    // Expected sample after decoding that code byte.
    int16_t decoded;
};

class G711Test : public ::testing::TestWithParam<G711Vector> {};

// All 160 code bytes must match. The decoder writes into a byte buffer and returns 320 bytes, 2
// per sample, and every decoded sample must match.
TEST_P(G711Test, EncodesAndDecodesKnownWords) {
    const G711Vector& v = GetParam();
    AudioEncoder enc{g_sys_config};
    ASSERT_EQ(enc.select(v.type), 0);
    ASSERT_EQ(enc.open(), 0);
    int16_t pcm[160];
    for (auto& s : pcm) s = v.linear;
    uint8_t coded[160];
    ASSERT_EQ(enc.encode(pcm, coded, 160), 160);
    for (uint8_t c : coded) ASSERT_EQ(c, v.code);

    AudioDecoder dec;
    ASSERT_EQ(dec.add_payload(make_pd(v.type)), 0);
    ASSERT_EQ(dec.select_payload(v.type), 0);
    ASSERT_EQ(dec.open(), 0);
    int16_t back[160];
    ASSERT_EQ(dec.decode(coded, 160, reinterpret_cast<uint8_t*>(back), sizeof back), 320);
    for (int16_t s : back) ASSERT_EQ(s, v.decoded);
}

INSTANTIATE_TEST_SUITE_P(Vectors, G711Test,
                         ::testing::Values(G711Vector{0, 0, 0xFF, 0},
                                           G711Vector{0, 32767, 0x80, 32124},
                                           G711Vector{0, -32768, 0x00, -32124},
                                           G711Vector{0, 1000, 0xCE, 988},
                                           G711Vector{8, 0, 0xD5, 8},
                                           G711Vector{8, 32767, 0xAA, 32256},
                                           G711Vector{8, -32768, 0x2A, -32256},
                                           G711Vector{8, 1000, 0xFA, 1008}));

TEST(G711, SineSurvivesRoundTripWithinQuantisation) {
    for (int type : {0, 8}) {
        AudioEncoder enc{g_sys_config};
        enc.select(type);
        ASSERT_EQ(enc.open(), 0);
        AudioDecoder dec;
        dec.add_payload(make_pd(type));
        dec.select_payload(type);
        ASSERT_EQ(dec.open(), 0);
        int16_t pcm[160], back[160];
        uint8_t coded[160];
        // The input is a 1000 Hz sine, peak 8000, at 8000 Hz. Each decoded sample may differ by
        // 8000 / 16 + 16 = 516.
        for (int i = 0; i < 160; ++i) pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
        ASSERT_EQ(enc.encode(pcm, coded, 160), 160);
        ASSERT_EQ(dec.decode(coded, 160, reinterpret_cast<uint8_t*>(back), sizeof back), 320);
        for (int i = 0; i < 160; ++i) EXPECT_NEAR(back[i], pcm[i], 8000 / 16 + 16) << type << " " << i;
    }
}

// A select of a type not in the list (96) fails and keeps 8. clear_payloads drops both the list
// and the selection, so open then fails.
TEST(AudioDecoder, ListKeepsOfferOrderAndSelection) {
    AudioDecoder dec;
    dec.add_payload(make_pd(0));
    dec.add_payload(make_pd(8));
    dec.add_payload(make_pd(101, "telephone-event/8000"));
    EXPECT_EQ(dec.count(), 3);
    EXPECT_EQ(dec.select_payload(8), 0);
    EXPECT_EQ(dec.select_payload(96), -1);
    PayloadDesc sel;
    ASSERT_TRUE(dec.selected(&sel));
    EXPECT_EQ(sel.codec_id(), PayloadDesc::kCodecPcma);

    dec.clear_payloads();
    EXPECT_FALSE(dec.selected(&sel));
    EXPECT_EQ(dec.count(), 0);
    EXPECT_EQ(dec.open(), -1);
}

// kMaxPayloads records are accepted and the next is refused with -1 and not kept.
TEST(AudioDecoder, SeventeenthRecordIsRefused) {
    AudioDecoder dec;
    for (int i = 0; i < AudioDecoder::kMaxPayloads; ++i) ASSERT_EQ(dec.add_payload(make_pd(96 + i)), 0);
    PayloadDesc* extra = make_pd(0);
    EXPECT_EQ(dec.add_payload(extra), -1);
    delete extra;  // still the caller's
}

TEST(AudioDecoder, DecodeArgumentsAndLazyOpen) {
    AudioDecoder dec;
    dec.add_payload(make_pd(8));
    dec.select_payload(8);
    uint8_t in[160];
    for (auto& b : in) b = 0xD5;
    uint8_t out[320];
    // A null input or output is refused. The first valid call opens and returns -1, the second
    // decodes 320 bytes, and an output of 100 bytes, smaller than 320, is refused.
    EXPECT_EQ(dec.decode(nullptr, 160, out, sizeof out), -1);
    EXPECT_EQ(dec.decode(in, 160, nullptr, sizeof out), -1);
    EXPECT_EQ(dec.decode(in, 160, out, sizeof out), -1);  // opens
    EXPECT_EQ(dec.decode(in, 160, out, sizeof out), 320);
    EXPECT_EQ(dec.decode(in, 160, out, 100), -1);  // no room: refused, not overrun
}

}  // namespace
