// The remote video sink: its payload list, the decoding session with the empty and with a
// working backend, the stall watchdog and snapshot requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ring_buffer.h"
#include "base/scoped_lock.h"
#include "media/rtp/PayloadDesc.h"
#include "media/video/VideoDecoder.h"

#include <ortp/str_utils.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Heap-allocates a descriptor for add; when add refuses it with -1, it stays the caller's, which
// is why the payload-limit test deletes the refused one.
PayloadDesc* payload(int type, const char* rtpmap) {
    auto* pd = new PayloadDesc;
    pd->type = type;
    pd->set_rtpmap(rtpmap);
    return pd;
}

// Builds a packet the way the receiving session hands it over. The header is 12 bytes: version 2,
// payload type 96 plus the marker bit, and the sequence number and timestamp copied in host order,
// with SSRC zero. The payload follows unchanged.
RtpPacketPtr rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload) {
    Bytes p(12, 0);
    p[0] = 0x80;
    p[1] = uint8_t(marker ? 0x80 | 96 : 96);
    memcpy(&p[2], &seq, 2);
    memcpy(&p[4], &ts, 4);
    p.insert(p.end(), payload.begin(), payload.end());
    // The block is sized to the whole packet and b_wptr is moved past the copy, so b_wptr - b_rptr
    // equals the packet size.
    mblk_t* m = allocb(p.size(), 0);
    memcpy(m->b_wptr, p.data(), p.size());
    m->b_wptr += p.size();
    return RtpPacketPtr(m);
}

// Stands in for the decoder's links. It counts watchdog touches and records recorded and streamed
// frames under its own mutex, because the decoding thread appends while the test reads.
struct Links : VideoDecoderLinks {
    bool is_panel = false;
    int watchdog = 0;
    std::mutex lock;
    std::vector<Bytes> recorded, streamed;
    bool panel() override { return is_panel; }
    void touch_watchdog() override { ++watchdog; }
    void record_frame(const uint8_t* d, int n, int) override {
        std::lock_guard<std::mutex> hold(lock);
        recorded.emplace_back(d, d + n);
    }
    void send_remote_video(const void* b, int n) override {
        std::lock_guard<std::mutex> hold(lock);
        auto* d = static_cast<const uint8_t*>(b);
        streamed.emplace_back(d, d + n);
    }
};

// Backend whose open returns the object itself as the handle and keeps a copy of the extra bytes
// it was opened with, so tests can see which parameter sets a reopen carried. Its poll always
// reports 1 and write records each buffer.
struct FakeBackend : VideoDecoderBackend {
    std::mutex lock;
    int opens = 0, closes = 0;
    std::vector<Bytes> written;
    Bytes open_extra;
    void* open(const orvik_vdec_param* p) override {
        std::lock_guard<std::mutex> hold(lock);
        ++opens;
        open_extra.assign(p->extra, p->extra + p->extra_len);
        return this;
    }
    int write(void*, const uint8_t* d, int n) override {
        std::lock_guard<std::mutex> hold(lock);
        written.emplace_back(d, d + n);
        return 0;
    }
    int poll(void*) override { return 1; }
    void close(void*) override {
        std::lock_guard<std::mutex> hold(lock);
        ++closes;
    }
};

