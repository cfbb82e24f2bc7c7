// The camera encoder manager, the camera channels and LED, and the encoder channel helpers,
// in-process on the camera stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/SysConfig.h"
#include "daemon/Globals.h"
#include "media/rtp/Media.h"
#include "media/video/OrvikVi.h"
#include "media/video/VideoEncoder.h"
#include "media/video/aw_venc.h"
#include "media/rtp/rf7798.h"
#include "platform/CameraVideo.h"
#include "sipstack/SipSdp.h"
#include "tests/harness/TestSupport.h"

extern "C" {
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>
}

#include <ortp/str_utils.h>

using namespace std::chrono_literals;

namespace {

class RecordingLed : public CameraLed {
public:
    void write(int value) override { writes.push_back(value); }
    std::vector<int> writes;
};

class VideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_panel = 1;
        g_sys_config.update([&](SysConfigValues& v) {
            v.video_format = 1;
            v.payload_h264 = 102;
            v.payload_h265 = 98;
            v.talk_rtsp_light = 0;
            v.rtsp_code = 264;
        });
        g_video_encoder.stop_rtp();
        g_video_encoder.stop_stream();
        g_video_encoder.reset_bitrate();
        g_orvik_vi.set_led_line(&led_);
        g_orvik_vi.m_led = 0;
        g_snapshot_time = 0;
    }
    void TearDown() override {
        g_orvik_vi.set_led_line(nullptr);
        camvideo_set_source("pattern");
        g_panel = 0;
    }
    RecordingLed led_;
};

std::string offer(int nack, int trr) {
    sdp_message* sdp = nullptr;
    sdp_message_init(&sdp);
    sdp_message_v_version_set(sdp, osip_strdup("0"));
    sdp_message_m_media_add(sdp, osip_strdup("video"), osip_strdup("6200"), nullptr, osip_strdup("RTP/AVP"));
    g_video_encoder.add_sdp_attributes(sdp, 0, nack, 6201, uint16_t(trr));
    std::string out;
    std::string m = "m=video 6200 RTP/AVP";
    for (int i = 0; char* p = sdp_message_m_payload_get(sdp, 0, i); ++i) m += std::string(" ") + p;
    out += m + "\n";
    for (int i = 0; sdp_attribute_t* a = sdp_message_attribute_get(sdp, 0, i); ++i)
        out += std::string("a=") + a->a_att_field + (a->a_att_value ? std::string(":") + a->a_att_value : "") + "\n";
    sdp_message_free(sdp);
    return out;
}

TEST_F(VideoTest, SdpLinesOfAnOfferAndOfASelectedPayload) {
    const std::string both =
        "m=video 6200 RTP/AVP 102 98\n"
        "a=rtpmap:102 H264/90000\n"
        "a=fmtp:102 profile-level-id=42001F; packetization-mode=1\n"
        "a=rtpmap:98 H265/90000\n"
        "a=fmtp:98 profile-level-id=42001F; packetization-mode=1\n"
        "a=rtcp:6201\n";
    EXPECT_EQ(offer(0, 0), both);
    EXPECT_EQ(offer(1, 5000), both + "a=rtcp-fb:* trr-int 5000\na=rtcp-fb:* nack\n");
    EXPECT_EQ(g_video_encoder.codec(), 264);

    PayloadDesc far;
    far.type = 96;
    far.set_rtpmap("H265/90000");
    EXPECT_EQ(g_video_encoder.select_payload(&far), 1);
    EXPECT_EQ(g_video_encoder.codec(), 265);
    EXPECT_EQ(offer(0, 0), "m=video 6200 RTP/AVP 98\na=rtpmap:98 H265/90000\n"
                           "a=fmtp:98 profile-level-id=42001F; packetization-mode=1\na=rtcp:6201\n");
    PayloadDesc vp8;
    vp8.type = 100;
    vp8.set_rtpmap("VP8/90000");
    EXPECT_EQ(g_video_encoder.select_payload(&vp8), 0);
    EXPECT_EQ(g_video_encoder.codec(), 265);
    // The call's end forgets the choice: the next offer lists both again.
    g_video_encoder.stop_rtp();
    EXPECT_EQ(offer(0, 0), both);
}

