// Receiving side of the RTP video payload formats: hand-made packets for each rule and bound,
// and real RTP from ffmpeg replayed clean and impaired, compared with ffmpeg's own
// depacketizing of the same packets.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ring_buffer.h"
#include "media/rtp/MediaWriter.h"
#include "media/rtp/rf3984.h"
#include "media/rtp/rf7798.h"

#include <ortp/str_utils.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Writer that keeps every delivered frame with its key flag, and a copy of the used bytes of each
// parameter-set buffer it is given.
struct Recorder : MediaWriter {
    std::vector<Bytes> frames;
    std::vector<int> keys;
    std::vector<Bytes> params;
    void set_params(ring_buffer* p) override { params.emplace_back(p->data, p->data + p->used); }
    int write(const uint8_t* data, int len, int key) override {
        frames.emplace_back(data, data + len);
        keys.push_back(key);
        return 0;
    }
};

// csrcs goes into the CC bits of the first byte. padding counts all padding bytes, the last of
// which holds that count.
struct RtpOptions {
    int csrcs = 0;
    int extension_words = -1;  // -1: no extension header
    int padding = 0;
};

// A received packet as the RTP session leaves it: sequence number and timestamp in host order.
RtpPacketPtr rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload, RtpOptions o = {}) {
    // With csrcs 2, extension_words 1 and padding 3, the first byte is 0x80|0x20|0x10|2 = 0xB2.
    // Then come 8 CSRC bytes, the 4-byte extension header and one word, so the payload starts at
    // offset 28. The payload is followed by 0xEE 0xEE 0x03.
    Bytes head(12, 0);
    head[0] = uint8_t(0x80 | (o.padding ? 0x20 : 0) | (o.extension_words >= 0 ? 0x10 : 0) | o.csrcs);
    head[1] = uint8_t((marker ? 0x80 : 0) | 96);
    memcpy(&head[2], &seq, 2);
    memcpy(&head[4], &ts, 4);
    for (int i = 0; i < o.csrcs; ++i) head.insert(head.end(), {0xEE, 0xEE, 0xEE, 0xEE});
    if (o.extension_words >= 0) {
        // 0xBE 0xDE marks the one-byte-header extension profile. Bytes 2-3 give the length in
        // 32-bit words, of which only the low byte is set.
        head.insert(head.end(), {0xBE, 0xDE, 0, uint8_t(o.extension_words)});
        head.insert(head.end(), size_t(4 * o.extension_words), 0xEE);
    }
    head.insert(head.end(), payload.begin(), payload.end());
    if (o.padding) {
        head.insert(head.end(), size_t(o.padding - 1), 0xEE);
        head.push_back(uint8_t(o.padding));
    }
    RtpPacketPtr m(allocb(head.size(), 0));
    memcpy(m->b_wptr, head.data(), head.size());
    m->b_wptr += head.size();
    return m;
}

// Packets in the order given (an initializer list cannot hand over owned packets).
template <class... P>
std::vector<RtpPacketPtr> packet_list(P... p) {
    std::vector<RtpPacketPtr> out;
    (out.push_back(std::move(p)), ...);
    return out;
}

// Puts a four-byte start code before each unit, the form in which frames and parameter sets reach
// the writer.
Bytes annexb(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// NAL headers: 0x67 is type 7 (SPS), 0x68 type 8 (PPS), 0x65 type 5 (IDR slice) and 0x41 type 1
// (non-IDR slice).
const Bytes kSps = {0x67, 0x42, 0x00, 0x1F};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x80, 0x10};
const Bytes kSlice = {0x41, 0x9A, 0x02};

struct H264Fixture : ::testing::Test {
    rf3984 parser;
    Recorder sink;
    void SetUp() override { parser.m_writer = &sink; }
    void feed(RtpPacketPtr m) { parser.process(std::move(m)); }
    // Parameter sets and an IDR frame at sequence 100..102, so later frames are delivered.
    void prime(uint32_t ts = 1000) {
        feed(rtp(100, ts, false, kSps));
        feed(rtp(101, ts, false, kPps));
        feed(rtp(102, ts, true, kIdr));
        ASSERT_EQ(sink.frames.size(), 1u);
    }
    // Moves each used slot's update time back by ms milliseconds, borrowing a second when needed.
    // For example, tv_usec 200000 and ms 301 give us = -101000, so tv_sec drops by one and tv_usec
    // becomes 899000.
    void age_slots(int ms) {
        for (auto& s : parser.m_slots) {
            if (!s.used) continue;
            long us = long(s.updated.tv_usec) - long(ms) * 1000;
            s.updated.tv_sec += us / 1000000 - (us % 1000000 < 0 ? 1 : 0);
            s.updated.tv_usec = (us % 1000000 + 1000000) % 1000000;
        }
    }
};

