// The media feed: datagrams joined into frames and packed as H.264 RTP payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "base/ring_buffer.h"
#include "media/video/MediaFeed.h"
#include "media/rtp/MediaWriter.h"
#include "media/rtp/rf3984.h"

#include <ortp/str_utils.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one datagram: a feed_header whose length field is the payload size plus length_delta,
// followed by the payload; a nonzero delta makes the header disagree with the bytes that follow
// it.
Bytes datagram(uint32_t index, uint32_t count, const Bytes& payload, int length_delta = 0) {
    feed_header h = {7, 9, uint32_t(int(payload.size()) + length_delta), index, count};
    Bytes d(sizeof(h));
    memcpy(d.data(), &h, sizeof(h));
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// Returns a start code 0,0,0,1, then the head bytes, then fill bytes until `size` bytes follow the
// start code; for example, unit({0x41}, 90) is 94 bytes long.
Bytes unit(std::initializer_list<uint8_t> head, size_t size, uint8_t fill = 0xAB) {
    Bytes u = {0, 0, 0, 1};
    u.insert(u.end(), head);
    while (u.size() < size + 4) u.push_back(fill);
    return u;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One packet popped from the feed: the payload between b_rptr and b_wptr, with the marker taken
// from reserved1 and the timestamp from reserved2.
struct Packet {
    Bytes payload;
    int marker;
    uint32_t ts;
};

// Each test starts with a running feed whose clock always returns 5000 and whose stop requests are
// counted in `stops`.
struct FeedFixture : ::testing::Test {
    MediaFeed feed;
    int stops = 0;
    void SetUp() override {
        feed.set_clock([] { return 5000u; });
        feed.set_stop_request([this] { ++stops; });
        feed.start();
    }
    void send(const Bytes& d) { feed.write(d.data(), int(d.size())); }
    // Pops packets until pop_packet returns an empty pointer, so each call returns everything the
    // feed has queued so far.
    std::vector<Packet> drain() {
        std::vector<Packet> out;
        while (RtpPacketPtr m = feed.pop_packet())
            out.push_back({Bytes(m->b_rptr, m->b_wptr), int(m->reserved1), uint32_t(m->reserved2)});
        return out;
    }
};

// The 94-byte frame arrives as pieces of 30, 30 and 34 bytes; only piece 2 of 3 releases it, as a
// single 90-byte packet without the start code.
TEST_F(FeedFixture, PiecesAreJoinedInArrivalOrderUntilTheLastOne) {
    Bytes frame = unit({0x41}, 90);
    send(datagram(0, 3, Bytes(frame.begin(), frame.begin() + 30)));
    send(datagram(1, 3, Bytes(frame.begin() + 30, frame.begin() + 60)));
    EXPECT_TRUE(drain().empty());
    send(datagram(2, 3, Bytes(frame.begin() + 60, frame.end())));
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, Bytes(frame.begin() + 4, frame.end()));
    EXPECT_EQ(got[0].marker, 1);
    EXPECT_EQ(got[0].ts, 5010u);
    // After a frame completes, a new frame starting again at index 0 comes out on its own.
    send(datagram(0, 1, unit({0x41}, 10)));
    EXPECT_EQ(drain().size(), 1u);
}

// The 3000-byte IDR unit (one NAL header byte and 2999 body bytes) is split into fragments
// carrying 1298, 1298 and 403 body bytes; each adds 2 header bytes, giving sizes of 1300, 1300 and
// 405.
TEST_F(FeedFixture, AKeyFrameGoesOutAsSeparateUnits) {
    Bytes sps = unit({0x67, 0x42}, 10), pps = unit({0x68, 0xCE}, 4), idr = unit({0x65, 0x88}, 3000);
    send(datagram(0, 1, cat({sps, pps, idr})));
    auto got = drain();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].payload, Bytes(sps.begin() + 4, sps.end()));
    EXPECT_EQ(got[0].marker, 0);
    EXPECT_EQ(got[0].ts, 5000u);
    EXPECT_EQ(got[1].payload, Bytes(pps.begin() + 4, pps.end()));
    EXPECT_EQ(got[1].marker, 1);
    EXPECT_EQ(got[1].ts, 5000u);
    const size_t sizes[] = {1300, 1300, 405};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[size_t(2 + i)].payload.size(), sizes[i]);
        EXPECT_EQ(got[size_t(2 + i)].payload[0] & 0x1F, 28);  // FU-A
        EXPECT_EQ(got[size_t(2 + i)].marker, i == 2 ? 1 : 0);
        EXPECT_EQ(got[size_t(2 + i)].ts, 5010u);
    }
}

// A far end that takes single NAL unit packets only gets each unit of a frame whole, never a
// fragment, however large; the call's mode is read for each frame.
TEST_F(FeedFixture, SingleNalUnitModeSendsEveryUnitWhole) {
    // The lambda captures single_nal by reference, so setting it false further down changes how
    // the next frame is packed.
    bool single_nal = true;
    feed.set_single_nal([&] { return single_nal; });
    Bytes sps = unit({0x67, 0x42}, 10), pps = unit({0x68, 0xCE}, 4), sei = unit({0x06, 0x05}, 700),
          idr = unit({0x65, 0x88}, 3000);
    send(datagram(0, 1, cat({sps, pps, sei, idr})));
    auto got = drain();
    ASSERT_EQ(got.size(), 4u);
    const Bytes* units[] = {&sps, &pps, &sei, &idr};
    const int markers[] = {0, 1, 1, 1};
    const uint32_t times[] = {5000, 5000, 5010, 5010};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].payload, Bytes(units[i]->begin() + 4, units[i]->end())) << i;
        EXPECT_EQ(got[i].marker, markers[i]) << i;
        EXPECT_EQ(got[i].ts, times[i]) << i;
    }
    single_nal = false;
    send(datagram(0, 1, unit({0x41, 0x9A}, 3000)));
    got = drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload[0] & 0x1F, 28) << "fragments again once the call allows them";
}

