/*
 * Tests OrvikMedia's SDP handling: building the local offer, answering remote offers, taking early
 * answers from 183 responses, and the static helpers for payload attributes and profile names. The
 * Sdp fixture writes fixed numbers into the global config, builds a media unit around a FakeVideo
 * that records what the media unit asks of video, and resets it to a fresh call. Each test sends
 * offer text through the osip parser into parse_sdp, then checks the answer string, the global
 * audio encoder and decoder selection, and the media object's session fields. Parameterized suites
 * keep the offer text and the expected m= lines, payloads and ports in tables.
 */
#include "media/OrvikMedia.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/Globals.h"
#include "daemon/sip/OrvikCallMedia.h"
#include "tests/harness/TestSupport.h"
#include "tests/media/RtpPeer.h"

extern "C" {
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>
}

namespace {

// Registered once for the whole program, so its SetUp runs before any test and asserts that
// entering the private test network succeeded.
class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(orvik::test::enter_private_network()); }
};
// AddGlobalTestEnvironment takes ownership of the new environment. Keeping its result in a
// namespace-scope constant makes the registration run during static initialization, before
// RUN_ALL_TESTS.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Stand-in for the video encoder manager and decoder: H.264 and H.265 at the configured numbers.
class FakeVideo : public VideoNegotiation {
public:
    // Only ever offers H.264, under the configured payload_h264 number (102 in the fixture), so
    // accepted video answers read "m=video 7700 ... 102". trr-int is added only when nonzero and
    // nack only when the flag is exactly 1.
    void sdp(sdp_message* sdp, int index, int nack, int rtcp_port, int trr_int) override {
        auto add = [&](const char* name, std::string value) {
            sdp_message_a_attribute_add(sdp, index, osip_strdup(name), osip_strdup(value.c_str()));
        };
        sdp_message_m_payload_add(sdp, index, osip_strdup(std::to_string(g_sys_config.snapshot()->payload_h264).c_str()));
        add("rtpmap", std::to_string(g_sys_config.snapshot()->payload_h264) + " H264/90000");
        add("rtcp", std::to_string(rtcp_port));
        if (trr_int) add("rtcp-fb", "* trr-int " + std::to_string(trr_int));
        if (nack == 1) add("rtcp-fb", "* nack");
    }
    // Accepts both H.264 and H.265 descriptions, so an offer that lists H.265 first gets its H.265
    // number selected.
    bool match(const PayloadDesc* pd) override {
        int id = pd->codec_id();
        return id == PayloadDesc::kCodecH264 || id == PayloadDesc::kCodecH265;
    }
    void set_bitrate(int bps) override { bitrate = bps; }
    void request_key_frame() override { ++key_frames; }
    void clear_decoder_payloads() override { decoder.clear(); }
    // The vector of unique_ptr takes ownership of each description handed over, and tests count
    // how many the decoder was given.
    int add_decoder_payload(PayloadDesc* pd) override {
        decoder.emplace_back(pd);
        return 0;
    }
    // Records the chosen type, and tests compare it with the send payload of the video session.
    int select_decoder_payload(int type) override {
        selected = type;
        return 0;
    }

    // -1 means set_bitrate was never called; the Bandwidth cases expect it to stay at -1 when
    // there is no usable b= line.
    int bitrate = -1;
    int key_frames = 0;
    int selected = -1;
    std::vector<std::unique_ptr<PayloadDesc>> decoder;
};

// A parse failure is only a nonfatal EXPECT that prints the text, and the message is still
// returned, so every caller frees it either way.
sdp_message_t* parse(const std::string& text) {
    sdp_message_t* sdp = nullptr;
    sdp_message_init(&sdp);
    EXPECT_EQ(sdp_message_parse(sdp, text.c_str()), 0) << text;
    return sdp;
}

std::string head(const char* extra = "") {
    return std::string("v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") + extra;
}

class Sdp : public ::testing::Test {
protected:
    void SetUp() override {
        g_sys_config.update([&](SysConfigValues& v) {
            v.talk_avpf = 1;
            v.rtp_port_audio = 7600;
            v.rtp_port_video = 7700;
            v.payload_h264 = 102;
            v.payload_h265 = 98;
            v.special_no_telephone = 0;
        });
        media = std::make_unique<OrvikMedia>(daemon_media_unit());
        media->set_video(&video);
        media->start();
        media->reset(0);
    }
    // The audio decoder payloads and encoder selection are process-wide, so they are cleared after
    // each test; otherwise one case's selected codec would show up in the next.
    void TearDown() override {
        media.reset();
        g_audio_decoder.clear_payloads();
        g_audio_encoder.clear_selection();
    }
    // Applies a remote offer and returns our answer.
    std::string answer(const std::string& offer) {
        sdp_message_t* sdp = parse(offer);
        media->parse_sdp(sdp);
        sdp_message_free(sdp);
        return local();
    }
    std::string local() { return media->sdp(); }
    // The m= section of `kind` ("audio"/"video") up to the next m= line.
    static std::string section(const std::string& s, const char* kind) {
        // Example: for "...m=audio 7600 ...\r\na=sendrecv\r\nm=video ...", this returns from
        // "m=audio" up to the start of "m=video". A kind with no section gives "", so prefix
        // checks on it fail.
        auto pos = s.find(std::string("m=") + kind);
        if (pos == std::string::npos) return "";
        auto end = s.find("m=", pos + 2);
        return s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    }