TEST_F(VideoTest, BitrateStepsDownOnlyAndNotBelowTheFloor) {
    struct Case {
        int start_format;
        int request;
        int expect;
    };
    const Case cases[] = {{1, -128000, 640000}, {1, 900000, 768000}, {1, 768000, 768000}, {1, 500000, 500000},
                          {1, 127999, 768000},  {0, -128000, 256000}, {0, -300000, 384000}, {2, 1000000, 1000000},
                          {3, -128000, 2372000}};
    for (const Case& c : cases) {
        g_sys_config.update([&](SysConfigValues& v) { v.video_format = c.start_format; });
        g_video_encoder.reset_bitrate();
        g_video_encoder.force_bitrate(c.request);
        EXPECT_EQ(g_video_encoder.bitrate(), c.expect) << c.start_format << " " << c.request;
    }
}

TEST_F(VideoTest, DemandsOfAnIndoorUnitAndSnapshotThrottle) {
    g_panel = 0;
    g_video_encoder.start_rtp();
    EXPECT_EQ(g_video_encoder.flags(), 0);
    g_panel = 1;
    g_video_encoder.request_snapshot(640, 480, 0);
    EXPECT_EQ(g_video_encoder.flags(), VideoEncoder::kSnapshot);
    g_video_encoder.stop_rtp();  // drops the pending snapshot
    EXPECT_EQ(g_video_encoder.flags(), 0);
    g_video_encoder.request_snapshot(640, 480, 0);  // within 3 s of the last one
    EXPECT_EQ(g_video_encoder.flags(), 0);
    g_snapshot_time = time(nullptr) - 3;
    g_video_encoder.request_snapshot(320, 240, 1);
    EXPECT_EQ(g_video_encoder.flags(), VideoEncoder::kSnapshot);
    g_video_encoder.stop_rtp();
}

// One encoding period on a thread of the test: RTP packets flow, an IDR access unit first
// (its parameter sets ahead, the last one marked), and when the demand goes the encoders
// close, the queue empties and every channel the manager took is given back, while a
// detector that holds the channels keeps them.
TEST_F(VideoTest, EncodingPeriodOpensSendsAndGivesEverythingBack) {
    ASSERT_EQ(g_orvik_vi.create_channels(), 0);  // a detector already running
    ASSERT_EQ(g_orvik_vi.enable(), 0);
    g_video_encoder.start_rtp();
    std::thread period([] { g_video_encoder.process(); });
    std::vector<std::pair<int, int>> seen;  // NAL type, marker
    ASSERT_TRUE(orvik::test::wait_until(
        [&] {
            while (RtpPacketPtr m = g_video_encoder.pop_packet()) {
                int type = m->b_rptr[0] & 0x1F;
                if (type == 28) type = m->b_rptr[1] & 0x1F;
                if (seen.size() < 64) seen.emplace_back(type, int(m->reserved1));
            }
            return seen.size() >= 10;
        },
        10000ms));
    EXPECT_TRUE(g_video_encoder.encoders_open());
    EXPECT_EQ(g_orvik_vi.create_refs(), 2);
    EXPECT_EQ(camvideo_registered_channels(), 2);
    ASSERT_GE(seen.size(), 3u);
    // The forced IDR comes 200 ms after creation; what came before it is non-IDR pictures.
    size_t i = 0;
    while (i < seen.size() && seen[i].first != 7) ++i;
    ASSERT_LT(i + 2, seen.size());
    EXPECT_EQ(seen[i], std::make_pair(7, 0));
    EXPECT_EQ(seen[i + 1], std::make_pair(8, 1));
    EXPECT_EQ(seen[i + 2].first, 5);

    g_video_encoder.stop_rtp();
    period.join();
    EXPECT_FALSE(g_video_encoder.encoders_open());
    EXPECT_EQ(g_video_encoder.pop_packet(), nullptr);
    EXPECT_EQ(camvideo_registered_channels(), 0);
    EXPECT_EQ(g_orvik_vi.create_refs(), 1);
    EXPECT_EQ(g_orvik_vi.enable_refs(), 1);
    EXPECT_EQ(camvideo_enabled_channels(), 4);
    g_orvik_vi.disable();
    g_orvik_vi.destroy_channels();
    EXPECT_EQ(camvideo_enabled_channels(), 0);
    EXPECT_EQ(g_orvik_vi.create_refs(), 0);
    // Counts never go below zero.
    EXPECT_EQ(g_orvik_vi.disable(), 0);
    EXPECT_EQ(g_orvik_vi.destroy_channels(), 0);
    EXPECT_EQ(g_orvik_vi.enable_refs(), 0);
}