// What goes out is what a receiver rebuilds: the feed's packets through our depacketizer.
TEST_F(FeedFixture, PackedKeyFrameRebuildsToTheSameUnits) {
    // Collects what the depacketizer hands on: the parameter sets through set_params and the frame
    // data through write.
    struct Sink : MediaWriter {
        Bytes frame, params;
        void set_params(ring_buffer* p) override { params.assign(p->data, p->data + p->used); }
        int write(const uint8_t* d, int n, int) override {
            frame.insert(frame.end(), d, d + n);
            return 0;
        }
    } sink;
    rf3984 rx;
    rx.m_writer = &sink;
    Bytes sps = unit({0x67, 0x42}, 10), pps = unit({0x68, 0xCE}, 4), idr = unit({0x65, 0x88}, 4000, 0x11);
    Bytes whole = cat({sps, pps, idr});
    // The split at byte 2000 falls inside the IDR unit, so the receiver has to rebuild a unit that
    // arrived across two datagrams.
    send(datagram(0, 2, Bytes(whole.begin(), whole.begin() + 2000)));
    send(datagram(1, 2, Bytes(whole.begin() + 2000, whole.end())));
    uint16_t seq = 1;
    for (const Packet& p : drain()) {
        // Builds a 12-byte RTP header: 0x80 in the first byte, payload type 96 with the top bit
        // set when the marker is set, then the sequence number and timestamp; for example, a
        // timestamp of 5010 becomes 450900.
        Bytes rtp(12, 0);
        rtp[0] = 0x80;
        rtp[1] = uint8_t(p.marker ? 0x80 | 96 : 96);
        uint32_t ts = p.ts * 90;
        memcpy(&rtp[2], &seq, 2);
        memcpy(&rtp[4], &ts, 4);
        ++seq;
        rtp.insert(rtp.end(), p.payload.begin(), p.payload.end());
        // The packet is copied into an allocb block and b_wptr is advanced past it before the
        // depacketizer takes ownership.
        RtpPacketPtr m(allocb(rtp.size(), 0));
        memcpy(m->b_wptr, rtp.data(), rtp.size());
        m->b_wptr += rtp.size();
        rx.process(std::move(m));
    }
    // Both the parameter sets and the frame are expected back with their start codes.
    EXPECT_EQ(sink.params, cat({sps, pps}));
    EXPECT_EQ(sink.frame, idr);
}

TEST_F(FeedFixture, MalformedDatagramsAreDroppedAndTheFrameGoesOn) {
    Bytes frame = unit({0x41}, 40);
    send(datagram(0, 2, Bytes(frame.begin(), frame.begin() + 20)));
    Bytes short_one = datagram(1, 2, {1, 2, 3});
    // Cut to one byte less than kHeaderBytes, so no complete header arrives.
    short_one.resize(MediaFeed::kHeaderBytes - 1);
    send(short_one);
    send(datagram(1, 2, Bytes(100, 0xEE), 1));  // length one past the end
    // Only this correct second piece completes the frame; the two bad datagrams before it leave
    // the first 20 bytes in place.
    send(datagram(1, 2, Bytes(frame.begin() + 20, frame.end())));
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, Bytes(frame.begin() + 4, frame.end()));
}

// Nothing from before a stop, or from while stopped, comes out after the next start: neither a
// packed frame still queued, nor the first half of a frame, nor a frame written meanwhile. The
// first frame after the restart comes out alone and whole.
TEST_F(FeedFixture, StopDropsWhatIsPendingAndAlwaysAsksTheServiceToStop) {
    // Each unit uses its own fill byte, so any leaked payload would differ from `after`.
    Bytes queued = unit({0x41}, 10, 0x01), half = unit({0x41}, 40, 0x02), meanwhile = unit({0x41}, 10, 0x03),
          after = unit({0x41}, 16, 0x04);
    send(datagram(0, 1, queued));
    send(datagram(0, 2, Bytes(half.begin(), half.begin() + 20)));
    feed.stop();
    EXPECT_EQ(stops, 1);
    feed.stop();  // already stopped: the service is asked again all the same
    EXPECT_EQ(stops, 2);
    send(datagram(0, 1, meanwhile));
    // This is the second half of a frame begun before the stop; it must not complete that frame.
    send(datagram(1, 2, Bytes(half.begin() + 20, half.end())));
    feed.start();
    send(datagram(0, 1, after));
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, Bytes(after.begin() + 4, after.end()));
    EXPECT_EQ(got[0].marker, 1);
}

// Without set_clock, the parameter sets are stamped 0 and the frame unit 10.
TEST(MediaFeedClock, WithoutAnEncoderClockParameterSetsCarryZeroAndFramesTen) {
    MediaFeed feed;
    feed.set_stop_request([] {});
    feed.start();
    Bytes d = datagram(0, 1, cat({unit({0x67}, 5), unit({0x68}, 3), unit({0x65}, 20)}));
    feed.write(d.data(), int(d.size()));
    std::vector<uint32_t> ts;
    while (RtpPacketPtr m = feed.pop_packet()) ts.push_back(uint32_t(m->reserved2));
    EXPECT_EQ(ts, (std::vector<uint32_t>{0, 0, 10}));
}

}  // namespace