// The slice at 10 precedes any IDR and is not delivered. The two parameter sets are handed over
// once, together, and the IDR frame at 13 is the first frame, marked key.
TEST_F(H264Fixture, ParameterSetsBeforeTheFirstIdrAndNoFrameBeforeIt) {
    feed(rtp(10, 500, true, kSlice));
    feed(rtp(11, 900, false, kSps));
    feed(rtp(12, 900, false, kPps));
    EXPECT_TRUE(sink.frames.empty());
    ASSERT_EQ(sink.params.size(), 1u);
    EXPECT_EQ(sink.params[0], annexb({kSps, kPps}));
    feed(rtp(13, 1000, true, kIdr));
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0], annexb({kIdr}));
    EXPECT_EQ(sink.keys[0], 1);
}

// The marker packet 105 arrives first and 103 next, and nothing is delivered until 104 closes the
// gap. The three units then come out in sequence order as one non-key frame.
TEST_F(H264Fixture, ReorderedPacketsAreDeliveredInSequenceOrderOnceComplete) {
    prime();
    const Bytes a = {0x41, 1}, b = {0x41, 2}, c = {0x41, 3};
    feed(rtp(105, 4600, true, c));
    feed(rtp(103, 4600, false, a));
    EXPECT_EQ(sink.frames.size(), 1u);
    feed(rtp(104, 4600, false, b));
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[1], annexb({a, b, c}));
    EXPECT_EQ(sink.keys[1], 0);
}

// No priming here: 65534, 65535, 0 and 1 arrive out of order across the wrap and still come out as
// one frame ordered 1 to 4.
TEST_F(H264Fixture, SequenceNumbersWrapInsideAFrame) {
    feed(rtp(65532, 1000, false, kSps));
    feed(rtp(65533, 1000, false, kPps));
    feed(rtp(65534, 1000, false, {0x65, 1}));
    feed(rtp(0, 1000, false, {0x65, 3}));
    feed(rtp(65535, 1000, false, {0x65, 2}));
    feed(rtp(1, 1000, true, {0x65, 4}));
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0], annexb({{0x65, 1}, {0x65, 2}, {0x65, 3}, {0x65, 4}}));
}

// When 103 arrives both frames are complete. Only the earlier timestamp is delivered on that call,
// and the 8200 frame comes out on the next packet.
TEST_F(H264Fixture, TheEarlierOfTwoCompleteFramesGoesFirst) {
    prime();
    feed(rtp(104, 8200, true, {0x41, 2}));  // second frame, complete once 103 arrives
    feed(rtp(103, 4600, true, {0x41, 1}));
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[1], annexb({{0x41, 1}}));
    feed(rtp(106, 11800, false, {0x41, 3}));
    ASSERT_EQ(sink.frames.size(), 3u);
    EXPECT_EQ(sink.frames[2], annexb({{0x41, 2}}));
}

// STAP-A is NAL type 24, with each unit behind a 16-bit size. The delimiter (type 9) at 7 ends a
// frame, so packet 8 begins one. The delimiter itself precedes any IDR and is not delivered.
TEST_F(H264Fixture, StapAFeedsParameterSetsAndTheIdrFrame) {
    Bytes stap = {0x18};
    for (const Bytes& u : {kSps, kPps, kIdr}) {
        stap.push_back(0);
        stap.push_back(uint8_t(u.size()));
        stap.insert(stap.end(), u.begin(), u.end());
    }
    feed(rtp(7, 50, true, {0x09, 0x10}));  // a frame end to start from
    feed(rtp(8, 100, true, stap));
    ASSERT_EQ(sink.params.size(), 1u);
    EXPECT_EQ(sink.params[0], annexb({kSps, kPps}));
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0], annexb({kIdr}));
    EXPECT_EQ(sink.keys[0], 1);
}

// The rebuilt header takes F and NRI from the indicator (0x5C & 0xE0 = 0x40) and the type, 5, from
// the FU header, giving 0x45. 0x85 has the start bit and 0x45 the end bit, yet delivery waits for
// 105's marker.
TEST_F(H264Fixture, FuARebuildsTheHeaderAndDeliversAtTheMarkerNotTheEndBit) {
    prime();
    // NRI 2 in the indicator, type 5 in the FU header; the end bit comes before the marker.
    feed(rtp(103, 4600, false, {0x5C, 0x85, 0xA1}));
    feed(rtp(104, 4600, false, {0x5C, 0x45, 0xA2}));
    EXPECT_EQ(sink.frames.size(), 1u);
    feed(rtp(105, 4600, true, {0x41, 0x07}));
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[1], annexb({{0x45, 0xA1, 0xA2}, {0x41, 0x07}}));
}