// Polls f every 10 ms, at most 1000 times, so a condition has about ten seconds to become true.
template <typename F>
bool eventually(F f) {
    for (int i = 0; i < 1000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// For each codec, runs the session once on the test thread with no backend set. The expected error
// goes to stderr, no parser is left and decoding() stays false. A packet pushed afterwards must
// still be released by stop.
TEST(VideoDecoder, EmptyBackendOpensNothingAndFreesEveryPacket) {
    struct Case {
        const char* rtpmap;
        const char* message;
    };
    const Case cases[] = {{"H264/90000", "VideoDecoder orvik_vdec_open error!\n"},
                          {"H265/90000", "VideoDecoder codec(147) error!\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtpmap);
        VideoDecoder d;
        ASSERT_EQ(d.add(payload(96, c.rtpmap)), 0);
        ASSERT_EQ(d.select(96), 0);
        d.start();
        testing::internal::CaptureStderr();
        d.process();  // the thread's session, run here
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(d.m_parser, nullptr);
        EXPECT_FALSE(d.decoding()) << "the recorder does not wait for video";
        d.push(rtp(1, 90, true, {0x65, 1}));  // freed: the sanitizer finds a leak otherwise
        d.stop();
    }
}

// start does nothing until select succeeds, and an unknown type returns -1 with no payload
// selected. A second start adds no post to the semaphore, and stop drops the selection and brings
// m_count back to 0.
TEST(VideoDecoder, StartNeedsASelectionAndRunsOnce) {
    VideoDecoder d;
    d.start();
    EXPECT_EQ(d.m_running, 0);
    d.add(payload(96, "H264/90000"));
    EXPECT_EQ(d.select(97), -1);
    EXPECT_EQ(d.payload(), nullptr);
    d.select(96);
    d.start();
    d.start();
    int posts = 0;
    sem_getvalue(&d.m_sem, &posts);
    EXPECT_EQ(posts, 1);
    d.stop();
    EXPECT_EQ(d.payload(), nullptr);
    EXPECT_EQ(d.m_count, 0);
}

TEST(VideoDecoder, SeventeenthPayloadIsRefused) {
    VideoDecoder d;
    // Fills every payload place; one more descriptor is refused with -1 and, not being taken, is
    // deleted here.
    for (int i = 0; i < VideoDecoder::kMaxPayloads; ++i) ASSERT_EQ(d.add(payload(96 + i, "H264/90000")), 0);
    PayloadDesc* extra = payload(120, "H264/90000");
    EXPECT_EQ(d.add(extra), -1);
    delete extra;
}

TEST(VideoDecoder, SameParameterSetsMarkOneReopen) {
    VideoDecoder d;
    ring_buffer params(64);
    // An SPS and a PPS, each behind a four-byte start code.
    const uint8_t sets[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
    params.write(sets, sizeof(sets));
    d.set_params(&params);
    // The first set_params marks a reopen. After the flag is cleared, the same bytes mark none, so
    // only changed parameter sets reopen the backend.
    EXPECT_EQ(d.m_reopen, 1);
    d.m_reopen = 0;
    d.set_params(&params);
    EXPECT_EQ(d.m_reopen, 0);
}

// With the links reporting a panel, the session runs but never calls the backend's open.
TEST(VideoDecoder, OnAPanelTheSessionOpensNothing) {
    VideoDecoder d;
    Links links;
    links.is_panel = true;
    FakeBackend backend;
    d.set_links(&links);
    d.set_backend(&backend);
    d.add(payload(96, "H264/90000"));
    d.select(96);
    d.start();
    d.process();
    EXPECT_EQ(backend.opens, 0);
    d.stop();
}

TEST(VideoDecoder, StopAfterAStalledLoopTouchesTheWatchdog) {
    struct Case {
        int stalled_s;
        int decoded;
        int watchdog;
    };
    // Each case sets m_alive stalled_s seconds back before stop. With a frame decoded, 10 s
    // touches the watchdog once and 9 s does not. With nothing decoded, even 30 s does not, and
    // m_alive 12 s in the future touches it too.
    const Case cases[] = {{10, 1, 1}, {9, 1, 0}, {30, 0, 0}, {-12, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stalled_s);
        VideoDecoder d;
        Links links;
        d.set_links(&links);
        d.add(payload(96, "H264/90000"));
        d.select(96);
        d.start();
        d.m_decoded = c.decoded;
        d.m_alive = time(nullptr) - c.stalled_s;
        d.stop();
        EXPECT_EQ(links.watchdog, c.watchdog);
        // No decoding thread is started here; wait is called only while the semaphore still counts
        // a post.
        int posts = 0;
        sem_getvalue(&d.m_sem, &posts);
        if (posts) d.wait();
    }
}

// A request before start is ignored and a 128-character path is refused. While one request is
// pending, a second is ignored and the first path kept.
TEST(VideoDecoder, SnapshotOnlyWhileRunningAndOneAtATime) {
    VideoDecoder d;
    d.snapshot("/tmp/a.jpg");
    EXPECT_EQ(d.m_snapshot, 0);
    d.add(payload(96, "H264/90000"));
    d.select(96);
    d.start();
    std::string too_long(128, 'x');
    d.snapshot(too_long.c_str());
    EXPECT_EQ(d.m_snapshot, 0);
    d.snapshot("/tmp/a.jpg");
    d.snapshot("/tmp/b.jpg");
    EXPECT_EQ(d.m_snapshot, 1);
    EXPECT_STREQ(d.m_snapshot_path, "/tmp/a.jpg");
    d.stop();
    d.wait();
}

// With a backend that opens, the whole chain runs on the decoding thread: parameter sets
// reopen the backend, frames from the first key frame on reach the recorder, the backend
// and, while streaming, the ex-video clients behind the parameter sets.
TEST(VideoDecoder, WorkingBackendGetsFramesFromTheFirstKeyFrame) {
    auto* d = new VideoDecoder;  // the thread outlives the test
    Links links;
    FakeBackend backend;
    d->set_links(&links);
    d->set_backend(&backend);
    // The decoding thread runs from here on; once start is called it opens the backend, and the
    // first wait below sees that open and m_decoded at 1.
    d->start_thread();
    d->add(payload(96, "H264/90000"));
    d->select(96);
    d->stream_on();
    d->start();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(backend.lock);
        return backend.opens == 1 && d->m_decoded == 1;
    }));
    // SPS and PPS arrive as single-unit packets sharing one timestamp and no marker. The decoder
    // joins them with start codes and reopens the backend with them as its extra bytes.
    const Bytes sps = {0x67, 0x42, 0x00, 0x1F}, pps = {0x68, 0xCE, 0x3C, 0x80};
    d->push(rtp(1, 1000, false, sps));
    d->push(rtp(2, 1000, false, pps));
    const Bytes params = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(backend.lock);
        return backend.opens == 2 && d->m_reopen == 0;  // reopened with the parameter sets
    }));
    {
        std::lock_guard<std::mutex> hold(backend.lock);
        EXPECT_EQ(backend.open_extra, params);
    }
    d->push(rtp(3, 4600, true, {0x41, 0x9B}));  // before any key frame: dropped
    // The key frame carries the marker, so its frame is complete. The checks right after read the
    // recorder, streaming link and backend without waiting.
    d->push(rtp(4, 8200, true, {0x65, 0x89}));
    {
        std::lock_guard<std::mutex> hold(links.lock);
        ASSERT_GE(links.recorded.size(), 1u);
        EXPECT_EQ(links.recorded.back(), (Bytes{0, 0, 0, 1, 0x65, 0x89}));
        for (const Bytes& f : links.recorded) EXPECT_NE(f.back(), 0x9B) << "a frame before the key frame";
        ASSERT_GE(links.streamed.size(), 2u);
        // The streamed parameter sets come directly before the key frame.
        EXPECT_EQ(links.streamed[links.streamed.size() - 2], params);
        EXPECT_EQ(links.streamed.back(), (Bytes{0, 0, 0, 1, 0x65, 0x89}));
    }
    {
        std::lock_guard<std::mutex> hold(backend.lock);
        EXPECT_EQ(backend.written.back(), (Bytes{0, 0, 0, 1, 0x65, 0x89}));
    }
    // After stop the thread closes the backend once for each open, two in all, and drops the
    // parser.
    d->stop();
    ASSERT_TRUE(eventually([&] {
        // The decoder's order: its own lock (under which its thread drops the parser), then
        // the backend's.
        scoped_lock parser(&d->m_mutex);
        std::lock_guard<std::mutex> hold(backend.lock);
        return backend.closes == 2 && d->m_parser == nullptr;
    }));
}