// The far end's H.264 packetization mode decides how pictures travel; an interleaved mode,
// which needs packet types we never send, is refused and leaves the selection alone.
TEST_F(VideoTest, H264SelectionFollowsThePacketizationMode) {
    struct Case {
        const char* fmtp;
        int accepted;
        bool single_nal;
    };
    const Case cases[] = {{"packetization-mode=1;profile-level-id=42e01f", 1, false},
                          {"packetization-mode=0", 1, true},
                          {nullptr, 1, true},
                          {"profile-level-id=42e01f", 1, true},
                          {"packetization-mode=2", 0, true}};
    for (const Case& c : cases) {
        PayloadDesc far;
        far.type = 96;
        far.set_rtpmap("H264/90000");
        far.set_fmtp(c.fmtp);
        EXPECT_EQ(g_video_encoder.select_payload(&far), c.accepted) << (c.fmtp ? c.fmtp : "no fmtp");
        EXPECT_EQ(g_video_encoder.single_nal(), c.single_nal) << (c.fmtp ? c.fmtp : "no fmtp");
        EXPECT_EQ(g_video_encoder.codec(), 264);
    }
    PayloadDesc h265;
    h265.type = 99;
    h265.set_rtpmap("H265/90000");
    ASSERT_EQ(g_video_encoder.select_payload(&h265), 1);
    EXPECT_FALSE(g_video_encoder.single_nal());
    g_video_encoder.stop_rtp();
    EXPECT_FALSE(g_video_encoder.single_nal()) << "the next call starts over";
}

// Counts the local stream's pictures.
class StreamCount : public VideoEncoderLinks {
public:
    void send_stream(const uint8_t*, int) override { ++sends; }
    std::atomic<int> sends{0};
};