TEST_F(H264Fixture, AFrameWithAGapIsDroppedAfterItsTimeOutAndHoldsNoLaterFrameBack) {
    prime();
    // 104 never comes in time, so the 4600 frame cannot complete. 106 follows the marker at 105,
    // so it is delivered as a whole frame and the broken one does not hold it back.
    feed(rtp(103, 4600, false, {0x41, 1}));
    feed(rtp(105, 4600, true, {0x41, 3}));  // 104 lost
    feed(rtp(106, 8200, true, {0x41, 4}));
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[1], annexb({{0x41, 4}}));
    // The late missing packet belongs to a frame older than the one delivered.
    feed(rtp(104, 4600, false, {0x41, 2}));
    EXPECT_EQ(sink.frames.size(), 2u);

    feed(rtp(107, 11800, false, {0x41, 5}));  // 108 lost
    feed(rtp(109, 11800, true, {0x41, 7}));
    // Slots aged by 301 ms are past the time-out. The next packet drops the 11800 frame, printing
    // the numbers it held, and leaves only the 15400 slot in use.
    age_slots(301);
    testing::internal::CaptureStderr();
    feed(rtp(110, 15400, false, {0x41, 8}));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("seq: 107 109\n"), std::string::npos) << err;
    EXPECT_NE(err.find("h264_parser::process packet timeout...\n"), std::string::npos) << err;
    for (const auto& s : parser.m_slots) EXPECT_TRUE(!s.used || s.timestamp == 15400u);
}

TEST_F(H264Fixture, ASeventeenthFrameInFlightIsRefused) {
    prime();
    // Each frame has one packet, no marker and a gap to the next number, so none completes and
    // sixteen frames stay in flight. The packet with a further timestamp is refused by queue.
    for (int i = 0; i < 16; ++i) feed(rtp(uint16_t(200 + 2 * i), uint32_t(5000 + 3600 * i), false, {0x41, 1}));
    testing::internal::CaptureStderr();
    RtpPacketPtr extra(rtp(300, 900000, false, {0x41, 1}));
    EXPECT_EQ(parser.queue(std::move(extra)), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("rf3984::queue overflow...\n"), std::string::npos);
}