// RTP packets that ffmpeg sent: a 352x288 H.264 stream (tests/media/data).
std::vector<Bytes> captured_packets() {
    // Each record is a two-byte big-endian length followed by one wire packet, for example 0x01
    // 0x2C and then 300 bytes. A record running past the end of the file ends the reading.
    std::ifstream in(std::string(ORVIK_TEST_DATA_DIR) + "/rtp_h264.bin", std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> packets;
    for (size_t i = 0; i + 2 <= all.size();) {
        size_t n = size_t(all[i] << 8 | all[i + 1]);
        if (i + 2 + n > all.size()) break;
        packets.emplace_back(all.begin() + long(i + 2), all.begin() + long(i + 2 + n));
        i += 2 + n;
    }
    return packets;
}

// What the recorder asks of the sink during a call whose decoder reports pictures: the codec,
// the picture size (from the stream's own SPS) and the parameter sets; nothing once it ends.
TEST(VideoDecoder, RecorderLearnsCodecSizeAndParameterSets) {
    auto* d = new VideoDecoder;  // the thread outlives the test
    Links links;
    FakeBackend backend;
    d->set_links(&links);
    d->set_backend(&backend);
    d->start_thread();
    // However the test ends, the thread lets go of the backend and links on this stack.
    struct Ended {
        VideoDecoder* d;
        ~Ended() {
            d->stop();
            eventually([&] {
                scoped_lock parser(&d->m_mutex);
                return d->m_parser == nullptr && d->m_handle == nullptr;
            });
        }
    } ended{d};
    d->add(payload(96, "H264/90000"));
    d->select(96);
    EXPECT_FALSE(d->decoding());
    d->start();
    ASSERT_TRUE(eventually([&] { return d->decoding(); }));
    // w and h start at -1, so the check that format writes 0 before any SPS can fail.
    int codec = 0, w = -1, h = -1;
    ASSERT_TRUE(d->format(&codec, &w, &h));
    EXPECT_EQ(PayloadDesc::kCodecH264, codec);
    EXPECT_EQ(0, w) << "no size before the stream has told it";

    std::vector<Bytes> packets = captured_packets();
    ASSERT_GT(packets.size(), 10u);
    for (const Bytes& p : packets) {
        // Sequence number and timestamp in host order, as oRTP hands packets over.
        uint16_t seq = uint16_t(p[2] << 8 | p[3]);
        uint32_t ts = uint32_t(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
        // Bytes from 12 on are taken as payload, treating every captured header as the plain
        // 12-byte form.
        Bytes payload(p.begin() + 12, p.end());
        d->push(rtp(seq, ts, (p[1] & 0x80) != 0, payload));
    }
    // The width appears only after the decoding thread has parsed the stream's SPS, hence the
    // wait.
    ASSERT_TRUE(eventually([&] { return d->m_width == 352; }));
    ASSERT_TRUE(d->format(&codec, &w, &h));
    EXPECT_EQ(352, w);
    EXPECT_EQ(288, h);
    uint8_t sets[VideoDecoder::kParamsBytes];
    // parameter_sets returns the number of bytes copied. The result begins with a start code and
    // an SPS header, and a 4-byte buffer, too small, gets 0.
    int n = d->parameter_sets(sets, sizeof sets);
    ASSERT_GT(n, 8);
    EXPECT_EQ(Bytes(sets, sets + 5), (Bytes{0, 0, 0, 1, 0x67}));
    EXPECT_EQ(0, d->parameter_sets(sets, 4)) << "a buffer too small gets nothing";
    {
        std::lock_guard<std::mutex> hold(links.lock);
        EXPECT_FALSE(links.recorded.empty());
    }

    // Once stopped, the sink tells the recorder nothing: not decoding, no format and no parameter
    // sets.
    d->stop();
    EXPECT_FALSE(d->decoding());
    EXPECT_FALSE(d->format(&codec, &w, &h));
    EXPECT_EQ(0, d->parameter_sets(sets, sizeof sets));
}

}  // namespace