// Calls one after another while the local stream keeps the H.264 channel running. A far end
// that takes single NAL unit packets only gets every picture in slices of a packet each, the
// marker on the last, never a fragment; a far end that takes fragments gets one slice per
// picture again, its IDR pictures fragmented.
TEST_F(VideoTest, SlicesFollowThePacketizationOfEachCall) {
    struct Call {
        const char* fmtp;
        bool single_nal;
    };
    const Call calls[] = {{"packetization-mode=0", true}, {"packetization-mode=1", false}, {nullptr, true}};
    StreamCount stream;
    g_video_encoder.set_links(&stream);
    g_video_encoder.start_stream();
    std::thread period([] { g_video_encoder.process(); });
    ASSERT_TRUE(orvik::test::wait_until([&] { return stream.sends >= 3; }, 10000ms));
    for (const Call& c : calls) {
        SCOPED_TRACE(c.fmtp ? c.fmtp : "no fmtp");
        PayloadDesc far;
        far.type = 96;
        far.set_rtpmap("H264/90000");
        far.set_fmtp(c.fmtp);
        ASSERT_EQ(g_video_encoder.select_payload(&far), 1);
        g_video_encoder.start_rtp();
        // Each picture's slices, in order: type (the fragmented unit's for FU-A), whether it
        // is one packet, its largest packet, whether its last packet is marked.
        struct Slice {
            int type;
            bool whole;
            size_t largest;
            bool marked;
        };
        struct Picture {
            std::vector<Slice> slices;
            // Its first packet was seen: the collection may begin in the middle of a picture.
            bool from_start = false;
        };
        std::map<uint32_t, Picture> pictures;
        // Timestamps in the order their pictures began. A picture is over once a packet of the
        // next one came; the last one may still be on its way when the collection stops.
        std::vector<uint32_t> order;
        size_t largest = 0;
        auto whole_pictures = [&] {
            std::vector<uint32_t> out;
            for (size_t i = 0; i + 1 < order.size(); ++i)
                if (pictures[order[i]].from_start) out.push_back(order[i]);
            return out;
        };
        auto idr_complete = [&] {
            const std::vector<uint32_t> whole = whole_pictures();
            return std::any_of(whole.begin(), whole.end(),
                               [&](uint32_t ts) { return pictures[ts].slices.front().type == 5; });
        };
        EXPECT_TRUE(orvik::test::wait_until(
            [&] {
                while (RtpPacketPtr m = g_video_encoder.pop_packet()) {
                    const uint8_t* p = m->b_rptr;
                    size_t n = size_t(m->b_wptr - p);
                    largest = std::max(largest, n);
                    int type = p[0] & 0x1F;
                    if (type == 7 || type == 8) continue;
                    const uint32_t ts = uint32_t(m->reserved2);
                    if (pictures.find(ts) == pictures.end()) order.push_back(ts);
                    Picture& picture = pictures[ts];
                    std::vector<Slice>& slices = picture.slices;
                    bool marked = m->reserved1 != 0;
                    if (type == 28 && !(p[1] & 0x80) && !slices.empty()) {
                        slices.back().largest = std::max(slices.back().largest, n);
                        slices.back().marked = marked;
                    } else {
                        // A slice that starts at macroblock 0 (first_mb_in_slice, ue(v) 0: a
                        // leading 1 bit) begins its picture.
                        const uint8_t head = type == 28 ? (n > 2 ? p[2] : 0) : (n > 1 ? p[1] : 0);
                        const bool starts = (type != 28 || (p[1] & 0x80)) && (head & 0x80);
                        if (slices.empty()) picture.from_start = starts;
                        slices.push_back(Slice{type == 28 ? p[1] & 0x1F : type, type != 28, n, marked});
                    }
                }
                return idr_complete() && whole_pictures().size() >= 10;
            },
            10000ms));
        g_video_encoder.stop_rtp();
        Media::drain(g_video_encoder.packets());
        size_t sliced = 0, fragmented = 0;
        for (uint32_t ts : whole_pictures()) {
            const std::vector<Slice>& slices = pictures[ts].slices;
            for (size_t i = 0; i < slices.size(); ++i) {
                EXPECT_TRUE(slices[i].type == 1 || slices[i].type == 5) << "type " << slices[i].type;
                EXPECT_EQ(slices[i].marked, i + 1 == slices.size()) << "slice " << i << " at " << ts;
                if (!slices[i].whole) ++fragmented;
            }
            if (slices.size() > 1) ++sliced;
        }
        EXPECT_LE(largest, size_t(Media::kPayloadMax));
        // IDR pictures are larger than a packet: sliced in single NAL unit mode, one slice in
        // fragments otherwise.
        EXPECT_EQ(sliced > 0, c.single_nal) << sliced << " pictures of several slices";
        EXPECT_EQ(fragmented > 0, !c.single_nal) << fragmented << " fragmented slices";
    }
    g_video_encoder.stop_stream();
    period.join();
    g_video_encoder.set_links(nullptr);
}