TEST_F(H264Fixture, AFullSlotKeepsItsPacketsAndRefusesMore) {
    prime();
    // kMaxPackets packets of one timestamp, none with a marker, fill one slot. The next packet of
    // that frame is refused, and the slots still hold exactly kMaxPackets packets.
    for (int i = 0; i < frame_slot::kMaxPackets; ++i) feed(rtp(uint16_t(103 + i), 4600, false, {0x41, 1}));
    RtpPacketPtr extra(rtp(uint16_t(103 + frame_slot::kMaxPackets), 4600, true, {0x41, 1}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(parser.queue(std::move(extra)), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("rf3984::insert overflow...\n"), std::string::npos);
    int held = 0;
    for (const auto& s : parser.m_slots) held += s.used ? s.count : 0;
    EXPECT_EQ(held, frame_slot::kMaxPackets);
}

// Packets that must not reach a delivered frame as media, each after a primed stream; the
// frame is built from sequence 103 on with the given packets, then a clean frame follows.
struct BadCase {
    const char* name;
    // A factory rather than packets, because the table is const and packets are move-only, so each
    // run builds its own.
    std::function<std::vector<RtpPacketPtr>()> packets;
    bool first_delivered;  // the frame of the listed packets
    Bytes first_frame;
};

TEST_F(H264Fixture, BoundsAndDamagedFrames) {
    // The one-byte FU-A has no FU header. In the oversized STAP-A the first unit (size 2) fits,
    // the second claims 9 bytes past the end, and the whole frame is dropped. A zero-length unit
    // is only skipped, and its neighbour stays.
    const std::vector<BadCase> cases = {
        {"FU-A of one byte", [] { return packet_list(rtp(103, 4600, true, {0x7C})); }, false, {}},
        {"STAP-A size past the packet",
         [] { return packet_list(rtp(103, 4600, true, {0x18, 0, 2, 0x41, 1, 0, 9, 0x41})); }, false, {}},
        {"STAP-A with a zero-length unit",
         [] { return packet_list(rtp(103, 4600, true, {0x18, 0, 0, 0, 2, 0x41, 9})); }, true,
         annexb({{0x41, 9}})},
        {"CSRCs, extension and padding are not media",
         [] {
             // The unit sits behind 8 CSRC bytes and an 8-byte extension, with 3 padding bytes
             // after it; only 0x41 0x09 may reach the frame.
             RtpOptions o;
             o.csrcs = 2;
             o.extension_words = 1;
             o.padding = 3;
             return packet_list(rtp(103, 4600, true, {0x41, 9}, o));
         },
         true, annexb({{0x41, 9}})},
        {"first fragment lost",
         [] {
             // 103 is missing and 104 is a middle fragment (FU header 0x01, no start bit), so the
             // frame has no start and is dropped.
             return packet_list(rtp(104, 4600, false, {0x7C, 0x01, 2}), rtp(105, 4600, true, {0x7C, 0x41, 3}));
         },
         false, {}},
        {"first single-unit packet lost",
         [] { return packet_list(rtp(104, 4600, true, {0x41, 2})); }, false, {}},
        {"duplicate packet",
         [] {
             // Each packet comes twice, yet the frame is delivered once, with each unit once.
             return packet_list(rtp(103, 4600, false, {0x41, 1}), rtp(103, 4600, false, {0x41, 1}),
                                rtp(104, 4600, true, {0x41, 2}), rtp(104, 4600, true, {0x41, 2}));
         },
         true, annexb({{0x41, 1}, {0x41, 2}})},
        {"empty payload and short header",
         [] {
             // A 4-byte block is shorter than an RTP header. It and the empty packet at 103 are
             // ignored, so the later 103 still fills that number.
             RtpPacketPtr tiny(allocb(4, 0));
             tiny->b_wptr += 4;
             memset(tiny->b_rptr, 0x80, 4);
             return packet_list(std::move(tiny), rtp(103, 4600, false, {}), rtp(103, 4600, true, {0x41, 1}));
         },
         true, annexb({{0x41, 1}})},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        rf3984 p;
        Recorder r;
        p.m_writer = &r;
        p.process(rtp(100, 1000, false, kSps));
        p.process(rtp(101, 1000, false, kPps));
        p.process(rtp(102, 1000, true, kIdr));
        for (RtpPacketPtr& m : c.packets()) p.process(std::move(m));
        size_t before = r.frames.size();
        // Either only the primed IDR frame, or that and the frame of the listed packets.
        ASSERT_EQ(before, c.first_delivered ? 2u : 1u);
        if (c.first_delivered) {
            EXPECT_EQ(r.frames[1], c.first_frame);
        }
        // The stream goes on: the next frame follows the marker packet at 105 or earlier.
        p.process(rtp(106, 8200, true, {0x41, 0x55}));
        if (r.frames.size() == before) p.process(rtp(107, 11800, true, {0x41, 0x56}));
        ASSERT_GT(r.frames.size(), before);
        EXPECT_TRUE(r.frames.back().back() == 0x55 || r.frames.back().back() == 0x56);
    }
}

// H.265 headers are two bytes, with the type in bits 1-6 of the first. 0x40, 0x42 and 0x44 are
// types 32, 33 and 34, handed over together once the third arrives.
TEST(H265Depacketizer, FuRebuildsTheTwoByteHeaderAndApContributesNothing) {
    rf7798 p;
    Recorder r;
    p.m_writer = &r;
    const Bytes vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xC1};
    p.process(rtp(1, 90, false, vps));
    p.process(rtp(2, 90, false, sps));
    p.process(rtp(3, 90, false, pps));
    ASSERT_EQ(r.params.size(), 1u);
    EXPECT_EQ(r.params[0], annexb({vps, sps, pps}));
    // FU of an IDR_W_RADL (19) unit: payload header type 49, FU header 0x80|19, then 0x40|19.
    p.process(rtp(4, 90, false, {0x62, 0x01, 0x93, 0xAA}));
    p.process(rtp(5, 90, true, {0x62, 0x01, 0x53, 0xBB}));
    ASSERT_EQ(r.frames.size(), 1u);
    // Rebuilt header: type 19 shifted left by one gives 0x26, and the second byte comes from the
    // payload header. 0x93 carries the start bit and 0x53 the end bit.
    EXPECT_EQ(r.frames[0], annexb({{0x26, 0x01, 0xAA, 0xBB}}));
    EXPECT_EQ(r.keys[0], 1);
    p.process(rtp(6, 180, true, {0x60, 0x01, 0x00, 0x04, 0x02, 0x01, 0xD0, 0x01}));  // AP
    // The aggregation packet (type 48) delivers nothing, and this single unit becomes the second
    // frame.
    p.process(rtp(7, 270, true, {0x02, 0x01, 0xD0}));
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[1], annexb({{0x02, 0x01, 0xD0}}));
    // An FU of two bytes, and a middle fragment without its start, spoil their frames.
    p.process(rtp(8, 360, true, {0x62, 0x01}));
    p.process(rtp(9, 450, true, {0x62, 0x01, 0x41, 0xCC}));
    // 0x41 is the end bit with type 1 and no start, so frame 450 is dropped like the two-byte FU
    // at 360, and the unit at 10 is the third frame.
    p.process(rtp(10, 540, true, {0x02, 0x01, 0xD1}));
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[2], annexb({{0x02, 0x01, 0xD1}}));
}