    FakeVideo video;
    std::unique_ptr<OrvikMedia> media;
};

// The default offer holds all three audio payloads, RTCP on the next port (7600 + 1 = 7601),
// trr-int 1000 and nack, plus the session-level rtcp-xr line.
TEST_F(Sdp, DefaultOfferHasAllPayloadsFeedbackAndXr) {
    std::string s = local();
    EXPECT_EQ(s.rfind("v=0\r\no=orvik ", 0), 0u) << s;
    EXPECT_NE(s.find("s=orvik\r\n"), std::string::npos);
    EXPECT_NE(s.find("a=rtcp-xr:rcvr-rtt=all:10000 stat-summary=loss,dup,jitt,TTL voip-metrics\r\n"),
              std::string::npos);
    EXPECT_EQ(section(s, "audio"),
              "m=audio 7600 RTP/AVPF 0 8 101\r\n"
              "a=rtpmap:0 PCMU/8000/1\r\n"
              "a=rtpmap:8 PCMA/8000/1\r\n"
              "a=rtpmap:101 telephone-event/8000/1\r\n"
              "a=fmtp:101 0-11\r\n"
              "a=rtcp:7601\r\n"
              "a=rtcp-fb:* trr-int 1000\r\n"
              "a=rtcp-fb:* nack\r\n"
              "a=sendrecv\r\n");
    EXPECT_EQ(section(s, "video").rfind("m=video 7700 RTP/AVPF 102\r\n", 0), 0u) << s;
}