size_t occurrences(const std::string& text, const char* part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A channel that cannot slice: a far end that takes single NAL unit packets only still gets
// every picture, each unit whole in a packet of its own however large, never a fragment. The
// unit says so once per call, and the channel is asked once per call, not at every picture.
TEST_F(VideoTest, UnslicedPicturesGoWholeToASingleNalUnitCall) {
    struct NoSlices {
        NoSlices() { camvideo_fail("cam_enc_set_slice_max_size"); }
        ~NoSlices() { camvideo_fail(nullptr); }
    } no_slices;
    StreamCount stream;
    g_video_encoder.set_links(&stream);
    g_video_encoder.start_stream();
    std::thread period([] { g_video_encoder.process(); });
    ASSERT_TRUE(orvik::test::wait_until([&] { return stream.sends >= 3; }, 10000ms));
    testing::internal::CaptureStderr();
    for (int call = 0; call < 2; ++call) {
        PayloadDesc far;
        far.type = 96;
        far.set_rtpmap("H264/90000");
        far.set_fmtp("packetization-mode=0");
        ASSERT_EQ(g_video_encoder.select_payload(&far), 1);
        g_video_encoder.start_rtp();
        size_t pictures = 0, fragments = 0, whole_above = 0;
        EXPECT_TRUE(orvik::test::wait_until(
            [&] {
                while (RtpPacketPtr m = g_video_encoder.pop_packet()) {
                    const uint8_t* p = m->b_rptr;
                    size_t n = size_t(m->b_wptr - p);
                    int type = p[0] & 0x1F;
                    fragments += type == 28;
                    pictures += m->reserved1 != 0 && type != 8;
                    whole_above += (type == 1 || type == 5) && n > size_t(Media::kPayloadMax);
                }
                return pictures >= 10 && whole_above > 0;
            },
            10000ms))
            << "call " << call << ": " << pictures << " pictures, " << whole_above << " above the packet";
        EXPECT_EQ(fragments, 0u) << "call " << call;
        g_video_encoder.stop_rtp();
        Media::drain(g_video_encoder.packets());
    }
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(said, "sent whole above"), 2u) << said;
    size_t asked = occurrences(said, "aw_venc_set_slice_max_size(0, 1300) failed");
    EXPECT_GE(asked, 1u) << said;
    EXPECT_LE(asked, 2u) << said;
    g_video_encoder.stop_stream();
    period.join();
    g_video_encoder.set_links(nullptr);
}

// A packet of our H.265 encoder: a two-byte header of layer 0, temporal id 1, and a type it
// sends (pictures, parameter sets, fragments). Our H.264 packets never read as one.
bool h265_packet(const mblk_t* m) {
    const uint8_t* p = m->b_rptr;
    if (m->b_wptr - p < 3 || (p[0] & 0x81) != 0 || p[1] != 0x01) return false;
    int t = (p[0] >> 1) & 0x3F;
    return t <= 1 || t == 19 || t == 20 || (t >= 32 && t <= 34) || t == 49;
}

// The call takes H.265 while both encoders run: H.264 packets still queued are gone at once,
// only H.265 follows, and a consumer that joins then gets its key frame from the H.265
// encoder within a few pictures, not at the stream's next regular one 50 pictures on.
TEST_F(VideoTest, ChangeToH265EmptiesTheQueueAndKeyFramesComeFromIt) {
    g_video_encoder.start_rtp();
    std::thread period([] { g_video_encoder.process(); });
    // H.264 pictures of the call wait in the queue.
    EXPECT_TRUE(orvik::test::wait_until(
        [] { return g_video_encoder.packets()->queued() >= 4 * int(sizeof(void*)); }, 10000ms));
    PayloadDesc far;
    far.type = 96;
    far.set_rtpmap("H265/90000");
    ASSERT_EQ(g_video_encoder.select_payload(&far), 1);

    // Past the IDR pictures the encoder forces after its creation, up to a regular one.
    int packets = 0, strangers = 0;
    bool key_after_forced = false;
    std::vector<uint32_t> pictures;  // times of the pictures since the request
    bool requested = false, key_on_request = false;
    EXPECT_TRUE(orvik::test::wait_until(
        [&] {
            while (RtpPacketPtr m = g_video_encoder.pop_packet()) {
                ++packets;
                if (!h265_packet(m.get())) ++strangers;
                bool vps = rf7798::starts_key_frame(m->b_rptr, int(m->b_wptr - m->b_rptr)) &&
                           ((m->b_rptr[0] >> 1) & 0x3F) == 32;
                uint32_t ts = uint32_t(m->reserved2);
                if (requested && !key_on_request) {
                    if (vps) key_on_request = true;
                    else if (pictures.empty() || pictures.back() != ts) pictures.push_back(ts);
                }
                if (!key_after_forced && vps && g_video_encoder.h265_clock_ms() > 3300) key_after_forced = true;
                m.reset();
                if (key_after_forced && !requested) {
                    g_video_encoder.start_rtp();  // a consumer joins the running call
                    requested = true;
                }
            }
            return key_on_request;
        },
        20000ms));
    EXPECT_EQ(strangers, 0) << "of " << packets << " packets";
    // The rest of the key picture in the queue, 200 ms at 25 pictures a second, the picture
    // in hand and the one the request applies to: far fewer than the 50 of the regular gap.
    EXPECT_LE(pictures.size(), 15u);
    g_video_encoder.stop_rtp();
    period.join();
    EXPECT_FALSE(g_video_encoder.encoders_open());
}