// ---- replay of real RTP ----

struct Capture {
    std::vector<Bytes> packets;  // as on the wire
};

std::string data_path(const char* name) { return std::string(ORVIK_TEST_DATA_DIR) + "/" + name; }

Capture load_capture(const char* name) {
    Capture c;
    std::ifstream in(data_path(name), std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i + 2 <= all.size();) {
        size_t n = size_t(all[i] << 8 | all[i + 1]);
        c.packets.emplace_back(all.begin() + long(i + 2), all.begin() + long(i + 2 + n));
        i += 2 + n;
    }
    return c;
}

Bytes read_file(const char* name) {
    std::ifstream in(data_path(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits only on four-byte start codes, and bytes before the first one are dropped. For example,
// 00 00 00 01 67 42 00 00 00 01 68 gives {67 42} and {68}. The i += 3 plus the loop's ++i skip the
// whole start code.
std::vector<Bytes> split_units(const Bytes& stream) {
    std::vector<Bytes> units;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 4 <= stream.size(); ++i) {
        if (stream[i] || stream[i + 1] || stream[i + 2] || stream[i + 3] != 1) continue;
        if (start != std::string::npos) units.emplace_back(stream.begin() + long(start), stream.begin() + long(i));
        start = i + 4;
        i += 3;
    }
    if (start != std::string::npos) units.emplace_back(stream.begin() + long(start), stream.end());
    return units;
}

// Read the fixed header fields big-endian, as they stand on the wire.
uint16_t wire_seq(const Bytes& p) { return uint16_t(p[2] << 8 | p[3]); }
uint32_t wire_ts(const Bytes& p) { return uint32_t(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]); }
uint32_t wire_ssrc(const Bytes& p) { return uint32_t(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]); }

// One packet of a replay: which captured packet, sent with which number and source.
struct Sent {
    size_t index;
    uint16_t seq;
    uint32_t ssrc;
};
using Order = std::vector<Sent>;

// The wire packet as oRTP hands it over: fixed header fields in host order.
RtpPacketPtr received(const Bytes& wire, uint16_t seq, uint32_t ssrc) {
    Bytes p = wire;
    uint32_t ts = wire_ts(wire);
    memcpy(&p[2], &seq, 2);
    memcpy(&p[4], &ts, 4);
    memcpy(&p[8], &ssrc, 4);
    RtpPacketPtr m(allocb(p.size(), 0));
    memcpy(m->b_wptr, p.data(), p.size());
    m->b_wptr += p.size();
    return m;
}

// capture and reference name files in the test data directory: the length-prefixed packets, and
// the stream to compare with.
struct Codec {
    const char* name;
    const char* capture;
    const char* reference;
    bool h265;
};

// H.265 keeps the type in bits 1-6 of the first header byte, H.264 in its low five bits.
int unit_type(const Bytes& u, bool h265) { return h265 ? (u[0] >> 1) & 0x3F : u[0] & 0x1F; }
// Parameter sets: H.265 types 32-34 (VPS, SPS, PPS), H.264 types 7 and 8.
bool is_param(int t, bool h265) { return h265 ? (t >= 32 && t <= 34) : (t == 7 || t == 8); }
// H.265 35 is the access unit delimiter and 39 the prefix SEI; H.264 6 is SEI and 9 the delimiter.
bool is_sei_or_aud(int t, bool h265) { return h265 ? t == 35 || t == 39 : t == 6 || t == 9; }
// IDR units: H.265 types 19 and 20, H.264 type 5.
bool is_idr(int t, bool h265) { return h265 ? t == 19 || t == 20 : t == 5; }

