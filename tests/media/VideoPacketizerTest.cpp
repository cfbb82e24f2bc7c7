// RTP video packetizing of H.264 (FU-A, or single NAL unit packets only) and H.265 (FU): packet
// sizes at the limits, headers, markers and times, and a full queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "base/ring_buffer.h"
#include "media/rtp/rf3984.h"
#include "media/rtp/rf7798.h"

#include <ortp/str_utils.h>

namespace {

struct Packet {
    std::vector<uint8_t> bytes;
    int marker;
    uint32_t ms;
};

std::vector<Packet> take_all(ring_buffer& q) {
    std::vector<Packet> out;
    while (RtpPacketPtr m = Media::pop(&q))
        out.push_back(Packet{std::vector<uint8_t>(m->b_rptr, m->b_wptr), int(m->reserved1), uint32_t(m->reserved2)});
    return out;
}

// A start code and a NAL unit of n bytes whose header is head0 (head1).
std::vector<uint8_t> nal(int n, uint8_t head0, uint8_t head1 = 0x01) {
    std::vector<uint8_t> v{0, 0, 0, 1};
    for (int i = 0; i < n; ++i) v.push_back(uint8_t(i * 7 + 3));
    v[4] = head0;
    if (n > 1) v[5] = head1;
    return v;
}

// The NAL unit the far end rebuilds from the fragments.
std::vector<uint8_t> reassemble(const std::vector<Packet>& ps, bool h265) {
    std::vector<uint8_t> out;
    for (const Packet& p : ps) {
        if (!h265 && (p.bytes[0] & 0x1F) == 28) {
            if (p.bytes[1] & 0x80) out.push_back(uint8_t((p.bytes[0] & 0xE0) | (p.bytes[1] & 0x1F)));
            out.insert(out.end(), p.bytes.begin() + 2, p.bytes.end());
        } else if (h265 && ((p.bytes[0] >> 1) & 0x3F) == 49) {
            if (p.bytes[2] & 0x80) {
                out.push_back(uint8_t((p.bytes[0] & 0x81) | ((p.bytes[2] & 0x3F) << 1)));
                out.push_back(p.bytes[1]);
            }
            out.insert(out.end(), p.bytes.begin() + 3, p.bytes.end());
        } else {
            out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        }
    }
    return out;
}

struct SizeCase {
    bool h265;
    int nal_len;
    std::vector<size_t> sizes;
};

class PackFrame : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PackFrame, SplitsAtThePayloadLimitAndRebuildsTheUnit) {
    const SizeCase c = GetParam();
    ring_buffer q(8192);
    rf3984 h264;
    rf7798 h265;
    // An IDR slice of either codec: NRI 3 / nuh_layer_id 0, temporal id 1.
    std::vector<uint8_t> in = nal(c.nal_len, c.h265 ? uint8_t(19 << 1) : uint8_t(0x65));
    bool whole = c.h265 ? h265.pack_frame(&q, 1234, in.data(), int(in.size()))
                        : h264.pack_frame(&q, 1234, in.data(), int(in.size()));
    EXPECT_TRUE(whole);
    std::vector<Packet> ps = take_all(q);
    ASSERT_EQ(ps.size(), c.sizes.size());
    for (size_t i = 0; i < ps.size(); ++i) {
        EXPECT_EQ(ps[i].bytes.size(), c.sizes[i]) << i;
        EXPECT_EQ(ps[i].ms, 1234u);
        EXPECT_EQ(ps[i].marker, i + 1 == ps.size() ? 1 : 0) << i;
        if (ps.size() > 1) {
            uint8_t fu = ps[i].bytes[c.h265 ? 2 : 1];
            EXPECT_EQ(bool(fu & 0x80), i == 0) << i;
            EXPECT_EQ(bool(fu & 0x40), i + 1 == ps.size()) << i;
            EXPECT_EQ(fu & 0x3F, c.h265 ? 19 : 5);
        }
    }
    EXPECT_EQ(reassemble(ps, c.h265), std::vector<uint8_t>(in.begin() + 4, in.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PackFrame,
    ::testing::Values(SizeCase{false, 1299, {1299}}, SizeCase{false, 1300, {1300, 3}},
                      SizeCase{false, 3000, {1300, 1300, 405}}, SizeCase{true, 1299, {1299}},
                      SizeCase{true, 1300, {1300, 4}}, SizeCase{true, 3000, {1300, 1300, 407}}));

TEST(Pack, ParameterSetGoesWholeWithTheMarkerAsAsked) {
    ring_buffer q(8192);
    rf3984 h264;
    std::vector<uint8_t> big = nal(5000, 0x67);
    EXPECT_TRUE(h264.pack(&q, 7, big.data(), int(big.size()), 0));
    std::vector<uint8_t> pps = nal(6, 0x68);
    EXPECT_TRUE(h264.pack(&q, 7, pps.data(), int(pps.size()), 1));
    std::vector<Packet> ps = take_all(q);
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(ps[0].bytes.size(), 5000u);
    EXPECT_EQ(ps[0].marker, 0);
    EXPECT_EQ(ps[1].bytes.size(), 6u);
    EXPECT_EQ(ps[1].marker, 1);
}

TEST(Pack, InputWithoutAFourByteStartCodeIsRefused) {
    const std::vector<std::vector<uint8_t>> bad = {
        {0, 0, 1, 0x65, 1, 2, 3}, {0, 0, 0, 2, 0x65, 1}, {0, 0, 0}, {0x65, 0, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};
    for (const auto& in : bad) {
        ring_buffer q(8192);
        rf3984 h264;
        rf7798 h265;
        testing::internal::CaptureStderr();
        h264.pack_frame(&q, 0, in.data(), int(in.size()));
        h265.pack(&q, 0, in.data(), int(in.size()), 1);
        std::string dump = testing::internal::GetCapturedStderr();
        EXPECT_EQ(q.used, 0);
        // The first 16 bytes at most, as hex.
        size_t shown = in.size() < 16 ? in.size() : 16;
        EXPECT_EQ(dump.size(), 2 * (shown * 3 + 1)) << dump;
    }
}

// A unit that loses a fragment to a full queue is not sent on with the hole: the rest of it
// is dropped and the caller hears of it; nothing leaks.
TEST(Pack, FullQueueDropsTheRestOfTheUnit) {
    struct Case {
        bool h265;
        int room;  // packets the queue takes
        size_t kept;
    };
    for (const Case& c : {Case{false, 1, 1}, Case{false, 2, 2}, Case{true, 1, 1}, Case{false, 0, 0}}) {
        ring_buffer q(int(sizeof(void*)) * (c.room > 0 ? c.room : 1));
        if (c.room == 0) {
            mblk_t* filler = allocb(1, 0);
            ASSERT_EQ(q.write(&filler, int(sizeof(filler))), int(sizeof(filler)));
        }
        rf3984 h264;
        rf7798 h265;
        std::vector<uint8_t> in = nal(4000, c.h265 ? uint8_t(1 << 1) : uint8_t(0x41));
        bool whole = c.h265 ? h265.pack_frame(&q, 5, in.data(), int(in.size()))
                            : h264.pack_frame(&q, 5, in.data(), int(in.size()));
        EXPECT_FALSE(whole);
        std::vector<Packet> ps = take_all(q);
        ASSERT_EQ(ps.size(), c.room == 0 ? 1u : c.kept);
        if (c.room > 0) {
            EXPECT_EQ(ps[0].marker, 0);
        }
    }
}

struct SingleCase {
    const char* name;
    std::vector<int> units;  // a picture's NAL units, their sizes without start codes
    bool sent;               // false: the picture is refused as no datagram carries it
    int notes;               // lines of a call that sends the picture three times
};

void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.name; }

class PackUnits : public ::testing::TestWithParam<SingleCase> {};

// Single NAL unit mode: each unit of a picture goes whole in a packet of its own, the marker on
// the last, never a fragment; one above the packet size (an encoder that did not slice it) is
// sent whole all the same and said once per call, not once per picture.
TEST_P(PackUnits, EachUnitWholeAndOversizeSaidOncePerCall) {
    const SingleCase& c = GetParam();
    std::vector<uint8_t> picture;
    for (size_t i = 0; i < c.units.size(); ++i) {
        std::vector<uint8_t> u = nal(c.units[i], i == 0 ? 0x65 : 0x41);
        // A 3-byte start code ahead of the later units, as encoders write them.
        picture.insert(picture.end(), u.begin() + (i > 0 ? 1 : 0), u.end());
    }
    rf3984 h264;
    for (int call = 0; call < 2; ++call) {
        if (call == 1) h264.new_call();
        testing::internal::CaptureStderr();
        for (int frame = 0; frame < 3; ++frame) {
            ring_buffer q(8192);
            EXPECT_EQ(h264.pack_units(&q, 40u * uint32_t(frame), picture.data(), int(picture.size())), c.sent);
            std::vector<Packet> ps = take_all(q);
            ASSERT_EQ(ps.size(), c.sent ? c.units.size() : 0u) << "call " << call << " frame " << frame;
            for (size_t i = 0; i < ps.size(); ++i) {
                std::vector<uint8_t> u = nal(c.units[i], i == 0 ? 0x65 : 0x41);
                EXPECT_EQ(ps[i].bytes, std::vector<uint8_t>(u.begin() + 4, u.end())) << i;
                EXPECT_EQ(ps[i].marker, i + 1 == ps.size() ? 1 : 0) << i;
                EXPECT_EQ(ps[i].ms, 40u * uint32_t(frame));
            }
        }
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), c.notes) << "call " << call << ": " << said;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PackUnits,
    ::testing::Values(SingleCase{"one_below_the_packet", {1299}, true, 0},
                      SingleCase{"one_at_the_packet", {1300}, true, 0},
                      SingleCase{"slices_within_the_packet", {1300, 700, 1}, true, 0},
                      SingleCase{"unsliced_above_the_packet", {5000}, true, 1},
                      SingleCase{"slices_two_above_the_packet", {1301, 200, 9000}, true, 1},
                      SingleCase{"beyond_a_datagram", {65496}, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct KeyCase {
    const char* name;
    bool h265;
    std::vector<uint8_t> payload;
    bool opens;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyFrameStart : public ::testing::TestWithParam<KeyCase> {};

// Where a receiver that joins the stream can begin: the parameter sets ahead of a key frame, or
// the first packet of the key picture itself; never a later fragment or another picture.
TEST_P(KeyFrameStart, OnlyAtParameterSetsOrTheKeyPicturesFirstPacket) {
    const KeyCase& c = GetParam();
    const uint8_t* p = c.payload.empty() ? nullptr : c.payload.data();
    int n = int(c.payload.size());
    EXPECT_EQ(c.h265 ? rf7798::starts_key_frame(p, n) : rf3984::starts_key_frame(p, n), c.opens);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, KeyFrameStart,
    ::testing::Values(KeyCase{"h264_sps", false, {0x67, 0x42, 0xC0, 0x1F}, true},
                      KeyCase{"h264_pps", false, {0x68, 0xCE, 0x3C, 0x80}, false},
                      KeyCase{"h264_idr", false, {0x65, 0x88, 0x84}, true},
                      KeyCase{"h264_p", false, {0x41, 0x9A, 0x02}, false},
                      KeyCase{"h264_fu_idr_start", false, {0x7C, 0x85, 0x88}, true},
                      KeyCase{"h264_fu_idr_middle", false, {0x7C, 0x05, 0x88}, false},
                      KeyCase{"h264_fu_p_start", false, {0x5C, 0x81, 0x9A}, false},
                      KeyCase{"h264_stap_sps", false, {0x78, 0x00, 0x04, 0x67, 0x42, 0xC0, 0x1F}, true},
                      KeyCase{"h264_blank_filler", false, std::vector<uint8_t>(12, 0xFF), false},
                      KeyCase{"h264_nothing", false, {}, false},
                      KeyCase{"h265_vps", true, {0x40, 0x01, 0x0C}, true},
                      KeyCase{"h265_pps", true, {0x44, 0x01, 0xC1}, false},
                      KeyCase{"h265_idr_w_radl", true, {0x26, 0x01, 0xAF}, true},
                      KeyCase{"h265_idr_n_lp", true, {0x28, 0x01, 0xAF}, true},
                      KeyCase{"h265_cra", true, {0x2A, 0x01, 0xAF}, true},
                      KeyCase{"h265_trail", true, {0x02, 0x01, 0xD0}, false},
                      KeyCase{"h265_fu_idr_start", true, {0x62, 0x01, 0x93, 0xAF}, true},
                      KeyCase{"h265_fu_idr_middle", true, {0x62, 0x01, 0x13, 0xAF}, false},
                      KeyCase{"h265_fu_trail_start", true, {0x62, 0x01, 0x81, 0xD0}, false},
                      KeyCase{"h265_ap_vps", true, {0x60, 0x01, 0x00, 0x03, 0x40, 0x01, 0x0C}, true},
                      KeyCase{"h265_header_cut", true, {0x40}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