TEST_F(VideoTest, LightTestSwitchesTheLedOnDarkAndOffBright) {
    g_orvik_vi.reset_detect();
    led_.writes.clear();
    auto readings = [](const char* source, int n) {
        camvideo_set_source(source);
        for (int i = 0; i < n; ++i) g_orvik_vi.detect();
    };
    for (int i = 0; i < 10; ++i) {
        readings("level:0", 1);
        readings("level:60", 1);
    }
    EXPECT_EQ(g_orvik_vi.m_led, 0) << "alternating readings never switch it on";
    readings("level:0", 5);
    EXPECT_EQ(g_orvik_vi.m_led, 0);
    readings("level:0", 1);
    EXPECT_EQ(g_orvik_vi.m_led, 1);
    readings("level:255", 5);
    EXPECT_EQ(g_orvik_vi.m_led, 1);
    readings("level:255", 1);
    EXPECT_EQ(g_orvik_vi.m_led, 0);
    EXPECT_EQ(led_.writes, (std::vector<int>{1, 0}));
    // The bright count stays: once the LED is on again, one bright reading switches it off.
    g_orvik_vi.set_led(1);
    readings("level:255", 1);
    EXPECT_EQ(g_orvik_vi.m_led, 0);
    // Writing the current value touches nothing; an indoor unit has no LED.
    g_orvik_vi.set_led(0);
    g_panel = 0;
    g_orvik_vi.set_led(1);
    EXPECT_EQ(led_.writes, (std::vector<int>{1, 0, 1, 0}));
    // New thresholds hold until the next period's reset.
    g_orvik_vi.set_thresholds(50, 10);
    EXPECT_EQ(g_orvik_vi.m_ev_high, 50);
    g_panel = 1;
    g_orvik_vi.reset_detect();
    EXPECT_EQ(g_orvik_vi.m_ev_high, 10000);
    EXPECT_EQ(g_orvik_vi.m_ev_low, 200);
}

TEST(EncoderChannels, TargetRateBySize) {
    EXPECT_EQ(aw_venc_bitrate(1920, 1080), 2028);
    EXPECT_EQ(aw_venc_bitrate(1280, 720), 1500);
    EXPECT_EQ(aw_venc_bitrate(640, 480), 1015);
    EXPECT_EQ(aw_venc_bitrate(16, 16), 329);
    EXPECT_EQ(aw_venc_bitrate(0, 0), 150);  // the floor, r = 0.1
}

TEST(EncoderChannels, WrappedPacksComeOutContiguousAndOversizeIsRefused) {
    uint8_t ring[16];
    for (int i = 0; i < 16; ++i) ring[i] = uint8_t(i);
    CamEncPack packs[3] = {{10, 4, 1}, {14, 5, 1}, {3, 0, 1}};  // the second wraps; the third is empty
    CamEncStream s{ring, 16, packs, 3, 0, 0};
    uint8_t out[9];
    ASSERT_EQ(aw_venc_copy_packs(s, out, 9), 9);
    const uint8_t want[9] = {10, 11, 12, 13, 14, 15, 0, 1, 2};
    EXPECT_EQ(memcmp(out, want, 9), 0);
    uint8_t small[8];
    EXPECT_EQ(aw_venc_copy_packs(s, small, 8), -1);
    CamEncPack bad = {20, 4, 1};
    CamEncStream broken{ring, 16, &bad, 1, 0, 0};
    EXPECT_EQ(aw_venc_copy_packs(broken, out, 9), -1);
}

}  // namespace