// Units carried in H.265 aggregation packets, which this receiver does not take.
std::multiset<Bytes> aggregated_units(const Capture& c, bool h265) {
    std::multiset<Bytes> out;
    if (!h265) return out;
    for (const Bytes& p : c.packets) {
        // The payload header is read at byte 12, so packets are taken to have plain 12-byte
        // headers. Type 48 packets hold units from byte 14, each behind a 16-bit size. The
        // multiset counts repeated units.
        if (p.size() < 14 || ((p[12] >> 1) & 0x3F) != 48) continue;
        for (size_t i = 14; i + 2 <= p.size();) {
            size_t n = size_t(p[i] << 8 | p[i + 1]);
            if (i + 2 + n > p.size()) break;
            out.emplace(p.begin() + long(i + 2), p.begin() + long(i + 2 + n));
            i += 2 + n;
        }
    }
    return out;
}

struct Replay {
    std::vector<Bytes> frames;
    std::vector<uint32_t> frame_ts;  // timestamp of the packet whose call delivered the frame
};

// Feeds packets in the given order.
Replay replay(const Codec& codec, const Capture& c, const Order& order) {
    std::unique_ptr<Media> parser;
    if (codec.h265)
        parser.reset(new rf7798);
    else
        parser.reset(new rf3984);
    Recorder r;
    parser->m_writer = &r;
    Replay out;
    for (const Sent& s : order) {
        size_t before = r.frames.size();
        parser->process(received(c.packets[s.index], s.seq, s.ssrc));
        // Each frame delivered during a packet's call is tagged with that packet's wire timestamp,
        // which is what lost timestamps are matched against.
        for (size_t i = before; i < r.frames.size(); ++i) out.frame_ts.push_back(wire_ts(c.packets[s.index]));
    }
    // One more packet: a call delivers at most one frame, so a second one completed by the
    // last packet waits for the next.
    uint16_t next = uint16_t(order.back().seq + 1000);
    // The tail is a copy of the last captured packet, numbered 1000 after the last one sent, with
    // its own timestamp and the marker cleared. It only opens a frame, and so flushes the one left
    // waiting.
    RtpPacketPtr tail = received(c.packets.back(), next, order.back().ssrc);
    uint32_t far_ts = 0x12345678;
    // b_rptr points at the header, so bytes 4-7 are the host-order timestamp field.
    memcpy(tail->b_rptr + 4, &far_ts, 4);
    tail->b_rptr[1] &= 0x7F;
    size_t before = r.frames.size();
    parser->process(std::move(tail));
    for (size_t i = before; i < r.frames.size(); ++i) out.frame_ts.push_back(wire_ts(c.packets[order.back().index]));
    out.frames = r.frames;
    return out;
}

Order in_order(const Capture& c, uint16_t seq_offset = 0) {
    Order order;
    for (size_t i = 0; i < c.packets.size(); ++i)
        order.push_back({i, uint16_t(wire_seq(c.packets[i]) + seq_offset), wire_ssrc(c.packets[i])});
    return order;
}

class RealRtp : public ::testing::TestWithParam<Codec> {};

TEST_P(RealRtp, CleanReplayMatchesFfmpegsDepacketizing) {
    const Codec& codec = GetParam();
    Capture c = load_capture(codec.capture);
    ASSERT_GT(c.packets.size(), 10u);
    Replay got = replay(codec, c, in_order(c));

    // The reference is the whole stream. The receiver hands parameter sets over separately and
    // drops units from aggregation packets, so both are taken out, each skipped unit only once.
    std::multiset<Bytes> skipped = aggregated_units(c, codec.h265);
    std::vector<Bytes> want;
    for (const Bytes& u : split_units(read_file(codec.reference))) {
        if (is_param(unit_type(u, codec.h265), codec.h265)) continue;
        auto it = skipped.find(u);
        if (it != skipped.end()) {
            skipped.erase(it);
            continue;
        }
        want.push_back(u);
    }
    // Delivery starts with the access unit of the first IDR: its SEI and delimiter too.
    size_t first = 0;
    while (first < want.size() && !is_idr(unit_type(want[first], codec.h265), codec.h265)) ++first;
    while (first > 0 && is_sei_or_aud(unit_type(want[first - 1], codec.h265), codec.h265)) --first;
    want.erase(want.begin(), want.begin() + long(first));
    ASSERT_FALSE(want.empty());
    std::vector<Bytes> units;
    // Frames are split back into units, so the comparison holds wherever the frame boundaries
    // fall.
    for (const Bytes& f : got.frames)
        for (Bytes& u : split_units(f)) units.push_back(std::move(u));
    ASSERT_EQ(units.size(), want.size());
    for (size_t i = 0; i < units.size(); ++i) EXPECT_TRUE(units[i] == want[i]) << "unit " << i;
    // Fragments over several packets were really rebuilt.
    size_t biggest = 0;
    for (const Bytes& u : units) biggest = std::max(biggest, u.size());
    EXPECT_GT(biggest, size_t(Media::kPayloadMax));
}