TEST_F(Sdp, ProfileTurnOffersPlainAvp) {
    // proto_turn changes only the profile: both sections drop to RTP/AVP and keep their payload
    // lists and ports.
    media->proto_turn();
    std::string s = local();
    EXPECT_NE(s.find("m=audio 7600 RTP/AVP 0 8 101\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("m=video 7700 RTP/AVP 102\r\n"), std::string::npos) << s;
}

// Answers to audio offers: what the answer's audio section starts with and holds.
struct AudioCase {
    const char* name;
    const char* media;  // the offer's audio section
    const char* m_line;
    // Compared with g_audio_encoder.selected()->type after the offer is applied.
    int encoder;        // selected type, -1 none
    // Substrings searched for only within the answer's audio section, which must contain or lack
    // each one.
    std::vector<const char*> present;
    std::vector<const char*> absent;
};

class AudioAnswer : public Sdp, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(AudioAnswer, AnswersOffer) {
    const AudioCase& c = GetParam();
    std::string s = section(answer(head() + c.media), "audio");
    // rfind with position 0 is a prefix test: the section must begin with the expected m= line.
    EXPECT_EQ(s.rfind(c.m_line, 0), 0u) << c.name << "\n" << s;
    const PayloadDesc* sel = g_audio_encoder.selected();
    EXPECT_EQ(sel ? sel->type : -1, c.encoder) << c.name;
    for (const char* p : c.present) EXPECT_NE(s.find(p), std::string::npos) << c.name << ": " << p << "\n" << s;
    for (const char* p : c.absent) EXPECT_EQ(s.find(p), std::string::npos) << c.name << ": " << p << "\n" << s;
}

// Worked cases: an offer listing 8 before 0 is answered "0 101" with encoder 0, and PCMA does not
// appear. An AVP peer gets no rtcp-fb even though AVPF is configured on. Telephone events offered
// at 96 are still answered at 101. Secure profiles and a G722-only offer are refused with port 0
// and echo the offer's formats, without rtpmap lines. Test names are the case index.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioAnswer,
    ::testing::Values(
        AudioCase{"pcma first, avp peer",
                  "m=audio 9000 RTP/AVP 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n",
                  "m=audio 7600 RTP/AVP 0 101\r\n",
                  0,
                  {"a=rtpmap:0 PCMU/8000/1\r\n", "a=rtpmap:101 telephone-event/8000/1\r\n", "a=fmtp:101 0-11\r\n",
                   "a=rtcp:7601\r\n"},
                  {"rtcp-fb", "PCMA"}},
        AudioCase{"pcma only", "m=audio 9000 RTP/AVP 8\r\n", "m=audio 7600 RTP/AVP 8 101\r\n", 8, {}, {"PCMU"}},
        AudioCase{"avpf peer with feedback",
                  "m=audio 9000 RTP/AVPF 0\r\na=rtcp-fb:* trr-int 3000\r\na=rtcp-fb:* nack\r\n",
                  "m=audio 7600 RTP/AVPF 0 101\r\n",
                  0,
                  {"a=rtcp-fb:* trr-int 3000\r\n", "a=rtcp-fb:* nack\r\n"},
                  {}},
        AudioCase{"secure profile refused", "m=audio 9000 RTP/SAVP 0\r\n", "m=audio 0 RTP/SAVP 0\r\n", -1, {},
                  {"rtpmap", "101"}},
        AudioCase{"secure feedback profile refused", "m=audio 9000 RTP/SAVPF 0 8\r\n", "m=audio 0 RTP/SAVPF 0 8\r\n",
                  -1, {}, {"rtpmap"}},
        AudioCase{"no common codec", "m=audio 9000 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n",
                  "m=audio 0 RTP/AVP 9\r\n", -1, {}, {"PCMU", "PCMA", "101"}},
        AudioCase{"telephone events at 96", "m=audio 9000 RTP/AVP 0 96\r\na=rtpmap:96 telephone-event/8000\r\n",
                  "m=audio 7600 RTP/AVP 0 101\r\n", 0, {"a=rtpmap:101 "}, {"96"}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Plain AVP leaves nack and jitter off. Both the send payload and the decoder's selection are PCMU
// (0) even though the offer lists PCMA (8) first, and the remote address and port come from the
// offer.
TEST_F(Sdp, AvpOfferRunsAudioWithoutJitterOrNack) {
    answer(head("m=audio 9000 RTP/AVP 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"));
    EXPECT_EQ(media->m_a_proto, OrvikMedia::kProtoAvp);
    EXPECT_FALSE(media->m_audio_session.nack_enabled());
    EXPECT_FALSE(media->m_audio_session.jitter_enabled());
    EXPECT_EQ(media->m_audio_session.send_payload_type(), 0);
    EXPECT_STREQ(media->m_a_addr, "127.0.0.1");
    EXPECT_EQ(media->m_a_port, 9000);
    PayloadDesc dec;
    ASSERT_TRUE(g_audio_decoder.selected(&dec));
    EXPECT_EQ(dec.type, 0);
    EXPECT_EQ(g_audio_decoder.count(), 3);
}

// The answer advertises 101, but DTMF sent to this peer uses the number the offer gave, 96, and
// reaches the UDP peer as RTP with that type. drain discards the rest of that event's packets so
// the next receive sees only the new call's.
TEST_F(Sdp, TelephoneEventNumberFollowsOfferInThisCallOnly) {
    media_test::UdpPeer peer(9010);
    answer(head("m=audio 9010 RTP/AVP 0 96\r\na=rtpmap:96 telephone-event/8000\r\n"));
    media->m_audio_session.send_dtmf('5', 0);
    auto p = peer.receive(1000);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(media_test::parse_rtp(p).payload_type, 96);
    peer.drain(100);

    // The next call starts from the default number again.
    media->reset(0);
    answer(head("m=audio 9010 RTP/AVP 0\r\n"));
    media->m_audio_session.send_dtmf('5', 0);
    p = peer.receive(1000);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(media_test::parse_rtp(p).payload_type, 101);
}

TEST_F(Sdp, NewCallChoosesCodecAgain) {
    answer(head("m=audio 9000 RTP/AVP 8\r\n"));
    ASSERT_EQ(g_audio_encoder.selected()->type, 8);
    // The earlier selection of 8 does not carry over: the second call picks its codec again from
    // its own offer.
    media->reset(0);
    std::string s = answer(head("m=audio 9000 RTP/AVP 8\r\n"));
    EXPECT_NE(s.find("m=audio 7600 RTP/AVP 8 101\r\n"), std::string::npos) << s;
}

TEST_F(Sdp, OfferWithoutAddressKeepsAddressButReadsPayloads) {
    // No c= line at session or media level: the address and port stay at their reset values (""
    // and 0), yet the payload list is still read and PCMA gets selected.
    std::string offer = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9000 RTP/AVP 8\r\n";
    answer(offer);
    EXPECT_EQ(media->m_a_port, 0);
    EXPECT_STREQ(media->m_a_addr, "");
    ASSERT_NE(g_audio_encoder.selected(), nullptr);
    EXPECT_EQ(g_audio_encoder.selected()->type, 8);
}

TEST_F(Sdp, SectionAddressOverridesSessionAddress) {
    answer(head("m=audio 9000 RTP/AVP 0\r\nc=IN IP4 127.0.0.2\r\n"));
    EXPECT_STREQ(media->m_a_addr, "127.0.0.2");
}

struct VideoCase {
    const char* name;
    const char* media;
    bool video_on;
    const char* m_line;  // the answer's video line
};

class VideoOff : public Sdp, public ::testing::WithParamInterface<VideoCase> {};

// A video section we cannot take is still answered, refused with port 0.
TEST_P(VideoOff, UnusableVideoIsRefusedWithPortZero) {
    const VideoCase& c = GetParam();
    std::string s = answer(head("m=audio 9000 RTP/AVP 0\r\n") + c.media);
    EXPECT_EQ(media->m_video_on.load(), c.video_on) << c.name;
    EXPECT_EQ(section(s, "video").rfind(c.m_line, 0), 0u) << c.name << "\n" << s;
    if (!c.video_on) {
        EXPECT_EQ(media->m_v_port, 0) << c.name << ": nothing may be sent to a refused section";
    }
}

// A refused video section echoes the offer's profile and formats with port 0. An all-zero
// connection address counts as refusal, as do a secure profile and an unknown codec. An accepted
// H.264 offer at 96 is answered with our own 7700 and 102.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoOff,
    ::testing::Values(
        VideoCase{"port 0", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", false, "m=video 0 RTP/AVP 96\r\n"},
        VideoCase{"any address", "m=video 9002 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\n", false,
                  "m=video 0 RTP/AVP 96\r\n"},
        VideoCase{"secure", "m=video 9002 RTP/SAVP 96\r\na=rtpmap:96 H264/90000\r\n", false,
                  "m=video 0 RTP/SAVP 96\r\n"},
        VideoCase{"unknown codec", "m=video 9002 RTP/AVP 31\r\na=rtpmap:31 H261/90000\r\n", false,
                  "m=video 0 RTP/AVP 31\r\n"},
        VideoCase{"h264", "m=video 9002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", true, "m=video 7700 RTP/AVP 102\r\n"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct ChoiceCase {
    const char* name;
    const char* video;  // the offer's video section
    int payload;        // the one our video goes under
};

// gtest picks up this overload to print the parameter by its name in failure output, instead of
// dumping its bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class VideoPayloadChoice : public Sdp, public ::testing::WithParamInterface<ChoiceCase> {};

// The first video payload we can send is the call's, in the offer's order of codecs; where
// H.264 comes in several packetization modes, the one that allows fragments is taken.
TEST_P(VideoPayloadChoice, FollowsTheOfferAndPrefersFragmentableH264) {
    const ChoiceCase& c = GetParam();
    answer(head("m=audio 9000 RTP/AVP 0\r\n") + c.video);
    EXPECT_TRUE(media->m_video_on);
    EXPECT_EQ(video.selected, c.payload);
    EXPECT_EQ(media->m_video_session.send_payload_type(), c.payload);
}

// Selection goes by codec in offer order, then by packetization mode within H.264. In the first
// case 96 (mode 0) comes before 97 (mode 1), yet 97 wins. With H.265 listed first, 99 is taken.
// With a bare H.264 96 first, H.265 at 99 next and mode-1 H.264 at 97 last, H.264 is the first
// codec and its mode-1 payload 97 is taken. A lone H.264 payload is taken whatever its mode.
INSTANTIATE_TEST_SUITE_P(
    Offers, VideoPayloadChoice,
    ::testing::Values(
        ChoiceCase{"baresip",
                   "m=video 9002 RTP/AVP 96 97 34 98 99\r\n"
                   "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0;profile-level-id=42e01f\r\n"
                   "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=42e01f\r\n"
                   "a=rtpmap:34 H263/90000\r\na=rtpmap:98 MP4V-ES/90000\r\n"
                   "a=rtpmap:99 H265/90000\r\na=fmtp:99 profile-id=1\r\n",
                   97},
        ChoiceCase{"mode 1 first",
                   "m=video 9002 RTP/AVP 97 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0\r\n"
                   "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1\r\n",
                   97},
        ChoiceCase{"mode 0 only",
                   "m=video 9002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0\r\n", 96},
        ChoiceCase{"no parameters", "m=video 9002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 96},
        ChoiceCase{"h265 first",
                   "m=video 9002 RTP/AVP 99 96 97\r\na=rtpmap:99 H265/90000\r\na=rtpmap:96 H264/90000\r\n"
                   "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1\r\n",
                   99},
        ChoiceCase{"mode 1 after h265",
                   "m=video 9002 RTP/AVP 96 99 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:99 H265/90000\r\n"
                   "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1\r\n",
                   97}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct EarlyCase {
    const char* name;
    const char* video;  // the 183's video section
    int destinations;   // early-video destinations it adds
    int payload;        // the video session's payload type after it
};

void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }

class EarlyVideo : public Sdp, public ::testing::WithParamInterface<EarlyCase> {};

// A 183 gets early video only where plain RTP of a codec it names can go; one we cannot
// serve leaves the call's video as it was, so the answer is still taken.
TEST_P(EarlyVideo, GoesOnlyWhereWeCanSendAsAgreed) {
    const EarlyCase& c = GetParam();
    // Measured as a difference, so a key frame request per added destination is counted however
    // many came before.
    int keys = video.key_frames;
    media->sdp_183(head(c.video).c_str());
    EXPECT_EQ(media->m_extra_count, c.destinations);
    EXPECT_EQ(video.key_frames - keys, c.destinations);
    EXPECT_EQ(media->m_video_session.send_payload_type(), c.payload);
    // The final answer must still turn video on at the answered port 9002, whatever the 183 did.
    answer(head("m=audio 9000 RTP/AVP 0\r\nm=video 9002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"));
    EXPECT_TRUE(media->m_video_on);
    EXPECT_EQ(media->m_v_port, 9002);
}

// A plain AVPF 183 adds one destination and switches the send payload to its 96. Secure profiles
// (SAVP, SAVPF and DTLS) and a VP8-only section add none and leave the payload at our 102. A 183
// with H.264 in both modes picks the mode-1 payload 97.
INSTANTIATE_TEST_SUITE_P(
    Answers, EarlyVideo,
    ::testing::Values(
        EarlyCase{"plain", "m=video 9078 RTP/AVPF 96\r\na=rtpmap:96 H264/90000\r\n", 1, 96},
        EarlyCase{"secure", "m=video 9078 RTP/SAVP 96\r\na=rtpmap:96 H264/90000\r\n", 0, 102},
        EarlyCase{"secure feedback",
                  "m=video 9078 RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n"
                  "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n",
                  0, 102},
        EarlyCase{"dtls", "m=video 9078 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n", 0, 102},
        EarlyCase{"no codec of ours", "m=video 9078 RTP/AVP 100\r\na=rtpmap:100 VP8/90000\r\n", 0, 102},
        EarlyCase{"h264 in both modes",
                  "m=video 9078 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0\r\n"
                  "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1\r\n",
                  1, 97}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The m= lines of a description, in order.
std::vector<std::string> m_lines(const std::string& s) {
    std::vector<std::string> out;
    // The first search finds a leading "m="; later ones look for "\r\nm=" so that only line starts
    // match. Each pass moves pos 2 further, past the current "m=".
    for (size_t pos = s.find("m="); pos != std::string::npos; pos = s.find("\r\nm=", pos)) {
        // A match of "\r\nm=" points at the CR, so it is moved 2 on to the "m=" itself.
        if (s.compare(pos, 2, "m=") != 0) pos += 2;
        // The last line may lack a CRLF; find then returns npos and the huge length makes substr
        // take the rest of the string.
        out.push_back(s.substr(pos, s.find("\r\n", pos) - pos));
        pos += 2;
    }
    return out;
}

struct SectionsCase {
    const char* name;
    const char* media;                 // the offer's sections
    std::vector<const char*> answer;   // the answer's m= lines, in order
    // Compared with both m_a_port and whether the audio session has a destination.
    int audio_port;                    // where our audio goes, 0 nowhere
};

void PrintTo(const SectionsCase& c, std::ostream* os) { *os << c.name; }

class AnswerSections : public Sdp, public ::testing::WithParamInterface<SectionsCase> {};

// One answer section per offered section, in the offer's order; the first usable audio and
// video sections are taken, every other one refused with port 0, and no format is listed twice.
TEST_P(AnswerSections, MirrorOfferedSections) {
    const SectionsCase& c = GetParam();
    // AVPF is turned off and the call reset, so an accepted section is answered RTP/AVP even when
    // offered as RTP/AVPF, as in the second case.
    g_sys_config.update([&](SysConfigValues& v) { v.talk_avpf = 0; });
    media->reset(0);
    std::string s = answer(head() + c.media);
    auto lines = m_lines(s);
    ASSERT_EQ(lines.size(), c.answer.size()) << s;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], c.answer[i]) << "section " << i << "\n" << s;
        std::vector<std::string> formats;
        std::string rest = lines[i];
        // Drops the first three space-separated tokens ("m=kind", the port and the profile),
        // leaving only the format list.
        for (int skip = 0; skip < 3; ++skip) rest = rest.substr(rest.find(' ') + 1);
        // Splits the formats on single spaces. Each one must not have appeared earlier on the same
        // line, so "0 0 8" would fail.
        for (size_t at = 0; at != std::string::npos;) {
            size_t sp = rest.find(' ', at);
            std::string f = rest.substr(at, sp == std::string::npos ? sp : sp - at);
            EXPECT_EQ(std::count(formats.begin(), formats.end(), f), 0) << "format " << f << " twice: " << lines[i];
            formats.push_back(f);
            at = sp == std::string::npos ? sp : sp + 1;
        }
    }
    EXPECT_EQ(media->m_a_port, c.audio_port) << s;
    EXPECT_EQ(media->m_audio_session.has_destination(), c.audio_port != 0);
    // The answer parses as SDP again.
    sdp_message_t* again = parse(s);
    sdp_message_free(again);
}

// Every section is mirrored in order, with refused ones at port 0. A secure section before a plain
// one sends audio to the plain one's 9004. A second plain audio section is refused. A data channel
// is refused but keeps its format token. Repeated formats in a refused offer are listed once, so
// "0 0 8" becomes "0 8".
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerSections,
    ::testing::Values(
        SectionsCase{"secure audio with plain fallback",
                     "m=audio 9000 RTP/SAVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
                     "m=audio 9004 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n",
                     {"m=audio 0 RTP/SAVP 0 101", "m=audio 7600 RTP/AVP 0 101"},
                     9004},
        SectionsCase{"secure feedback audio, plain feedback audio, video",
                     "m=audio 9000 RTP/SAVPF 0 8 101\r\nm=audio 9004 RTP/AVPF 8 101\r\n"
                     "m=video 9002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n",
                     {"m=audio 0 RTP/SAVPF 0 8 101", "m=audio 7600 RTP/AVP 8 101", "m=video 7700 RTP/AVP 102"},
                     9004},
        SectionsCase{"video before audio",
                     "m=video 9002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=audio 9000 RTP/AVP 0\r\n",
                     {"m=video 7700 RTP/AVP 102", "m=audio 7600 RTP/AVP 0 101"},
                     9000},
        SectionsCase{"second plain audio refused",
                     "m=audio 9000 RTP/AVP 0\r\nm=audio 9004 RTP/AVP 8\r\n",
                     {"m=audio 7600 RTP/AVP 0 101", "m=audio 0 RTP/AVP 8"},
                     9000},
        SectionsCase{"no common codec, then a usable section",
                     "m=audio 9000 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\nm=audio 9004 RTP/AVP 8\r\n",
                     {"m=audio 0 RTP/AVP 9", "m=audio 7600 RTP/AVP 8 101"},
                     9004},
        SectionsCase{"disabled audio, data channel",
                     "m=audio 0 RTP/AVP 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
                     {"m=audio 0 RTP/AVP 0", "m=application 0 UDP/DTLS/SCTP webrtc-datachannel"},
                     0},
        SectionsCase{"repeated formats of a refused section",
                     "m=audio 9000 RTP/SAVP 0 0 8\r\n", {"m=audio 0 RTP/SAVP 0 8"}, 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(Sdp, AvpfVideoOfferTurnsOnNackAndJitter) {
    // The video is AVPF and the audio plain AVP, so feedback goes only to video.
    std::string s = answer(head(
        "m=audio 9000 RTP/AVP 0\r\n"
        "m=video 9002 RTP/AVPF 96 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 H265/90000\r\n"
        "a=rtcp-fb:* nack\r\na=rtcp-fb:* trr-int 5000\r\n"));
    EXPECT_TRUE(media->m_video_on);
    EXPECT_EQ(media->m_video_session.send_payload_type(), 96);
    EXPECT_EQ(video.selected, 96) << "the first video payload is the call's one";
    // Two video payloads are offered, but the decoder is handed only one.
    ASSERT_EQ(video.decoder.size(), 1u);
    EXPECT_TRUE(media->m_video_session.nack_enabled());
    EXPECT_TRUE(media->m_video_session.jitter_enabled());
    EXPECT_FALSE(media->m_audio_session.nack_enabled());
    std::string v = section(s, "video");
    EXPECT_EQ(v.rfind("m=video 7700 RTP/AVPF 102\r\n", 0), 0u) << v;
    // The answer repeats the peer's trr-int of 5000 rather than our 1000.
    EXPECT_NE(v.find("a=rtcp-fb:* trr-int 5000\r\n"), std::string::npos) << v;
    EXPECT_NE(v.find("a=rtcp-fb:* nack\r\n"), std::string::npos) << v;
    EXPECT_STREQ(media->m_v_addr, "127.0.0.1");
    EXPECT_EQ(media->m_v_port, 9002);
}

TEST_F(Sdp, H265OfferSetsVideoPayload) {
    // The send payload follows the offer's number for H.265, here 100. The profile is AVP, so nack
    // stays off.
    answer(head("m=audio 9000 RTP/AVP 0\r\nm=video 9002 RTP/AVP 100\r\na=rtpmap:100 H265/90000\r\n"));
    EXPECT_EQ(media->m_video_session.send_payload_type(), 100);
    EXPECT_FALSE(media->m_video_session.nack_enabled());
}

TEST_F(Sdp, XrAnnouncementFollowsLastRemoteDescription) {
    // rtcp-xr is announced only while the last remote description carried it. After an answer
    // without it, even a fresh offer following reset(0) omits it, so this state outlives reset.
    std::string s = answer(head("a=rtcp-xr:rcvr-rtt=all\r\nm=audio 9000 RTP/AVP 0\r\n"));
    EXPECT_NE(s.find("a=rtcp-xr:rcvr-rtt=all:10000 stat-summary=loss,dup,jitt,TTL voip-metrics\r\n"), std::string::npos);
    s = answer(head("m=audio 9000 RTP/AVP 0\r\n"));
    EXPECT_EQ(s.find("rtcp-xr"), std::string::npos);
    media->reset(0);
    EXPECT_EQ(local().find("rtcp-xr"), std::string::npos) << "the next offer too";
}

struct BandwidthCase {
    const char* line;
    int bps;
};

class Bandwidth : public Sdp, public ::testing::WithParamInterface<BandwidthCase> {};

TEST_P(Bandwidth, SessionBandwidthAsksForBitrate) {
    // The b= line goes between c= and t=, which is where SDP ordering puts bandwidth lines.
    std::string offer = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n" +
                        std::string(GetParam().line) + "t=0 0\r\nm=audio 9000 RTP/AVP 0\r\n";
    answer(offer);
    EXPECT_EQ(video.bitrate, GetParam().bps);
}

// AS 512 becomes 512000 and TIAS 2000 becomes 2000000, both multiplied by 1000. A value too large
// for an int is clamped to INT_MAX. A negative value or a missing line leaves the recorded bitrate
// at -1.
INSTANTIATE_TEST_SUITE_P(Cases, Bandwidth,
                         ::testing::Values(BandwidthCase{"b=AS:512\r\n", 512000},
                                           BandwidthCase{"b=TIAS:2000\r\n", 2000000},
                                           BandwidthCase{"b=AS:99999999999999\r\n", INT_MAX},
                                           BandwidthCase{"b=AS:-5\r\n", -1},
                                           BandwidthCase{"", -1}));

TEST_F(Sdp, EarlyAnswerAddsVideoDestinationOnce) {
    std::string early = head("m=audio 9000 RTP/AVP 0\r\nm=video 9078 RTP/AVPF 96\r\nc=IN IP4 127.0.0.20\r\n"
                             "a=rtpmap:96 H264/90000\r\na=rtcp-fb:* nack\r\n");
    // The same 183 three times must add only one destination and ask for only one key frame.
    for (int i = 0; i < 3; ++i) media->sdp_183(early.c_str());
    ASSERT_EQ(media->m_extra_count, 1);
    // inet_addr yields the address in network byte order, which is how m_extra_addrs stores it.
    EXPECT_EQ(media->m_extra_addrs[0], inet_addr("127.0.0.20"));
    EXPECT_EQ(media->m_extra_ports[0], 9078);
    EXPECT_EQ(video.key_frames, 1);
    EXPECT_EQ(media->m_video_session.send_payload_type(), 96);
    EXPECT_TRUE(media->m_video_session.nack_enabled());
}

TEST_F(Sdp, EarlyAnswerWithBareLineFeeds) {
    // Some peers end lines with LF alone; a malformed m= line must not upset the parser.
    media->sdp_183("v=0\no=p 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.21\nt=0 0\n"
                   "m=video 9080 RTP/AVP 96\na=rtpmap:96 H264/90000\nm=audio 899P4 1\n");
    ASSERT_EQ(media->m_extra_count, 1);
    EXPECT_EQ(media->m_extra_ports[0], 9080);
    // The same malformed text, fed to parse_body directly without a trailing line feed, must also
    // return without upsetting the test.
    orvik::sip::SdpPtr sdp = OrvikMedia::parse_body("v=0\no=p 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\nm=audio 899P4 1");
}

TEST_F(Sdp, EarlyAnswerWithoutNackSwitchesItOff) {
    // An AVPF section with no rtcp-fb nack line turns video feedback and nack off.
    media->sdp_183(head("m=video 9078 RTP/AVPF 96\r\na=rtpmap:96 H264/90000\r\n").c_str());
    EXPECT_FALSE(media->m_video_fb);
    EXPECT_FALSE(media->m_video_session.nack_enabled());
    // A null body and a non-SDP body are both ignored and leave the one existing destination in
    // place.
    media->sdp_183(nullptr);
    media->sdp_183("not sdp at all");
    EXPECT_EQ(media->m_extra_count, 1);
}

TEST_F(Sdp, EarlyVideoReachesDestinationNotRemote) {
    media_test::UdpPeer early(9078), remote(9002);
    answer(head("m=audio 9000 RTP/AVP 0\r\nm=video 9002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"));
    media->sdp_183(head("m=video 9078 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n").c_str());
    uint8_t payload[4] = {1, 2, 3, 4};
    // While an early destination exists, video goes there and not to the answered remote at 9002.
    // Each drain waits the given number of milliseconds.
    media->m_video_session.send_payload(payload, 4, 1, 0);
    EXPECT_EQ(early.drain(150).size(), 1u);
    EXPECT_TRUE(remote.drain(50).empty());
    // Clearing the destinations and setting the remote again sends the next packet only to 9002.
    media->clear_video_destinations();
    media->m_video_session.set_remote_addr("127.0.0.1", 9002);
    media->m_video_session.send_payload(payload, 4, 1, 40);
    EXPECT_EQ(remote.drain(150).size(), 1u);
    EXPECT_TRUE(early.drain(50).empty());
}

struct AttrCase {
    const char* attrs;
    int payload;
    const char* expected;  // null: none
};

// Uses no media unit, because payload_attribute is static and works on a parsed message alone.
class PayloadAttribute : public ::testing::TestWithParam<AttrCase> {};

TEST_P(PayloadAttribute, FindsValueByNumber) {
    const AttrCase& c = GetParam();
    sdp_message_t* sdp = parse(head("m=video 9002 RTP/AVP 96\r\n") + c.attrs);
    // Looks in media section 0 for an rtpmap attribute whose leading number equals the payload,
    // and returns the text after that number, or null.
    const char* v = OrvikMedia::payload_attribute(sdp, 0, c.payload, "rtpmap");
    if (c.expected)
        EXPECT_STREQ(v, c.expected);
    else
        EXPECT_EQ(v, nullptr);
    sdp_message_free(sdp);
}

// The number is read with a base prefix: 0x60 (hex) and 0140 (octal) both equal 96. An attribute
// with no value gives null, and extra spaces before the value are skipped. Entries that do not
// parse as a number, and other attribute names such as fmtp, are passed over. A number too large
// to fit does not match -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadAttribute,
    ::testing::Values(AttrCase{"a=rtpmap:96 H264/90000\r\n", 96, "H264/90000"},
                      AttrCase{"a=rtpmap:97 H265/90000\r\na=rtpmap:96 H264/90000\r\n", 96, "H264/90000"},
                      AttrCase{"a=rtpmap:0x60 H264/90000\r\n", 96, "H264/90000"},
                      AttrCase{"a=rtpmap:0140 H264/90000\r\n", 96, "H264/90000"},
                      AttrCase{"a=rtpmap:96\r\n", 96, nullptr},
                      AttrCase{"a=rtpmap:junk\r\na=rtpmap:96  H264/90000\r\n", 96, "H264/90000"},
                      AttrCase{"a=fmtp:96 H264/90000\r\n", 96, nullptr},
                      AttrCase{"a=rtpmap:99999999999999999999 X/1\r\n", -1, nullptr}));

TEST(Proto, NamesAndIndices) {
    const char* names[] = {"RTP/AVP", "RTP/SAVP", "RTP/AVPF", "RTP/SAVPF", "UDP/TLS/RTP/SAVP", "UDP/TLS/RTP/SAVPF"};
    // Indices 0 to 5 map each way to these names, in this order.
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(OrvikMedia::proto_name(i), names[i]);
        EXPECT_EQ(OrvikMedia::proto_index(names[i]), i);
    }
    // An index out of range gives "unknown". Name lookup ignores case, and an unknown name or null
    // gives index 6, one past the last profile.
    EXPECT_STREQ(OrvikMedia::proto_name(6), "unknown");
    EXPECT_STREQ(OrvikMedia::proto_name(-1), "unknown");
    EXPECT_EQ(OrvikMedia::proto_index("rtp/avpf"), 2);
    EXPECT_EQ(OrvikMedia::proto_index("RTP/AVPX"), 6);
    EXPECT_EQ(OrvikMedia::proto_index(nullptr), 6);
}

}  // namespace