// Impairments of the packet order: each yields the clean frames, less those of the frames
// named as lost, each frame whole.
struct Impairment {
    const char* name;
    // Returns the new order and the timestamps of frames that must not be delivered.
    std::function<Order(const Capture&, std::set<uint32_t>&)> make;
};

// Index of the n-th packet (from 0) of the k-th frame after the first one that has at least
// `min_packets` packets (at most `max_packets`).
size_t packet_of_frame(const Capture& c, int k, int n, size_t min_packets = 3, size_t max_packets = 1000) {
    // Groups packet indices by timestamp in order of first appearance, and j starting at 1 skips
    // the first frame. With k 0, n 1 and min 3, the result is the second packet of the first later
    // frame of 3 or more packets. With no match the packet count comes back, which at() refuses.
    std::map<uint32_t, std::vector<size_t>> frames;
    std::vector<uint32_t> order;
    for (size_t i = 0; i < c.packets.size(); ++i) {
        uint32_t ts = wire_ts(c.packets[i]);
        if (frames[ts].empty()) order.push_back(ts);
        frames[ts].push_back(i);
    }
    int seen = 0;
    for (size_t j = 1; j < order.size(); ++j) {
        size_t size = frames[order[j]].size();
        if (size < min_packets || size > max_packets) continue;
        if (seen++ == k) return frames[order[j]][size_t(n)];
    }
    return c.packets.size();
}

// A frame of one packet in the middle of the capture.
size_t lone_packet_frame(const Capture& c) { return packet_of_frame(c, 4, 0, 1, 1); }

// The sender starts its stream anew at packet `from`: new numbers from `seq` on, a new source.
Order restarted(Order o, size_t from, uint16_t seq, uint32_t ssrc) {
    // Renumbers by capture index, not by position, so earlier packets keep their numbers and
    // source wherever they sit. From `from` on, numbers grow by one per index.
    for (Sent& s : o) {
        if (s.index < from) continue;
        s.seq = uint16_t(seq + (s.index - from));
        s.ssrc = ssrc;
    }
    return o;
}

// Numbered so that packet `at` - 1 has number 1012 and packet `at` 60000, as a sender whose
// encoder restarted numbers them; the source stays.
Order jump_back_at(const Capture& c, size_t at) {
    // If packet at - 1 has wire number 500, the offset is 512: that packet goes out as 1012, and
    // earlier ones shift alike. Packet at then becomes 60000, which is 6548 below 1012 modulo
    // 65536.
    Order o = in_order(c, uint16_t(1012 - wire_seq(c.packets.at(at - 1))));
    return restarted(o, at, 60000, wire_ssrc(c.packets[0]));
}

const std::vector<Impairment>& impairments() {
    static const std::vector<Impairment> table = {
        {"neighbours swapped",
         [](const Capture& c, std::set<uint32_t>&) {
             auto o = in_order(c);
             // Swaps the pairs 1-2, 4-5, 7-8 and so on.
             for (size_t i = 1; i + 1 < o.size(); i += 3) std::swap(o[i], o[i + 1]);
             return o;
         }},
        {"every fourth packet twice",
         [](const Capture& c, std::set<uint32_t>&) {
             Order o;
             for (Sent p : in_order(c)) {
                 o.push_back(p);
                 // Indices 1, 5, 9 and so on are sent twice in a row.
                 if (p.index % 4 == 1) o.push_back(p);
             }
             return o;
         }},
        {"sequence numbers wrap",
         [](const Capture& c, std::set<uint32_t>&) {
             // The first packet gets 65526, so numbers wrap after ten packets.
             return in_order(c, uint16_t(65536 - 10 - wire_seq(c.packets[0])));
         }},
        {"a middle packet lost",
         [](const Capture& c, std::set<uint32_t>& lost) {
             // The second packet of the first later frame with at least three packets; only that
             // frame is listed as lost.
             size_t victim = packet_of_frame(c, 0, 1);
             lost.insert(wire_ts(c.packets.at(victim)));
             auto o = in_order(c);
             o.erase(o.begin() + long(victim));
             return o;
         }},
        {"a frame's first packet lost",
         [](const Capture& c, std::set<uint32_t>& lost) {
             // The first packet of the second such frame, whose frame is then lost.
             size_t victim = packet_of_frame(c, 1, 0);
             lost.insert(wire_ts(c.packets.at(victim)));
             auto o = in_order(c);
             o.erase(o.begin() + long(victim));
             return o;
         }},
        {"a frame's first packet last",
         [](const Capture& c, std::set<uint32_t>&) {
             size_t first = packet_of_frame(c, 0, 0);
             auto o = in_order(c);
             // The first and third packets of the first such frame trade places; no frame is lost.
             std::swap(o.at(first), o.at(first + 2));
             return o;
         }},
        {"the sender restarts at a key frame, numbers jump from 1012 back to 60000",
         [](const Capture& c, std::set<uint32_t>&) { return jump_back_at(c, packet_of_frame(c, 0, 0)); }},
        {"a new source in mid-stream, numbers going on",
         [](const Capture& c, std::set<uint32_t>& lost) {
             // A receiver joining a stream cannot tell that its first packet begins a frame.
             size_t at = lone_packet_frame(c);
             lost.insert(wire_ts(c.packets.at(at)));
             return restarted(in_order(c), at, wire_seq(c.packets[at]), wire_ssrc(c.packets[0]) ^ 0x5A5A5A5A);
         }},
        {"numbers jump 20000 ahead in mid-stream",
         [](const Capture& c, std::set<uint32_t>& lost) {
             // Numbers jump by 20000 from the fifth one-packet frame on, with the same source.
             // That frame is lost and the rest are delivered.
             size_t at = lone_packet_frame(c);
             lost.insert(wire_ts(c.packets.at(at)));
             return restarted(in_order(c), at, uint16_t(wire_seq(c.packets[at]) + 20000), wire_ssrc(c.packets[0]));
         }},
        {"a stray packet from another source, and one numbered far off",
         [](const Capture& c, std::set<uint32_t>&) {
             Order o = in_order(c);
             // A copy of packet at - 1 with another SSRC goes just before at. A copy of at + 2
             // numbered 30000 further goes right after at + 2, inserted first so the earlier
             // insert does not shift its place. Both strays must be ignored with no frame lost.
             size_t at = packet_of_frame(c, 0, 2);
             Sent other = o[at - 1], far = o[at + 2];
             other.ssrc ^= 0x0F0F0F0F;
             far.seq = uint16_t(far.seq + 30000);
             o.insert(o.begin() + long(at + 3), far);
             o.insert(o.begin() + long(at), other);
             return o;
         }},
        {"late packets of the old numbering after a restart",
         [](const Capture& c, std::set<uint32_t>&) {
             size_t at = packet_of_frame(c, 0, 0);
             Order o = jump_back_at(c, at);
             // Copies of the two packets before the restart, numbered 1011 and 1012, come again
             // after the first two restarted packets; no frame may be lost.
             std::vector<Sent> late = {o[at - 2], o[at - 1]};
             o.insert(o.begin() + long(at + 2), late.begin(), late.end());
             return o;
         }},
    };
    return table;
}

TEST_P(RealRtp, ImpairedReplaysDeliverOnlyWholeFrames) {
    const Codec& codec = GetParam();
    Capture c = load_capture(codec.capture);
    // The clean replay is the yardstick. Each impaired order must give the same frames in the same
    // order, less those tagged with a lost timestamp, so a partial or mixed frame fails.
    Replay clean = replay(codec, c, in_order(c));
    ASSERT_FALSE(clean.frames.empty());
    for (const Impairment& imp : impairments()) {
        SCOPED_TRACE(imp.name);
        std::set<uint32_t> lost;
        auto order = imp.make(c, lost);
        Replay got = replay(codec, c, order);
        std::vector<Bytes> want;
        for (size_t i = 0; i < clean.frames.size(); ++i)
            if (!lost.count(clean.frame_ts[i])) want.push_back(clean.frames[i]);
        ASSERT_EQ(got.frames.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got.frames[i] == want[i]) << "frame " << i;
    }
}

// Each capture is checked against its own reference stream, and the codec name becomes the test
// name's suffix.
INSTANTIATE_TEST_SUITE_P(Ffmpeg, RealRtp,
                         ::testing::Values(Codec{"H264", "rtp_h264.bin", "rtp_h264.ref", false},
                                           Codec{"H265", "rtp_hevc.bin", "rtp_hevc.ref", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
