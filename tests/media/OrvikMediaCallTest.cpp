// The media-session thread of a call: audio between the device stand-in and RTP peers on the
// loopback (FFmpeg's RTP muxer and demuxer, plain sockets), telephone events both ways,
// payload-type changes, the end of a call and its restart, filler video of indoor units, and
// RTCP from the far end or from anyone else.
#include "media/OrvikMedia.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/omsg.h"
#include "daemon/Globals.h"
#include "daemon/sip/OrvikCallMedia.h"
#include "media/rtp/rf3984.h"
#include "media/video/MediaFeed.h"
#include "tests/harness/TestSupport.h"
#include "tests/media/AudioSignal.h"
#include "tests/media/H264Only.h"
#include "tests/media/Reinvite.h"
#include "tests/media/RtpPeer.h"

#include <ortp/str_utils.h>

extern "C" {
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>
}

namespace {

using namespace std::chrono_literals;
using media_test::H264Only;
using media_test::make_rtp;
using media_test::parse_rtp;
using media_test::rtcp_sender_report;
using media_test::UdpPeer;
using orvik::test::wait_until;

class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(orvik::test::enter_private_network()); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

constexpr int kAudioPort = 7800;
constexpr int kVideoPort = 7900;

std::string audio_offer(int port, const char* payloads, const char* extra = "") {
    return std::string("v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") +
           "m=audio " + std::to_string(port) + " RTP/AVP " + payloads +
           "\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
           "a=fmtp:101 0-15\r\n" + extra;
}


class RecordingLinks : public OrvikMediaLinks {
public:
    void start_feed() override {
        ++feed_starts;
        if (MediaFeed* f = feed) f->start();
    }
    void stop_feed() override {
        ++feed_stops;
        if (MediaFeed* f = feed) f->stop();
    }
    RtpPacketPtr pop_feed_packet() override {
        MediaFeed* f = feed;
        return f ? f->pop_packet() : nullptr;
    }
    // Camera packets: `camera_marker` counts up in the payload so the receiver can tell them apart.
    // With key_every set, every key_every-th packet is an SPS, which opens a key frame.
    RtpPacketPtr pop_camera_packet() override {
        if (!camera_on) return nullptr;
        auto now = std::chrono::steady_clock::now();
        if (now < next_camera) return nullptr;
        next_camera = now + 20ms;
        mblk_t* m = allocb(32, 0);
        uint8_t payload[8] = {0x41, 0x9A, 0, 0, 0, 0, 0, 0};
        int n = camera_count++;
        if (key_every > 0 && n % key_every == 0) payload[0] = kSps;
        memcpy(payload + 4, &n, 4);
        memcpy(m->b_wptr, payload, sizeof payload);
        m->b_wptr += sizeof payload;
        m->reserved1 = 1;
        m->reserved2 = uint32_t(n * 20);
        return RtpPacketPtr(m);
    }
    bool camera_key_start(const mblk_t* p) override {
        return key_every == 0 || rf3984::starts_key_frame(p->b_rptr, int(p->b_wptr - p->b_rptr));
    }
    void request_camera_key_frame() override { ++key_requests; }
    void push_video(RtpPacketPtr packet) override { ++video_in; }
    void adjust_bitrate(int delta) override {
        ++bitrate_changes;
        last_delta = delta;
    }
    std::atomic<int> feed_starts{0};
    std::atomic<int> feed_stops{0};
    // A real media feed behind the switch, when set.
    std::atomic<MediaFeed*> feed{nullptr};
    std::atomic<bool> camera_on{false};
    std::chrono::steady_clock::time_point next_camera{};
    int camera_count = 0;
    static constexpr uint8_t kSps = 0x67;
    std::atomic<int> key_every{0};
    std::atomic<int> key_requests{0};
    std::atomic<int> video_in{0};
    std::atomic<int> bitrate_changes{0};
    std::atomic<int> last_delta{0};
};

// Plays one omsg service on its port and keeps what arrives; answers nothing, as the notices
// from the real-time threads never wait for an answer.
class NoticeSink {
public:
    explicit NoticeSink(const char* prefix) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(omsg_service_port(prefix)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{0, 10000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NoticeSink() { close(fd_); }
    bool bound() const { return bound_; }
    std::vector<std::string> take(int wait_ms) {
        std::vector<std::string> out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        char buf[4096];
        while (std::chrono::steady_clock::now() < end) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) out.emplace_back(buf, size_t(n));
        }
        return out;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// Empties the peer's socket for a while; the device keeps sending, so "until quiet" never ends.
void discard_for(UdpPeer& peer, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) peer.receive(5);
}

bool udp_port_bound(int port) {
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X ", port);
    return orvik::test::read_file("/proc/net/udp").find(hex) != std::string::npos;
}

double crossings_hz(const std::vector<int16_t>& pcm) {
    int n = 0;
    for (size_t i = 1; i < pcm.size(); ++i) n += (pcm[i - 1] < 0) != (pcm[i] < 0);
    return pcm.empty() ? 0.0 : n * 8000.0 / double(pcm.size()) / 2;
}

// Strongest frequency between lo and hi (Goertzel scan in 5 Hz steps); a few filled frames in
// the block lower the level a little but do not move the peak.
double peak_hz(const std::vector<int16_t>& s, double lo, double hi) {
    double best = lo, best_db = -300;
    for (double f = lo; f <= hi; f += 5) {
        double db = audio_signal::tone_dbfs(s.data(), s.size(), f);
        if (db > best_db) best_db = db, best = f;
    }
    return best;
}

// The loudest second of a recording, where the tone played.
std::vector<int16_t> loudest_second(const std::vector<int16_t>& s) {
    size_t best = 0;
    double best_rms = -1;
    for (size_t at = 0; at + 8000 <= s.size(); at += 800) {
        double r = audio_signal::rms(s.data() + at, 8000);
        if (r > best_rms) best_rms = r, best = at;
    }
    if (s.size() < 8000) return s;
    return std::vector<int16_t>(s.begin() + long(best), s.begin() + long(best) + 8000);
}

// Plays the SIP agent for the audio thread: a busy tone ends the call through the media.
class CallEnder : public OrvikAudioLinks {
public:
    void stop_talk() override {
        if (OrvikMedia* m = media.load()) m->stop_talk();
        ++calls;
    }
    std::atomic<OrvikMedia*> media{nullptr};
    std::atomic<int> calls{0};
};
CallEnder g_call_ender;

class OrvikMediaCall : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"ORVIK_AUDIO_MIC", "ORVIK_AUDIO_SPK", "ORVIK_AUDIO_ECHO", "ORVIK_AUDIO_FAIL",
                              "ORVIK_AUDIO_MIC_TAP"})
            unsetenv(v);
        static bool audio_started = false;
        if (!audio_started) {
            g_orvik_audio.set_links(&g_call_ender);
            g_orvik_audio.start_thread();
            audio_started = true;
        }
        g_sys_config.update([&](SysConfigValues& v) {
            v.talk_avpf = 0;
            v.rtp_port_audio = kAudioPort;
            v.rtp_port_video = kVideoPort;
            v.payload_h264 = 102;
            v.payload_h265 = 98;
            v.special_no_telephone = 0;
            v.volume_talk = 0;
            v.feed_max = 4;
            for (int i = 0; i < 4; ++i) v.feed_url[i] = "rtsp://127.0.0.1/feed" + std::to_string(i + 1);
        });
        g_panel = 1;
        g_zaq = 0;
        g_special_dtmf = 0;
        g_orvik_audio.m_handset = 1;  // the tone passes unchanged by the echo canceller
        media.set_links(&links);
        media.start();
    }
    void TearDown() override {
        g_call_ender.media = nullptr;
        media.stop_talk();
        EXPECT_TRUE(wait_until([] { return g_orvik_audio.m_run_type == OrvikAudio::kRunIdle; }, 2000ms));
        g_orvik_audio.m_handset = 0;
        g_panel = 0;
        g_special_dtmf = 0;
    }

    // Incoming call answered at once, as the SIP agent does it.
    void answer(const std::string& offer, int no_local_audio = 0, int alternate = 0) {
        media.reset(alternate);
        orvik::sip::SdpPtr sdp = OrvikMedia::parse_body(offer.c_str());
        ASSERT_NE(sdp, nullptr);
        media.parse_sdp(sdp.get());
        media.sdp();
        media.set_remote_changed();
        media.start_talk(no_local_audio);
    }

    RecordingLinks links;
    OrvikMedia media{daemon_media_unit()};
    orvik::test::TempDir dir;
};

// Microphone to network: the tone leaves as G.711 RTP in 20 ms frames of the chosen law.
TEST_F(OrvikMediaCall, MicrophoneToneLeavesAsPcmuFrames) {
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    UdpPeer peer(7810);
    ASSERT_TRUE(peer.ok());
    answer(audio_offer(7810, "0 101"));

    std::vector<std::vector<uint8_t>> packets;
    auto end = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < end) {
        auto p = peer.receive(100);
        if (!p.empty()) packets.push_back(std::move(p));
    }
    ASSERT_GE(packets.size(), 40u) << "about 60 frames expected after the warm-up";
    std::vector<uint8_t> law;
    for (size_t i = 0; i < packets.size(); ++i) {
        auto h = parse_rtp(packets[i]);
        ASSERT_EQ(h.payload_type, 0);
        ASSERT_EQ(packets[i].size(), 12u + 160u);
        EXPECT_FALSE(h.marker);
        if (i > 0) {
            auto prev = parse_rtp(packets[i - 1]);
            EXPECT_EQ(uint16_t(h.seq - prev.seq), 1);
            EXPECT_EQ(h.ts - prev.ts, 160u) << "20 ms of 8 kHz per frame";
            EXPECT_EQ(h.ssrc, prev.ssrc);
        }
        law.insert(law.end(), packets[i].begin() + 12, packets[i].end());
    }
    auto pcm = audio_signal::ulaw_decode(law);
    auto tail = std::vector<int16_t>(pcm.end() - 4000, pcm.end());
    EXPECT_NEAR(audio_signal::tone_dbfs(tail.data(), tail.size(), 1000), -13.0, 1.0);
    EXPECT_NEAR(audio_signal::zero_cross_hz(tail.data(), tail.size()), 1000.0, 10.0);
}

// FFmpeg's RTP demuxer hears the microphone of a call that chose PCMA.
TEST_F(OrvikMediaCall, FfmpegDemuxerHearsMicrophoneAsPcma) {
    setenv("ORVIK_AUDIO_MIC", "tone:600:-16", 1);
    const int port = 7820;
    orvik::test::write_file(dir.file("in.sdp"),
                            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 7820 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n");
    orvik::test::Process ff({"ffmpeg", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                             "file,udp,rtp", "-i", dir.file("in.sdp"), "-t", "1.5", "-f", "s16le", "-ac", "1",
                             "-ar", "8000", "-y", dir.file("out.raw")},
                            dir.file("ffmpeg.log"));
    ASSERT_TRUE(wait_until([&] { return udp_port_bound(port); }, 5000ms));
    answer(audio_offer(port, "8"));

    ASSERT_EQ(ff.wait(8000ms), 0) << orvik::test::read_file(dir.file("ffmpeg.log"));
    std::string raw = orvik::test::read_file(dir.file("out.raw"));
    ASSERT_GE(raw.size(), 2u * 8000) << orvik::test::read_file(dir.file("ffmpeg.log"));
    std::vector<int16_t> pcm(raw.size() / 2);
    memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    auto loud = loudest_second(pcm);
    EXPECT_NEAR(audio_signal::tone_dbfs(loud.data(), loud.size(), 600), -19.0, 1.0);
    EXPECT_NEAR(crossings_hz(loud), 600.0, 10.0);
}

// Network to speaker: FFmpeg's RTP muxer sends a tone; the speaker plays it at its level, and
// every received packet renews the time stamp that keeps an answered call alive.
TEST_F(OrvikMediaCall, FfmpegRtpToneReachesSpeaker) {
    std::string spk = dir.file("speaker.wav");
    setenv("ORVIK_AUDIO_SPK", ("wav:" + spk).c_str(), 1);
    answer(audio_offer(7830, "0 8 101"));
    media.m_last_rx = 0;

    orvik::test::Process ff({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                             "sine=frequency=700:sample_rate=8000:duration=1.5", "-ac", "1", "-c:a", "pcm_mulaw",
                             "-f", "rtp", "rtp://127.0.0.1:7800?localrtpport=7830"},
                            dir.file("ffmpeg.log"));
    ASSERT_EQ(ff.wait(8000ms), 0) << orvik::test::read_file(dir.file("ffmpeg.log"));
    EXPECT_GE(media.m_last_rx.load(), time(nullptr) - 2);
    std::this_thread::sleep_for(200ms);
    media.stop_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_run_type == OrvikAudio::kRunIdle; }, 2000ms));

    auto pcm = audio_signal::read_wav(spk);
    ASSERT_GE(pcm.size(), 12000u) << "the call played at least the 1.5 s of tone";
    auto loud = loudest_second(pcm);
    // FFmpeg's sine source has an amplitude of 1/8 full scale: -18 dBFS peak, -21 dBFS RMS.
    EXPECT_NEAR(audio_signal::tone_dbfs(loud.data(), loud.size(), 700), -21.0, 1.0);
    EXPECT_NEAR(peak_hz(loud, 400, 1000), 700.0, 5.0);
}

// Packets with contributing sources, a header extension and padding: only the audio between
// them reaches the speaker.
TEST_F(OrvikMediaCall, SpeakerPlaysOnlyThePayloadOfFullHeaders) {
    std::string spk = dir.file("speaker.wav");
    setenv("ORVIK_AUDIO_SPK", ("wav:" + spk).c_str(), 1);
    UdpPeer peer(7835);
    ASSERT_TRUE(peer.ok());
    answer(audio_offer(7835, "0"));

    auto tone = audio_signal::tone(500, -20, 8000 * 3 / 2);
    auto law = audio_signal::ulaw_encode(tone);
    auto next = std::chrono::steady_clock::now();
    for (size_t f = 0; f * 160 + 160 <= law.size(); ++f) {
        std::vector<uint8_t> body(8, 0x00);                          // two CSRCs
        body.insert(body.end(), {0xBE, 0xDE, 0x00, 0x01, 0, 0, 0, 0});  // one-word extension
        body.insert(body.end(), law.begin() + long(f * 160), law.begin() + long(f * 160 + 160));
        body.insert(body.end(), {0x00, 0x00, 0x00, 0x04});           // padding, count last
        auto p = make_rtp(0, uint16_t(f), uint32_t(f * 160), 0x4242, body);
        p[0] |= 0x20 | 0x10 | 0x02;                                   // P, X, CC = 2
        peer.send_to(kAudioPort, p);
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(200ms);
    media.stop_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_run_type == OrvikAudio::kRunIdle; }, 2000ms));

    auto pcm = audio_signal::read_wav(spk);
    ASSERT_GE(pcm.size(), 12000u);
    int peak = 0;
    for (int16_t v : pcm) peak = std::max(peak, std::abs(int(v)));
    EXPECT_LT(peak, 4500) << "header bytes played as audio";
    auto loud = loudest_second(pcm);
    EXPECT_NEAR(audio_signal::tone_dbfs(loud.data(), loud.size(), 500), -23.0, 1.0);
}

// RFC 4733 digits sent: one event per digit, 160 ms of media time apart.
TEST_F(OrvikMediaCall, SendsTelephoneEventsAtAdvancingMediaTime) {
    UdpPeer peer(7840);
    ASSERT_TRUE(peer.ok());
    answer(audio_offer(7840, "0 101"), 1);  // no local audio: only the digits advance the clock
    media.send_dtmf("1#");
    EXPECT_EQ(media.m_send_ms.load(), 320);

    std::vector<std::pair<int, uint32_t>> events;  // event, RTP time
    for (auto& p : peer.drain(300)) {
        auto h = parse_rtp(p);
        if (h.payload_type != 101 || p.size() < 16) continue;
        if (events.empty() || events.back().second != h.ts) events.emplace_back(p[12], h.ts);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, 1);
    EXPECT_EQ(events[1].first, 11);
    EXPECT_EQ(events[1].second - events[0].second, 160u * 8);
}

struct ReceivedEvent {
    int event;
    int special;
    const char* url;
    const char* body_part;
    int video_index;  // after the event
};

void PrintTo(const ReceivedEvent& c, std::ostream* os) {
    *os << "event " << c.event << (c.special ? " special" : "");
}

class ReceivedEvents : public OrvikMediaCall, public ::testing::WithParamInterface<ReceivedEvent> {};

// RFC 4733 digits received: notices to the user interface and the choice of video source.
TEST_P(ReceivedEvents, NotifyWithoutWaiting) {
    const ReceivedEvent& c = GetParam();
    g_special_dtmf = c.special;
    NoticeSink ui("/ui"), media_service("/media");
    ASSERT_TRUE(ui.bound());
    ASSERT_TRUE(media_service.bound());
    UdpPeer peer(7850);
    ASSERT_TRUE(peer.ok());
    answer(audio_offer(7850, "0 101", "m=video 7860 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n"));
    media.m_video_on = true;  // as a video side that accepted the offer's H.264 would leave it

    // Start, two continuations and three end packets, all at one RTP time, as phones send.
    uint32_t ts = 8000;
    for (int i = 0; i < 6; ++i) {
        uint16_t duration = uint16_t(160 * (i + 1));
        uint8_t flags = i >= 3 ? 0x80 | 10 : 10;
        peer.send_to(kAudioPort, make_rtp(101, uint16_t(100 + i), ts, 0x1234,
                                          {uint8_t(c.event), flags, uint8_t(duration >> 8), uint8_t(duration)},
                                          i == 0));
        std::this_thread::sleep_for(20ms);
    }
    auto notices = ui.take(300);
    ASSERT_EQ(notices.size(), 1u) << "one notice per event";
    EXPECT_EQ(notices[0].rfind(std::string("POST ") + c.url + " MSG/1.0\r\n\r\n", 0), 0u) << notices[0];
    EXPECT_NE(notices[0].find(c.body_part), std::string::npos) << notices[0];
    EXPECT_EQ(media.m_video_index.load(), c.video_index);
    std::vector<std::string> plays;
    for (auto& m : media_service.take(50))
        if (m.rfind("POST /media/rtsp/play ", 0) == 0) plays.push_back(m);
    if (c.video_index > 0) {
        ASSERT_EQ(plays.size(), 1u);
        EXPECT_NE(plays[0].find("<url>rtsp://127.0.0.1/feed" + std::to_string(c.video_index) + "</url>"),
                  std::string::npos)
            << plays[0];
        EXPECT_EQ(links.feed_starts.load(), 1);
    } else {
        EXPECT_TRUE(plays.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Digits, ReceivedEvents,
    ::testing::Values(ReceivedEvent{11, 0, "/ui/r290/unlock", "<index>0</index>", 0},
                      ReceivedEvent{0, 0, "/ui/r290/unlock", "<index>1</index>", 0},
                      ReceivedEvent{10, 0, "/ui/r290/unlock", "<index>2</index>", 0},
                      ReceivedEvent{3, 1, "/ui/r290/dtmf", "<dtmf>51</dtmf>", 2},
                      ReceivedEvent{11, 1, "/ui/r290/dtmf", "<dtmf>35</dtmf>", 0}),
    [](const ::testing::TestParamInfo<ReceivedEvent>& i) {
        return "event" + std::to_string(i.param.event) + (i.param.special ? "_special" : "_plain");
    });

// A user interface that never answers must not hold the session thread: two digits in quick
// succession give two notices in quick succession.
TEST_F(OrvikMediaCall, UnansweredNoticesDoNotHoldTheSessionThread) {
    NoticeSink ui("/ui");
    ASSERT_TRUE(ui.bound());
    UdpPeer peer(7855);
    ASSERT_TRUE(peer.ok());
    answer(audio_offer(7855, "0 101"), 1);
    uint16_t seq = 1;
    for (uint8_t event : {11, 10}) {
        uint32_t ts = 8000u * seq;
        for (int i = 0; i < 4; ++i)
            peer.send_to(kAudioPort, make_rtp(101, seq++, ts, 0x99, {event, uint8_t(i ? 0x8A : 0x0A), 0, 160}, i == 0));
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    while (arrivals.size() < 2 && std::chrono::steady_clock::now() < start + 1500ms)
        for (auto& n : ui.take(5)) {
            (void)n;
            arrivals.push_back(std::chrono::steady_clock::now());
        }
    ASSERT_EQ(arrivals.size(), 2u);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[1] - start).count();
    EXPECT_LT(ms, 150) << "a 400 ms wait for a reply would show here";
}

// A digit of the camera's range goes back to the camera; an unusable feed changes nothing.
TEST_F(OrvikMediaCall, VideoSourceSwitchRefusals) {
    answer(audio_offer(7870, "0"));
    media.m_video_on = true;
    g_sys_config.update([&](SysConfigValues& v) {
        v.feed_url[2] = "rtsp://x";  // 8 characters
        v.feed_max = 3;
    });

    struct Step {
        int index;
        int expected;
    } steps[] = {{3, 0}, {4, 0}, {5, 0}, {2, 2}, {2, 2}, {0, 0}};
    for (const Step& s : steps) {
        media.switch_video(s.index);
        EXPECT_EQ(media.m_video_index.load(), s.expected) << "switch to " << s.index;
    }
    EXPECT_EQ(links.feed_starts.load(), 1);

    media.m_video_on = false;
    media.switch_video(1);
    EXPECT_EQ(media.m_video_index.load(), 0) << "no video in the call";
}

// A re-INVITE stops the media and at once sets up new sessions on the alternate ports: the
// old loop must be done with its sessions before they are replaced.
TEST_F(OrvikMediaCall, RestartRightAfterStopKeepsMediaFlowing) {
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    UdpPeer peer(7845);
    ASSERT_TRUE(peer.ok());
    answer(audio_offer(7845, "0"));
    auto first = peer.receive(1500);
    ASSERT_FALSE(first.empty());
    uint32_t ssrc = parse_rtp(first).ssrc;

    for (int round = 0; round < 3; ++round) {
        media.stop_talk();
        EXPECT_FALSE(media.loop_busy());
        EXPECT_FALSE(media.m_audio_session.exists()) << "the ended loop took its sessions with it";
        answer(audio_offer(7845, "0"), 0, (round + 1) % 2);
        ASSERT_TRUE(media.m_audio_session.exists());
        // Audio comes again, from the new session (a new SSRC), and the old one is silent.
        uint32_t fresh = ssrc;
        ASSERT_TRUE(wait_until(
            [&] {
                auto p = peer.receive(50);
                if (!p.empty() && parse_rtp(p).payload_type == 0) fresh = parse_rtp(p).ssrc;
                return fresh != ssrc;
            },
            2000ms))
            << "round " << round;
        // Ten packets of the new session, and none of the old one among them.
        int old_packets = 0, new_packets = 0;
        EXPECT_TRUE(wait_until(
            [&] {
                auto p = peer.receive(50);
                if (!p.empty()) (parse_rtp(p).ssrc == fresh ? new_packets : old_packets)++;
                return new_packets >= 10;
            },
            5000ms))
            << "round " << round << ": " << new_packets << " packets";
        EXPECT_EQ(old_packets, 0) << "round " << round;
        ssrc = fresh;
    }
}

struct PayloadSwitch {
    int sent;      // payload type the far end switches to
    int expected;  // payload type we send afterwards
};

void PrintTo(const PayloadSwitch& c, std::ostream* os) { *os << "far end sends " << c.sent; }

class PayloadSwitches : public OrvikMediaCall, public ::testing::WithParamInterface<PayloadSwitch> {};

// The far end changes its payload type mid-call: a G.711 law is followed both ways, comfort
// noise or another codec leaves ours alone.
TEST_P(PayloadSwitches, FollowsOnlyG711) {
    const PayloadSwitch& c = GetParam();
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    UdpPeer peer(7890);
    ASSERT_TRUE(peer.ok());
    answer(audio_offer(7890, "0 8 13 101", "a=rtpmap:13 CN/8000\r\n"));

    std::vector<uint8_t> frame(160, 0xFF);
    uint16_t seq = 1;
    uint32_t ts = 0;
    auto send_frames = [&](int pt, int count) {
        for (int i = 0; i < count; ++i, ts += 160) {
            peer.send_to(kAudioPort, make_rtp(pt, seq++, ts, 0x5678, pt == 13 ? std::vector<uint8_t>{40} : frame));
            std::this_thread::sleep_for(20ms);
        }
    };
    send_frames(0, 10);
    send_frames(c.sent, 25);
    discard_for(peer, 100);
    int last_pt = -1;
    auto end = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < end) {
        send_frames(c.sent, 1);
        while (true) {
            auto p = peer.receive(0);
            if (p.empty()) break;
            last_pt = parse_rtp(p).payload_type;
        }
    }
    EXPECT_EQ(last_pt, c.expected);
    PayloadDesc dec;
    ASSERT_TRUE(g_audio_decoder.selected(&dec));
    EXPECT_EQ(dec.type, c.expected);
}

INSTANTIATE_TEST_SUITE_P(FarEnd, PayloadSwitches,
                         ::testing::Values(PayloadSwitch{8, 8}, PayloadSwitch{13, 0}),
                         [](const ::testing::TestParamInfo<PayloadSwitch>& i) {
                             return "to" + std::to_string(i.param.sent);
                         });

// An indoor unit has no camera: 32 blank fillers about a second into the call, then one
// whenever two seconds pass without video.
TEST_F(OrvikMediaCall, IndoorUnitSendsBlankFillers) {
    g_panel = 0;
    H264Only video;
    media.set_video(&video);
    UdpPeer vpeer(7960);
    ASSERT_TRUE(vpeer.ok());
    auto start = std::chrono::steady_clock::now();
    answer(audio_offer(7950, "0", "m=video 7960 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n"), 1);
    ASSERT_TRUE(media.m_video_on);

    std::vector<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> got;
    while (std::chrono::steady_clock::now() < start + 3400ms) {
        auto p = vpeer.receive(50);
        if (!p.empty()) got.emplace_back(std::chrono::steady_clock::now(), std::move(p));
    }
    media.set_video(nullptr);
    ASSERT_EQ(got.size(), 33u);
    const std::vector<uint8_t> blank(12, 0xFF);
    for (auto& g : got) {
        auto h = parse_rtp(g.second);
        EXPECT_TRUE(h.marker);
        EXPECT_EQ(h.payload_type, 102);
        EXPECT_EQ(h.ts, 0u);
        EXPECT_EQ(std::vector<uint8_t>(g.second.begin() + 12, g.second.end()), blank);
    }
    EXPECT_GE(got.front().first - start, 900ms);
    EXPECT_LE(got[31].first - got.front().first, 100ms) << "the first 32 go out together";
    EXPECT_GE(got[32].first - start, 1900ms) << "two seconds after the loop began without video";
}

// The zaq variant keeps an indoor unit's video path alive with a small H.264 slice, twice
// every 40 ms or more, stamped with the time since the loop began.
TEST_F(OrvikMediaCall, ZaqIndoorUnitSendsFrameFillers) {
    g_panel = 0;
    g_zaq = 1;
    H264Only video;
    media.set_video(&video);
    UdpPeer vpeer(7960);
    ASSERT_TRUE(vpeer.ok());
    answer(audio_offer(7950, "0", "m=video 7960 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n"), 1);

    std::vector<std::vector<uint8_t>> got;
    auto end = std::chrono::steady_clock::now() + 1600ms;
    while (std::chrono::steady_clock::now() < end) {
        auto p = vpeer.receive(20);
        if (!p.empty()) got.push_back(std::move(p));
    }
    // The loop reads the marker: end the call before it is cleared.
    media.stop_talk();
    media.set_video(nullptr);
    g_zaq = 0;
    ASSERT_GE(got.size(), 32u + 10u);
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(got[i].size(), 12u + 12u) << "blank " << i;
    std::vector<uint32_t> stamps;
    for (size_t i = 32; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), 12u + 26u) << "packet " << i;
        EXPECT_EQ(got[i][12], 0x21) << "non-IDR slice";
        EXPECT_TRUE(parse_rtp(got[i]).marker);
        stamps.push_back(parse_rtp(got[i]).ts);
    }
    EXPECT_LT(stamps[0], 90u * 100) << "first filler within 100 ms of the loop start";
    for (size_t i = 0; i + 1 < stamps.size(); i += 2) {
        EXPECT_EQ(stamps[i], stamps[i + 1]) << "sent twice";
        if (i + 2 < stamps.size()) {
            EXPECT_GE(stamps[i + 2] - stamps[i], 90u * 40);
        }
    }
}

// Where the far end's audio goes once the grace after the answer is over: from another port
// of the host its SDP names, still to the port it named (anyone can write that host as a
// source); from another host (a far end behind NAT), to where that host sends from.
struct SourceMove {
    const char* name;
    const char* from_ip;
    bool followed;
};

void PrintTo(const SourceMove& c, std::ostream* os) { *os << c.name; }

class SourceMoves : public OrvikMediaCall, public ::testing::WithParamInterface<SourceMove> {};

TEST_P(SourceMoves, AudioFollowsOnlyAFarEndBehindNat) {
    const SourceMove& c = GetParam();
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    UdpPeer named(7815), real(7816, c.from_ip);
    ASSERT_TRUE(named.ok());
    ASSERT_TRUE(real.ok());
    answer(audio_offer(7815, "0"));
    ASSERT_FALSE(named.receive(1500).empty()) << "audio goes to the address the SDP named";
    EXPECT_TRUE(real.receive(1).empty());

    // On past the quiet second after the answer, enough in-order packets to prove a NAT's source.
    std::vector<uint8_t> frame(160, 0xFF);
    for (uint16_t i = 0; i < 70; ++i) {
        real.send_to(kAudioPort, make_rtp(0, uint16_t(10 + i), 160u * i, 0x77, frame));
        std::this_thread::sleep_for(20ms);
    }
    discard_for(named, 100);
    discard_for(real, 100);
    int to_named = 0, to_real = 0;
    auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end) {
        to_named += !named.receive(5).empty();
        to_real += !real.receive(5).empty();
    }
    if (c.followed) {
        EXPECT_EQ(to_named, 0);
        EXPECT_GE(to_real, 10);
    } else {
        EXPECT_GE(to_named, 10);
        EXPECT_EQ(to_real, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(From, SourceMoves,
                         ::testing::Values(SourceMove{"another_port_of_the_named_host", "127.0.0.1", false},
                                           SourceMove{"a_host_behind_nat", "127.0.0.3", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Early video of a ringing outgoing call goes to the 183's address; once answered, only to
// the answer's address.
TEST_F(OrvikMediaCall, EarlyVideoThenAnswerAddress) {
    H264Only video;
    media.set_video(&video);
    UdpPeer early(7970), answered(7980);
    ASSERT_TRUE(early.ok());
    ASSERT_TRUE(answered.ok());
    auto count = [](UdpPeer& peer, int ms) {
        int n = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            if (!peer.receive(10).empty()) ++n;
        return n;
    };

    // Outgoing call on a panel: offer, INVITE, the encoder's packets start at once.
    media.reset(0);
    media.sdp();
    links.camera_on = true;
    media.prepare();
    EXPECT_EQ(count(early, 200) + count(answered, 1), 0) << "nothing before a destination is known";

    std::string ringing = audio_offer(7975, "0") + "m=video 7970 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n";
    media.sdp_183(ringing.c_str());
    media.sdp_183(ringing.c_str());
    EXPECT_EQ(media.m_extra_count.load(), 1);
    EXPECT_GE(count(early, 300), 8);
    EXPECT_EQ(count(answered, 1), 0);

    std::string answer_sdp = audio_offer(7985, "0") + "m=video 7980 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n";
    orvik::sip::SdpPtr sdp = OrvikMedia::parse_body(answer_sdp.c_str());
    ASSERT_NE(sdp, nullptr);
    media.parse_sdp(sdp.get());
    media.set_remote_changed();
    media.start_talk(1);
    count(early, 60);  // packets already on their way
    EXPECT_GE(count(answered, 300), 8);
    EXPECT_EQ(count(early, 1), 0);
    links.camera_on = false;
    media.set_video(nullptr);
}

// Camera video reaches each new receiver from a key frame on: the early destination of a 183,
// a second one that joins it, the answer's address, and the answer's address again when the
// camera comes back after a feed. Each new receiver also asks the camera for a key frame.
TEST_F(OrvikMediaCall, CameraVideoReachesEachNewReceiverFromAKeyFrame) {
    H264Only video;
    media.set_video(&video);
    links.key_every = 5;
    UdpPeer early_a(7970), early_b(7972), answered(7980);
    ASSERT_TRUE(early_a.ok() && early_b.ok() && answered.ok());
    // First byte of the first video payload that arrives; -1 when none does.
    auto first_payload = [](UdpPeer& peer) {
        auto p = peer.receive(2000);
        return p.size() > 12 ? int(p[12]) : -1;
    };

    media.reset(0);
    media.sdp();
    links.camera_on = true;
    media.prepare();
    auto ringing = [](int port) {
        return audio_offer(7975, "0") + "m=video " + std::to_string(port) +
               " RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n";
    };
    media.sdp_183(ringing(7970).c_str());
    EXPECT_EQ(first_payload(early_a), RecordingLinks::kSps) << "the 183's address";
    media.sdp_183(ringing(7972).c_str());
    EXPECT_EQ(first_payload(early_b), RecordingLinks::kSps) << "a second 183's address";

    int requests = links.key_requests;
    std::string answer_sdp = audio_offer(7985, "0") + "m=video 7980 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n";
    orvik::sip::SdpPtr sdp = OrvikMedia::parse_body(answer_sdp.c_str());
    ASSERT_NE(sdp, nullptr);
    media.parse_sdp(sdp.get());
    media.set_remote_changed();
    media.start_talk(1);
    EXPECT_EQ(first_payload(answered), RecordingLinks::kSps) << "the answer's address";
    EXPECT_GT(links.key_requests.load(), requests);

    media.switch_video(1);
    ASSERT_EQ(media.m_video_index.load(), 1);
    discard_for(answered, 100);  // camera packets already on their way
    EXPECT_TRUE(answered.receive(100).empty()) << "a feed without packets sends nothing";
    requests = links.key_requests;
    media.switch_video(0);
    EXPECT_EQ(first_payload(answered), RecordingLinks::kSps) << "the camera again";
    EXPECT_GT(links.key_requests.load(), requests);
    links.camera_on = false;
    media.set_video(nullptr);
}

// Two RTCP sender reports in a row announcing loss on the video session lower the encoder's
// bitrate once; a clean report in between starts the count again. Reports about another
// stream than the unit's own (forged, or about someone else) change nothing.
TEST_F(OrvikMediaCall, LossyVideoReportsLowerBitrate) {
    H264Only video;
    media.set_video(&video);
    UdpPeer rtp(7990), rtcp(7991);
    ASSERT_TRUE(rtp.ok());
    ASSERT_TRUE(rtcp.ok());
    answer(audio_offer(7995, "0") + "m=video 7990 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n", 1);

    uint16_t seq = 1;
    auto video_packet = [&] {
        rtp.send_to(kVideoPort, make_rtp(102, seq, seq * 3000u, 0x1234, {0x41, 0x9A, 0, 0}));
        ++seq;
        std::this_thread::sleep_for(30ms);
    };
    const uint8_t lossy = 3, clean = 2;  // 3/256 is above 1 %, 2/256 is not
    const uint32_t own = media.m_video_session.send_ssrc();
    for (int i = 0; i < 4; ++i) {
        rtcp.send_to(kVideoPort + 1, rtcp_sender_report(200, 0x1234, own + 1));
        video_packet();
    }
    ASSERT_TRUE(wait_until([&] { return media.m_video_session.rtcp_received() == 4; }, 2000ms));
    EXPECT_EQ(links.bitrate_changes.load(), 0) << "reports about another stream";
    for (uint8_t fraction : {lossy, clean, lossy}) {
        rtcp.send_to(kVideoPort + 1, rtcp_sender_report(fraction, 0x1234, own));
        video_packet();
        video_packet();
    }
    EXPECT_EQ(links.bitrate_changes.load(), 0);
    rtcp.send_to(kVideoPort + 1, rtcp_sender_report(lossy, 0x1234, own));
    video_packet();
    video_packet();
    EXPECT_TRUE(wait_until([&] { return links.bitrate_changes.load() == 1; }, 1000ms));
    EXPECT_EQ(links.last_delta.load(), -128000);
    EXPECT_GE(links.video_in.load(), 8) << "received video goes to the decoder";
    media.set_video(nullptr);
}

struct ReportArrival {
    const char* name;
    int video_packets;  // video RTP packets sent after the reports
};

void PrintTo(const ReportArrival& c, std::ostream* os) { *os << c.name; }

class LossReportBursts : public OrvikMediaCall, public ::testing::WithParamInterface<ReportArrival> {};

// Loss reports that come all at once, with little or no video RTP behind them (a far end
// without a camera): each one counts as if it had come alone.
TEST_P(LossReportBursts, EveryReportCounts) {
    H264Only video;
    media.set_video(&video);
    UdpPeer rtp(7990), rtcp(7991);
    ASSERT_TRUE(rtp.ok());
    ASSERT_TRUE(rtcp.ok());
    answer(audio_offer(7995, "0") + "m=video 7990 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n", 1);

    const uint8_t lossy = 3, clean = 2;
    // Two lossy in a row lower the bitrate and start the count again: two changes.
    for (uint8_t fraction : {lossy, clean, lossy, lossy, lossy, lossy})
        rtcp.send_to(kVideoPort + 1, rtcp_sender_report(fraction, 0x1234, media.m_video_session.send_ssrc()));
    for (int i = 1; i <= GetParam().video_packets; ++i)
        rtp.send_to(kVideoPort, make_rtp(102, uint16_t(i), i * 3000u, 0x1234, {0x41, 0x9A, 0, 0}));
    ASSERT_TRUE(wait_until([&] { return links.bitrate_changes.load() == 2; }, 3000ms))
        << links.bitrate_changes.load() << " changes, " << media.m_video_session.rtcp_received()
        << " reports read, " << media.m_video_session.pending_events() << " events waiting";
    // The last report made the second change: all were handled by then.
    EXPECT_EQ(media.m_video_session.rtcp_received(), 6);
    EXPECT_EQ(media.m_video_session.pending_events(), 0);
    media.set_video(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, LossReportBursts,
                         ::testing::Values(ReportArrival{"without_video_rtp", 0},
                                           ReportArrival{"before_one_video_packet", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

class RtcpWithoutRtp : public OrvikMediaCall, public ::testing::WithParamInterface<media_test::RtcpSample> {};

// RTCP of any kind from an address outside the call, at both sessions while neither receives
// RTP: every packet read is handled, nothing waits in the library's queues.
TEST_P(RtcpWithoutRtp, EveryPacketIsHandled) {
    H264Only video;
    media.set_video(&video);
    UdpPeer stranger(7870);
    ASSERT_TRUE(stranger.ok());
    answer(audio_offer(7875, "0") + "m=video 7880 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n", 1);

    OrvikSession* sessions[] = {&media.m_audio_session, &media.m_video_session};
    auto all = [&](auto pred) { return pred(*sessions[0]) && pred(*sessions[1]); };
    auto counts = [&] {
        std::string out;
        for (OrvikSession* s : sessions)
            out += std::to_string(s->rtcp_received()) + " read, " + std::to_string(s->pending_events()) +
                   " waiting; ";
        return out;
    };
    const std::vector<uint8_t>& packet = GetParam().bytes;
    constexpr int kBurst = 50, kBursts = 10;
    for (int sent = kBurst; sent <= kBurst * kBursts; sent += kBurst) {
        for (int i = 0; i < kBurst; ++i)
            for (int port : {kAudioPort + 1, kVideoPort + 1}) stranger.send_to(port, packet);
        // A burst at a time, well within the sockets' buffers: every packet is read.
        ASSERT_TRUE(wait_until([&] { return all([&](OrvikSession& s) { return s.rtcp_received() >= sent; }); },
                               5000ms))
            << counts();
    }
    EXPECT_TRUE(wait_until([&] { return all([](OrvikSession& s) { return s.pending_events() == 0; }); }, 2000ms))
        << counts();
    EXPECT_EQ(media.m_started.load(), 1);
    media.set_video(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RtcpWithoutRtp, ::testing::ValuesIn(media_test::rtcp_samples(0x5eed, 0)),
                         [](const auto& info) { return std::string(info.param.name); });

// The audio thread reads the selected payload while the SDP work of a new offer replaces the
// decoder's list and selects again: what it reads must stay valid and whole (a torn copy
// shows under ThreadSanitizer).
TEST(OrvikMediaSdpRace, SelectedPayloadSurvivesNewOffer) {
    OrvikMedia media{daemon_media_unit()};
    media.reset(0);
    std::string offers[2] = {audio_offer(7600, "8 0 101"), audio_offer(7600, "8 101")};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        long sum = 0;
        while (!done) {
            PayloadDesc pd;
            if (g_audio_decoder.selected(&pd)) sum += pd.codec_id() + pd.clock_rate;
        }
        EXPECT_NE(sum, 0);
    });
    for (int i = 0; i < 2000; ++i) {
        g_audio_encoder.clear_selection();
        orvik::sip::SdpPtr sdp = OrvikMedia::parse_body(offers[i % 2].c_str());
        ASSERT_NE(sdp, nullptr);
        media.parse_sdp(sdp.get());
    }
    done = true;
    reader.join();
    PayloadDesc pd;
    ASSERT_TRUE(g_audio_decoder.selected(&pd));
    EXPECT_EQ(pd.type, 8);
    EXPECT_EQ(pd.codec_id(), PayloadDesc::kCodecPcma);
}


struct GonePeer {
    const char* name;
    bool sends_from_named_port;  // false: its packets come from a port that closes at once
};

void PrintTo(const GonePeer& c, std::ostream* os) { *os << c.name; }

class UnreachablePeers : public OrvikMediaCall, public ::testing::WithParamInterface<GonePeer> {};

// The sessions latch onto where a far end behind NAT sends from, then that port closes. The sockets
// are never connect()ed (that would take the first sender, whoever it is), so the kernel
// reports no refusal; whatever the library reports goes through the session's error signal.
// The call goes on sending, and the next call works.
TEST_P(UnreachablePeers, RefusedSendsAreReportedAndTheCallGoesOn) {
    const GonePeer& c = GetParam();
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    auto named = std::make_unique<UdpPeer>(7860);
    ASSERT_TRUE(named->ok());
    answer(audio_offer(7860, "0"));
    ASSERT_FALSE(named->receive(2000).empty()) << "audio flows before the peer goes";

    std::vector<uint8_t> frame(160, 0xFF);
    {
        auto other = std::make_unique<UdpPeer>(7862, "127.0.0.3");
        UdpPeer& from = c.sends_from_named_port ? *named : *other;
        // Past the grace (and, behind NAT, a quiet second) the session latches onto the
        // source of what it receives.
        ASSERT_TRUE(wait_until(
            [&, seq = uint16_t(1)]() mutable {
                from.send_to(kAudioPort, make_rtp(0, seq, 160u * seq, 0x99, frame));
                ++seq;
                std::this_thread::sleep_for(20ms);
                return c.sends_from_named_port || !from.receive(0).empty();
            },
            4000ms));
        std::this_thread::sleep_for(40ms);  // the last packets reach the session
    }
    named.reset();

    const int sent = media.m_send_ms.load();
    EXPECT_TRUE(wait_until([&] { return media.m_send_ms.load() > sent + 50 * 20; }, 5000ms))
        << "the loop keeps running and sending";
    EXPECT_EQ(media.m_started.load(), 1);

    media.stop_talk();
    UdpPeer next(7864);
    ASSERT_TRUE(next.ok());
    answer(audio_offer(7864, "0"));
    EXPECT_FALSE(next.receive(2000).empty()) << "the next call carries audio";
    EXPECT_EQ(media.m_audio_session.network_errors(), 0);
}

INSTANTIATE_TEST_SUITE_P(Gone, UnreachablePeers,
                         ::testing::Values(GonePeer{"peer disappears mid-call", true},
                                           GonePeer{"peer behind NAT sends from a port that is closed", false}),
                         [](const ::testing::TestParamInfo<GonePeer>& i) {
                             return i.param.sends_from_named_port ? std::string("Disappears")
                                                                  : std::string("ClosedPort");
                         });

// An indoor unit placing a call runs its loop before the far end is known: its fillers have
// nowhere to go and are not sent (no "destination address required" errors).
TEST_F(OrvikMediaCall, NothingIsSentBeforeTheFarEndIsKnown) {
    g_panel = 0;
    H264Only video;
    media.set_video(&video);
    media.reset(0);
    media.sdp();
    media.prepare();
    ASSERT_TRUE(media.loop_busy());
    // Past the second after which the first fillers are due.
    EXPECT_FALSE(wait_until([&] { return media.m_video_session.network_errors() > 0; }, 1500ms));
    EXPECT_EQ(media.m_audio_session.network_errors(), 0);
    EXPECT_FALSE(media.m_video_session.has_destination());
    media.stop_talk();
    media.set_video(nullptr);
}

// Our answer refused the offer's video (no video side): the indoor unit's fillers never go to
// the address of the refused section, while audio flows well past the filler time.
TEST_F(OrvikMediaCall, RefusedVideoGetsNoFillers) {
    g_panel = 0;
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    UdpPeer apeer(7950), vpeer(7960);
    ASSERT_TRUE(apeer.ok());
    ASSERT_TRUE(vpeer.ok());
    answer(audio_offer(7950, "0", "m=video 7960 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n"));
    ASSERT_FALSE(media.m_video_on);
    int audio = 0, video = 0;
    // 60 frames after a 301 ms warm-up: the loop is past its first second.
    ASSERT_TRUE(wait_until(
        [&] {
            audio += !apeer.receive(5).empty();
            video += !vpeer.receive(0).empty();
            return audio >= 60;
        },
        5000ms));
    EXPECT_EQ(video, 0);
}

struct RefusedAudio {
    const char* name;
    const char* offer_sections;
    int live_port;  // the section we answer, 0 none
};

void PrintTo(const RefusedAudio& c, std::ostream* os) { *os << c.name; }

class RefusedAudioSections : public OrvikMediaCall, public ::testing::WithParamInterface<RefusedAudio> {};

// An audio section our answer refuses never gets our RTP.
TEST_P(RefusedAudioSections, GetNoRtp) {
    const RefusedAudio& c = GetParam();
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    UdpPeer refused(7870), live(7872);
    ASSERT_TRUE(refused.ok());
    ASSERT_TRUE(live.ok());
    answer(std::string("v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") +
           c.offer_sections);
    int to_refused = 0, to_live = 0;
    auto end = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < end && (c.live_port == 0 || to_live < 40)) {
        to_refused += !refused.receive(5).empty();
        to_live += !live.receive(0).empty();
    }
    EXPECT_EQ(to_refused, 0);
    if (c.live_port) {
        EXPECT_GE(to_live, 40);
    } else {
        EXPECT_EQ(to_live, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAudioSections,
    ::testing::Values(RefusedAudio{"secure then plain", "m=audio 7870 RTP/SAVP 0\r\nm=audio 7872 RTP/AVP 0\r\n", 7872},
                      RefusedAudio{"no common codec", "m=audio 7870 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n", 0}),
    [](const ::testing::TestParamInfo<RefusedAudio>& i) { return i.param.live_port ? "SecureThenPlain" : "NoCodec"; });

// Audio starts paced at 20 ms, not as a burst of frames held back, also on an indoor unit,
// whose loop has the first second of fillers to wait for.
TEST_F(OrvikMediaCall, FirstAudioIsPacedNotABurst) {
    g_panel = 0;
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    UdpPeer peer(7874);
    ASSERT_TRUE(peer.ok());
    answer(audio_offer(7874, "0"));
    // Kernel arrival times: the reader's own delays on a loaded machine do not compress them.
    std::vector<int64_t> at;
    std::vector<uint32_t> stamps;
    ASSERT_TRUE(wait_until(
        [&] {
            int64_t ns = -1;
            auto p = peer.receive_stamped(20, &ns);
            if (!p.empty() && ns >= 0 && parse_rtp(p).payload_type == 0) {
                at.push_back(ns);
                stamps.push_back(parse_rtp(p).ts);
            }
            return at.size() >= 11;
        },
        3000ms));
    // Ten frames take 200 ms to capture; a held-back queue would arrive in one go.
    EXPECT_GE(at[10] - at[0], 120 * 1000000);
    EXPECT_EQ(stamps[0], 0u) << "the first frame sent is the first of the call";
}

class FirstWords : public OrvikMediaCall, public ::testing::WithParamInterface<int> {};

// An incoming call rings, then the unit answers and the far end talks at once: its first
// words reach the speaker within about 100 ms of the first packet, and the speaker plays
// true silence (zeros) until then. On panels and on indoor units, whose loop has fillers
// to send a second in.
TEST_P(FirstWords, AfterTheAnswerArePlayed) {
    g_panel = GetParam();
    std::string spk = dir.file("speaker.wav");
    setenv("ORVIK_AUDIO_SPK", ("wav:" + spk).c_str(), 1);
    UdpPeer peer(7876);
    ASSERT_TRUE(peer.ok());
    media.reset(0);
    orvik::sip::SdpPtr offer = OrvikMedia::parse_body(audio_offer(7876, "0").c_str());
    ASSERT_NE(offer, nullptr);
    media.parse_sdp(offer.get());
    media.sdp();  // in the 183
    media.prepare();
    media.prepare_audio();
    if (g_panel == 1) {
        ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_run_type == OrvikAudio::kRunPrepare; }, 2000ms));
    }
    ASSERT_TRUE(media.loop_busy());
    std::this_thread::sleep_for(300ms);  // ringing
    media.sdp();  // in the 200
    media.set_remote_changed();
    media.start_talk(0);
    // The audio run has begun playing (the speaker file grows) before the first word.
    ASSERT_TRUE(wait_until([&] { return audio_signal::read_wav(spk).size() >= 1600; }, 3000ms));
    size_t played_before = audio_signal::read_wav(spk).size();

    auto tone = audio_signal::ulaw_encode(audio_signal::tone(500, -20, 8000));
    auto next = std::chrono::steady_clock::now();
    for (size_t f = 0; f * 160 + 160 <= tone.size(); ++f) {
        peer.send_to(kAudioPort, make_rtp(0, uint16_t(f), uint32_t(f * 160), 0x4343,
                                          std::vector<uint8_t>(tone.begin() + long(f * 160),
                                                               tone.begin() + long(f * 160 + 160))));
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    // Stopped once the speaker has played a quarter second past the last frame sent: on a loaded
    // machine the audio thread may still be behind the sender.
    size_t played_when_sent = audio_signal::read_wav(spk).size();
    ASSERT_TRUE(wait_until([&] { return audio_signal::read_wav(spk).size() >= played_when_sent + 2000; }, 3000ms));
    media.stop_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_run_type == OrvikAudio::kRunIdle; }, 2000ms));

    auto pcm = audio_signal::read_wav(spk);
    size_t first = pcm.size();
    for (size_t i = 0; i < pcm.size(); ++i)
        if (std::abs(int(pcm[i])) > 300) {
            first = i;
            break;
        }
    ASSERT_LT(first, pcm.size()) << "the tone was never played";
    EXPECT_LE(double(first) - double(played_before), 8000 * 0.15)
        << "first word played " << (double(first) - double(played_before)) / 8 << " ms after it was sent";
    for (size_t i = 0; i < played_before; ++i) ASSERT_EQ(pcm[i], 0) << "sample " << i << " before any word";
    // All of the second of tone is heard, not only its end.
    size_t loud = 0;
    for (size_t at = first; at + 160 <= pcm.size(); at += 160)
        loud += audio_signal::rms(pcm.data() + at, 160) > 500;
    EXPECT_GE(loud, 45u) << "of 50 frames of tone";
}

INSTANTIATE_TEST_SUITE_P(Units, FirstWords, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 1 ? "Panel" : "Indoor"; });

// A busy tone from the far end: the audio thread ends the call itself, its stop_talk returns
// although it waits for the session loop, and the next call carries audio again.
TEST_F(OrvikMediaCall, BusyToneEndsTheCallFromTheAudioThread) {
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    g_call_ender.media = &media;
    int ended = g_call_ender.calls;
    UdpPeer peer(7878);
    ASSERT_TRUE(peer.ok());
    answer(audio_offer(7878, "0"));

    std::vector<int16_t> cadence;  // 350 ms on, 350 ms off
    auto on = audio_signal::tone(450, -10, 2800);
    cadence.insert(cadence.end(), on.begin(), on.end());
    cadence.resize(5600, 0);
    auto law = audio_signal::ulaw_encode(cadence);
    auto next = std::chrono::steady_clock::now();
    for (uint32_t f = 0; f < 400 && g_call_ender.calls == ended; ++f) {
        size_t at = (f * 160) % law.size();
        peer.send_to(kAudioPort, make_rtp(0, uint16_t(f), f * 160, 0x5151,
                                          std::vector<uint8_t>(law.begin() + long(at), law.begin() + long(at + 160))));
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    ASSERT_TRUE(wait_until([&] { return g_call_ender.calls > ended; }, 2000ms)) << "busy tone never heard";
    ASSERT_TRUE(wait_until([&] { return !media.loop_busy(); }, 2000ms));
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_run_type == OrvikAudio::kRunIdle; }, 2000ms));
    g_call_ender.media = nullptr;

    peer.drain(100);
    answer(audio_offer(7878, "0"));
    EXPECT_FALSE(peer.receive(2000).empty()) << "the next call carries audio";
}

// Kernel arrival times (ms, CLOCK_REALTIME) of the unit's audio packets at a peer, with the
// packets: the reader's own delays on a loaded machine do not show in them.
struct AudioArrivals {
    std::vector<double> ms;
    std::vector<std::vector<uint8_t>> packets;

    // Reads for `ms_long` of wall time.
    void collect(UdpPeer& peer, int ms_long) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_long);
        while (std::chrono::steady_clock::now() < end) {
            int64_t at = -1;
            auto p = peer.receive_stamped(5, &at);
            int pt = parse_rtp(p).payload_type;
            if (p.empty() || at < 0 || (pt != 0 && pt != 8)) continue;
            ms.push_back(double(at) / 1e6);
            packets.push_back(std::move(p));
        }
    }
    // Longest gap between packets [from, to).
    double longest_gap(size_t from, size_t to) const {
        double longest = 0;
        for (size_t i = from + 1; i < to && i < ms.size(); ++i) longest = std::max(longest, ms[i] - ms[i - 1]);
        return longest;
    }
    // Longest gap that overlaps the times [from, to].
    double longest_gap_over(double from, double to) const {
        double longest = 0;
        for (size_t i = 1; i < ms.size(); ++i)
            if (ms[i] >= from && ms[i - 1] <= to) longest = std::max(longest, ms[i] - ms[i - 1]);
        return longest;
    }
};

double realtime_ms() {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count()) /
           1e6;
}

// A wait in the sending path stalls the audio at every switch, for hundreds of ms. On a loaded
// machine a switch may also meet a stall of the scheduler (over 100 ms has been seen while
// other processes' real-time threads were busy), so most switches, not every one, must stay
// within the bound: 40 ms, or the longest gap of the calm stretch before plus 20 ms when that
// stretch already had longer gaps.
void expect_most_within(std::vector<double> gaps, double calm_longest, const char* what) {
    const double bound = std::max(40.0, calm_longest + 20);
    std::string all;
    for (double g : gaps) all += " " + std::to_string(int(g));
    std::sort(gaps.begin(), gaps.end());
    ASSERT_FALSE(gaps.empty());
    EXPECT_LE(gaps[gaps.size() / 2], bound) << "longest gaps (ms) across each " << what << ":" << all
                                              << "; before them " << calm_longest;
}

// RFC 4733 digit from the far end: start, continuation and three end packets at one time.
void send_digit(UdpPeer& peer, int event, uint16_t& seq, uint32_t ts) {
    for (int i = 0; i < 5; ++i) {
        uint16_t duration = uint16_t(160 * (i + 1));
        uint8_t flags = i >= 2 ? 0x80 | 10 : 10;
        peer.send_to(kAudioPort, make_rtp(101, seq++, ts, 0x2468,
                                          {uint8_t(event), flags, uint8_t(duration >> 8), uint8_t(duration)}, i == 0));
    }
}

// Switching the call's video between the camera and a feed, from a "/talk" request or by a
// digit of the far end, while the media service never answers: the unit's audio goes on
// without a stall.
TEST_F(OrvikMediaCall, AudioGoesOnAcrossFeedSwitches) {
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    NoticeSink media_service("/media");
    ASSERT_TRUE(media_service.bound());
    MediaFeed feed;
    links.feed = &feed;
    UdpPeer peer(7882);
    ASSERT_TRUE(peer.ok());
    answer(audio_offer(7882, "0 101", "m=video 7884 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n"));
    media.m_video_on = true;
    ASSERT_FALSE(peer.receive(3000).empty()) << "audio flows";

    AudioArrivals got;
    got.collect(peer, 1000);
    const size_t calm = got.ms.size();
    ASSERT_GE(calm, 30u);
    uint16_t seq = 1;
    struct Switch {
        int digit;  // -1: a "/talk" request on this thread
        int index;
    } switches[] = {{-1, 1}, {-1, 0}, {2, 1}, {1, 0}, {-1, 3}, {1, 0}};
    std::vector<double> sent_at;
    for (const Switch& s : switches) {
        sent_at.push_back(realtime_ms());
        if (s.digit < 0)
            media.switch_video(s.index);
        else
            send_digit(peer, s.digit, seq, 8000u * seq);
        got.collect(peer, 300);
        EXPECT_EQ(media.m_video_index.load(), s.index) << "digit " << s.digit;
    }
    EXPECT_EQ(links.feed_stops.load(), 6);
    int stops = 0;
    for (auto& m : media_service.take(50)) stops += m.rfind("POST /media/rtsp/stop ", 0) == 0;
    EXPECT_EQ(stops, 6);
    // The loop lets go of the feed before it goes.
    media.stop_talk();
    links.feed = nullptr;

    ASSERT_GE(got.ms.size(), calm + 60);
    std::vector<double> gaps;
    for (double t : sent_at) gaps.push_back(got.longest_gap_over(t, t + 100));
    expect_most_within(gaps, got.longest_gap(0, calm), "switch");
}

// The far end changes between PCMU and PCMA: the unit's audio changes law each time without a
// stall, and every frame carries the payload type of the law it was encoded with.
TEST_F(OrvikMediaCall, AudioGoesOnAcrossPayloadChanges) {
    setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
    UdpPeer peer(7886);
    ASSERT_TRUE(peer.ok());
    answer(audio_offer(7886, "0 8 101"));
    ASSERT_FALSE(peer.receive(3000).empty()) << "audio flows";

    std::atomic<int> far_type{0};
    std::atomic<bool> done{false};
    std::thread far_end([&] {
        auto next = std::chrono::steady_clock::now();
        for (uint16_t seq = 1; !done; ++seq) {
            int pt = far_type;
            peer.send_to(kAudioPort, make_rtp(pt, seq, seq * 160u, 0x1357,
                                              std::vector<uint8_t>(160, pt == 8 ? 0xD5 : 0xFF)));
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    });
    AudioArrivals got;
    got.collect(peer, 1000);
    const size_t calm = got.ms.size();
    const int changes[] = {8, 0, 8, 0, 8};
    for (int type : changes) {
        far_type = type;
        got.collect(peer, 400);
    }
    done = true;
    far_end.join();
    ASSERT_GE(calm, 30u);
    ASSERT_GE(got.ms.size(), calm + 60);

    // Each frame, decoded by the law its type names, is the microphone's tone; the type changes
    // only after the far end changed, once per change.
    std::vector<size_t> boundaries;
    int last = 0;
    for (size_t i = 0; i < got.packets.size(); ++i) {
        int pt = parse_rtp(got.packets[i]).payload_type;
        if (pt != last) boundaries.push_back(i);
        last = pt;
        std::vector<uint8_t> law(got.packets[i].begin() + 12, got.packets[i].end());
        auto pcm = pt == 8 ? audio_signal::alaw_decode(law) : audio_signal::ulaw_decode(law);
        EXPECT_NEAR(audio_signal::tone_dbfs(pcm.data(), pcm.size(), 1000), -13.0, 1.5) << "packet " << i;
    }
    ASSERT_EQ(boundaries.size(), std::size(changes)) << "the unit follows each change once";
    EXPECT_GE(boundaries[0], calm) << "changed before the far end did";
    std::vector<double> gaps;
    for (size_t b : boundaries) gaps.push_back(got.longest_gap(b - 3, b + 4));
    expect_most_within(gaps, got.longest_gap(0, calm), "change");
    PayloadDesc dec;
    ASSERT_TRUE(g_audio_decoder.selected(&dec));
    EXPECT_EQ(dec.type, 8);
}

// A host that sends a call's kinds of RTP and RTCP from `ip` to the unit's media ports, and
// counts what the unit sends back to each of its sockets: a far end, or a stranger.
class MediaHost {
public:
    struct Sends {
        int tone_hz = 0;         // PCMU audio of this tone, 50 packets/s
        bool video = false;      // H.264 slices, 25 packets/s
        bool rtcp = false;       // sender and receiver reports to both RTCP ports, 50/s
        int digit_every_ms = 0;  // RFC 4733 "#" (start, continuation, three ends)
        int digits = 1000000;    // at most this many (more with send_digits)
        int rate = 1;            // each of the above this many times over
        int event = 11;          // the digit: 11 "#", 10 "*"
        int video_every_ms = 40;
        int burst = 0;           // packets of a new SSRC before each digit, which carries it
        int raw_port = 0;        // audio sent from this port of the host through a raw socket
    };
    MediaHost(const char* ip, int base_port) : ip_(ip) {
        for (int i = 0; i < 4; ++i) socks_.push_back(std::make_unique<UdpPeer>(base_port + i, ip));
    }
    ~MediaHost() {
        stop();
        if (raw_fd_ >= 0) close(raw_fd_);
    }
    bool ok() const {
        return std::all_of(socks_.begin(), socks_.end(), [](const auto& s) { return s->ok(); });
    }
    UdpPeer& audio() { return *socks_[0]; }
    void start(Sends sends) {
        stop();
        quit_ = false;
        thread_ = std::thread([this, sends] { run(sends); });
    }
    void stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Datagrams the unit sent to the audio, video, audio RTCP and video RTCP sockets.
    int received(int sock) const { return received_[sock]; }
    int received_all() const { return received_[0] + received_[1] + received_[2] + received_[3]; }
    int digits_sent() const { return digits_; }
    // Sends `n` digits more.
    void send_digits(int n) { digits_wanted_ += n; }
    // Restarts the audio stream: a new SSRC, sequence numbers from 1, a tone of `hz`.
    void restart(int hz) { restart_hz_ = hz; }
    // Sends to the unit's ports moved by `shift` (its alternate ports after a re-INVITE).
    void aim(int shift) { shift_ = shift; }

private:
    // Audio as if from `raw_port` of the host: IPv4 and UDP headers of our own.
    void send_raw(int raw_port, const std::vector<uint8_t>& rtp) {
        if (raw_fd_ < 0) raw_fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        std::vector<uint8_t> p(28, 0);
        p[0] = 0x45;
        p[8] = 64;
        p[9] = IPPROTO_UDP;
        in_addr src{}, dst{};
        inet_pton(AF_INET, ip_, &src);
        inet_pton(AF_INET, "127.0.0.1", &dst);
        memcpy(&p[12], &src, 4);
        memcpy(&p[16], &dst, 4);
        const size_t udp_len = 8 + rtp.size();
        p[20] = uint8_t(raw_port >> 8), p[21] = uint8_t(raw_port);
        const int to_port = kAudioPort + shift_;
        p[22] = uint8_t(to_port >> 8), p[23] = uint8_t(to_port & 0xff);
        p[24] = uint8_t(udp_len >> 8), p[25] = uint8_t(udp_len);
        p.insert(p.end(), rtp.begin(), rtp.end());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = dst;
        sendto(raw_fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void send_audio(const Sends& s, const std::vector<uint8_t>& rtp) {
        if (s.raw_port)
            send_raw(s.raw_port, rtp);
        else
            socks_[0]->send_to(kAudioPort + shift_, rtp);
    }

    void run(Sends s) {
        std::vector<uint8_t> tone =
            s.tone_hz ? audio_signal::ulaw_encode(audio_signal::tone(s.tone_hz, -10, 8000)) : std::vector<uint8_t>{};
        uint32_t ssrc = 0x1000u + uint32_t(socks_[0]->port());
        uint16_t aseq = 1, vseq = 1;
        auto start = std::chrono::steady_clock::now(), next_digit = start, next_video = start;
        for (int tick = 0; !quit_; ++tick) {
            std::this_thread::sleep_until(start + tick * 20ms);
            if (int hz = restart_hz_.exchange(0)) {
                tone = audio_signal::ulaw_encode(audio_signal::tone(hz, -10, 8000));
                ssrc += 0x100;
                aseq = 1;
            }
            bool video_due = s.video && std::chrono::steady_clock::now() >= next_video;
            if (video_due) next_video += std::chrono::milliseconds(s.video_every_ms);
            for (int r = 0; r < s.rate; ++r) {
                if (s.tone_hz) {
                    size_t at = size_t(aseq % 50) * 160;
                    std::vector<uint8_t> frame(tone.begin() + long(at), tone.begin() + long(at + 160));
                    send_audio(s, make_rtp(0, aseq, 160u * aseq, ssrc, frame));
                    ++aseq;
                }
                if (video_due) {
                    socks_[1]->send_to(kVideoPort + shift_, make_rtp(102, vseq, 3600u * vseq, ssrc + 1, {0x41, 0x9A, 0, 0}));
                    ++vseq;
                }
                if (s.rtcp) {
                    socks_[2]->send_to(kAudioPort + shift_ + 1, rtcp_sender_report(200, ssrc, 0));
                    socks_[3]->send_to(kVideoPort + shift_ + 1, rtcp_sender_report(200, ssrc + 1, 0));
                }
            }
            if (s.digit_every_ms && digits_ < s.digits + digits_wanted_ &&
                std::chrono::steady_clock::now() >= next_digit) {
                next_digit += std::chrono::milliseconds(s.digit_every_ms);
                uint32_t digit_ssrc = ssrc;
                if (s.burst) {
                    // Another stream at once, as if the far end had restarted its own.
                    digit_ssrc = ssrc + 0x10000u * uint32_t(digits_ + 1);
                    std::vector<uint8_t> frame(160, 0xFF);
                    for (int i = 0; i < s.burst; ++i, ++aseq)
                        send_audio(s, make_rtp(0, aseq, 160u * aseq, digit_ssrc, frame));
                }
                const uint32_t ts = 160u * aseq;
                for (int i = 0; i < 5; ++i) {
                    uint16_t duration = uint16_t(160 * (i + 1));
                    uint8_t flags = i >= 2 ? 0x80 | 10 : 10;
                    send_audio(s, make_rtp(101, aseq, ts, digit_ssrc,
                                           {uint8_t(s.event), flags, uint8_t(duration >> 8), uint8_t(duration)}, i == 0));
                    ++aseq;
                }
                ++digits_;
            }
            for (int i = 0; i < 4; ++i)
                while (!socks_[size_t(i)]->receive(0).empty()) ++received_[i];
        }
    }

    const char* ip_;
    std::vector<std::unique_ptr<UdpPeer>> socks_;
    int raw_fd_ = -1;
    std::atomic<bool> quit_{true};
    std::atomic<int> received_[4] = {};
    std::atomic<int> digits_{0};
    std::atomic<int> digits_wanted_{0};
    std::atomic<int> restart_hz_{0};
    std::atomic<int> shift_{0};
    std::thread thread_;
};

// Who sends what to a call's ports, and when.
struct StrangerCase {
    const char* name;
    MediaHost::Sends stranger;
    bool stranger_before_call;  // else once the call's media flows
    bool far_end_behind_nat;    // its media comes from another host than its SDP names
    int far_end_digits;         // "#" the far end sends during the call
};

void PrintTo(const StrangerCase& c, std::ostream* os) { *os << c.name; }

class Strangers : public OrvikMediaCall, public ::testing::WithParamInterface<StrangerCase> {};

// Only the far end of a call is heard, seen and obeyed. A host outside the call that sprays
// RTP (a 1000 Hz tone, H.264, "#") and RTCP at the call's ports, from before the call or at a
// section the far end does not send on, or RTCP alone, gets nothing of the call; the far end
// gets its audio and video, the speaker plays nothing of the stranger's, and the stranger's
// "#" opens nothing. A far end behind NAT (its SDP names one host, its media comes from
// another) gets the call's audio and video once its RTP proved itself, and the far end's own
// "#" opens the door once per digit.
TEST_P(Strangers, GetNothingOfTheCall) {
    const StrangerCase& c = GetParam();
    H264Only video;
    media.set_video(&video);
    const std::string spk = dir.file("speaker.wav");
    setenv("ORVIK_AUDIO_SPK", ("wav:" + spk).c_str(), 1);
    setenv("ORVIK_AUDIO_MIC", "tone:400:-10", 1);
    NoticeSink ui("/ui");
    ASSERT_TRUE(ui.bound());
    // The SDP names 127.0.0.1; a far end behind NAT sends from 127.0.0.3 instead.
    MediaHost named("127.0.0.1", 7820), nat("127.0.0.3", 40000), stranger("127.0.0.2", 5004);
    ASSERT_TRUE(named.ok() && nat.ok() && stranger.ok());
    MediaHost& far_end = c.far_end_behind_nat ? nat : named;
    const bool stranger_sends = c.stranger.tone_hz || c.stranger.video || c.stranger.rtcp;

    if (stranger_sends && c.stranger_before_call) stranger.start(c.stranger);
    links.camera_on = true;
    answer(audio_offer(7820, "0 101") + "m=video 7821 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n");
    MediaHost::Sends far_sends;
    far_sends.tone_hz = 600;
    far_sends.video = c.far_end_behind_nat;  // a far end without camera otherwise
    far_sends.rtcp = true;
    far_sends.digit_every_ms = 400;
    far_sends.digits = 0;
    far_end.start(far_sends);
    // The far end gets the call's audio and video (past a NAT once its audio proved itself).
    ASSERT_TRUE(wait_until([&] { return far_end.received(0) >= 25 && far_end.received(1) >= 25; }, 10000ms))
        << far_end.received(0) << " audio and " << far_end.received(1) << " video packets at the far end";
    if (stranger_sends && !c.stranger_before_call) stranger.start(c.stranger);
    far_end.send_digits(c.far_end_digits);
    ASSERT_TRUE(wait_until([&] { return far_end.digits_sent() >= c.far_end_digits; }, 10000ms));
    // Two seconds of the stranger's packets reach the unit during the call, past the second
    // after which a quiet far end's place could be taken.
    const int dropped = media.m_audio_session.dropped_rtp() + media.m_audio_session.dropped_rtcp() +
                        media.m_video_session.dropped_rtp() + media.m_video_session.dropped_rtcp();
    const int expected_drops =
        (c.stranger.tone_hz ? 200 : 0) + (c.stranger.video ? 100 : 0) + (c.stranger.rtcp ? 400 : 0);
    EXPECT_TRUE(wait_until(
        [&] {
            return media.m_audio_session.dropped_rtp() + media.m_audio_session.dropped_rtcp() +
                       media.m_video_session.dropped_rtp() + media.m_video_session.dropped_rtcp() >=
                   dropped + expected_drops;
        },
        20000ms));
    const int audio_before = far_end.received(0), video_before = far_end.received(1);
    EXPECT_TRUE(wait_until(
        [&] { return far_end.received(0) >= audio_before + 25 && far_end.received(1) >= video_before + 25; },
        10000ms))
        << "the far end keeps the call's audio and video";
    stranger.stop();
    far_end.stop();
    media.stop_talk();
    ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_run_type == OrvikAudio::kRunIdle; }, 2000ms));

    EXPECT_EQ(stranger.received_all(), 0) << "the unit sent the stranger " << stranger.received(0) << " audio, "
                                          << stranger.received(1) << " video, " << stranger.received(2) + stranger.received(3)
                                          << " RTCP";
    int unlocks = 0;
    for (const std::string& n : ui.take(300)) unlocks += n.rfind("POST /ui/r290/unlock ", 0) == 0;
    EXPECT_EQ(unlocks, c.far_end_digits) << "one unlock per digit of the far end, none for the stranger";
    auto pcm = audio_signal::read_wav(spk);
    ASSERT_GE(pcm.size(), 8000u);
    EXPECT_LT(audio_signal::tone_dbfs(pcm.data(), pcm.size(), 1000), -45.0) << "the stranger's tone on the speaker";
    EXPECT_GT(audio_signal::tone_dbfs(pcm.data(), pcm.size(), 600), -35.0) << "the far end's tone on the speaker";
    links.camera_on = false;
    media.set_video(nullptr);
}

MediaHost::Sends spray(bool audio, bool video, bool rtcp, int digit_every_ms) {
    MediaHost::Sends s;
    s.tone_hz = audio ? 1000 : 0;
    s.video = video;
    s.rtcp = rtcp;
    s.digit_every_ms = digit_every_ms;
    s.rate = 2;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Strangers,
    ::testing::Values(StrangerCase{"spray_from_before_the_call", spray(true, true, true, 300), true, false, 0},
                      StrangerCase{"video_the_far_end_does_not_send", spray(false, true, false, 0), false, false, 0},
                      StrangerCase{"rtcp_alone", spray(false, false, true, 0), true, false, 0},
                      StrangerCase{"far_end_behind_nat", spray(false, false, false, 0), true, true, 0},
                      StrangerCase{"far_end_digits", spray(false, false, false, 0), true, false, 3},
                      StrangerCase{"far_end_behind_nat_with_spray", spray(true, true, true, 300), false, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// How a call is set up, who else sends to it, and what the far end does.
struct Intrusion {
    const char* name;
    enum Call { kAnswered, kRings, kPlaced } call;  // answered at once; rings; the panel places it
    bool nat;                                       // the far end's media comes from another host
    // A sprayer from a fresh address (4 times over, with video and RTCP), or one at 50 packets/s
    // that starts once the call runs; a host writing the far end's address as its source.
    enum Intruder { kNobody, kSprayer, kLateStranger, kOtherPort, kSdpPort, kVideo } intruder;
    int lead_ms;       // the intruder starts this long before the call, else at intruder_ms
    int far_start_ms;  // the far end starts this long after the answer (< 0: while it rings)
    int calls;         // the same far end calls this many times in a row
    bool restart;      // the far end restarts its stream (new SSRC, sequence from 1, 800 Hz)
    int ring_ms = -1;        // INVITE to answer; -1: 3 s for a received call, 0.5 s for a placed one
    int far_lead_ms = 0;     // the far end starts this long before the answer is handled
    int intruder_ms = 2000;  // from the answer (< 0: before it)
    // Once the far end has the call, its re-INVITE names the same hosts and ports, or another host.
    enum Renewal { kNone, kRefresh, kNewHost } renewal = kNone;
    bool intruder_stops = false;  // before the far end's digits; until then it holds the call
};

void PrintTo(const Intrusion& c, std::ostream* os) { *os << c.name; }

class Intrusions : public OrvikMediaCall, public ::testing::WithParamInterface<Intrusion> {};

// Seconds (in tenths) of a recording where `hz` is loud.
double loud_seconds(const std::vector<int16_t>& pcm, double hz) {
    int blocks = 0;
    for (size_t at = 0; at + 800 <= pcm.size(); at += 800) blocks += audio_signal::tone_dbfs(pcm.data() + at, 800, hz) > -40;
    return blocks / 10.0;
}

// Whatever a stranger does (sprays from before the call, through the ringing, against a far
// end behind NAT, or from a fresh address once the call runs; writes the far end's address as
// its source, on another port or the SDP's own, with a new SSRC before each "#", also from
// before the answer; sends video where the far end sends none), nothing of the call goes to it,
// the far end gets the call's audio and video, the speaker plays nothing of the stranger's, and
// the stranger's "#" opens nothing; the far end's own "*" of the answered call opens the door
// once no second stream is at its address. A far end behind NAT (starting just before its 200
// or just after an instant answer, called twice in a row, refreshing its session), a far end
// that restarts its stream and one whose re-INVITE moves it to another host are heard.
TEST_P(Intrusions, OnlyTheFarEndIsHeardAndObeyed) {
    const Intrusion& c = GetParam();
    H264Only video;
    media.set_video(&video);
    const std::string spk = dir.file("speaker.wav");
    setenv("ORVIK_AUDIO_SPK", ("wav:" + spk).c_str(), 1);
    setenv("ORVIK_AUDIO_MIC", "tone:400:-10", 1);
    NoticeSink ui("/ui");
    ASSERT_TRUE(ui.bound());
    const bool fresh = c.intruder == Intrusion::kSprayer || c.intruder == Intrusion::kLateStranger;
    MediaHost named("127.0.0.1", 7820), nat("127.0.0.3", 40000), moved("127.0.0.6", 7820);
    MediaHost stranger(fresh ? "127.0.0.2" : "127.0.0.1", fresh ? 5004 : 7840);
    ASSERT_TRUE(named.ok() && nat.ok() && moved.ok() && stranger.ok());
    MediaHost* far = c.nat ? &nat : &named;
    const std::string video_section = "m=video 7821 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n";
    const std::string offer = audio_offer(7820, "0 101") + video_section;

    MediaHost::Sends bad;
    bad.tone_hz = c.intruder == Intrusion::kVideo ? 0 : 1000;
    bad.video = c.intruder == Intrusion::kSprayer || c.intruder == Intrusion::kVideo;
    bad.video_every_ms = c.intruder == Intrusion::kVideo ? 1000 : 40;
    bad.rtcp = c.intruder == Intrusion::kSprayer;
    bad.digit_every_ms = c.intruder == Intrusion::kVideo ? 0 : fresh ? 1000 : 500;
    bad.rate = c.intruder == Intrusion::kSprayer ? 4 : 1;
    // A forger that comes once the far end talks tries a new stream for each "#"; one that
    // comes first keeps its digits in the stream it holds.
    bad.burst =
        (c.intruder == Intrusion::kOtherPort || c.intruder == Intrusion::kSdpPort) && (c.lead_ms || c.intruder_ms >= 0) ? 60 : 0;
    bad.raw_port = c.intruder == Intrusion::kSdpPort ? 7820 : 0;
    MediaHost::Sends good;
    good.tone_hz = 600;
    good.video = c.nat;  // a far end without camera otherwise
    good.rtcp = true;
    good.digit_every_ms = 400;
    good.digits = 0;
    good.event = 10;  // "*"
    const bool intruder = c.intruder != Intrusion::kNobody;

    links.camera_on = true;
    const int ring_ms = c.ring_ms >= 0 ? c.ring_ms : c.call == Intrusion::kRings ? 3000 : 500;
    const bool intruder_rings = intruder && !c.lead_ms && c.intruder_ms < 0;
    int digits = 0;
    for (int call = 0; call < c.calls; ++call) {
        if (intruder && c.lead_ms && call == 0) {
            stranger.start(bad);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.lead_ms));
        }
        orvik::sip::SdpPtr remote = OrvikMedia::parse_body(offer.c_str());
        ASSERT_NE(remote, nullptr);
        if (c.call == Intrusion::kAnswered) {
            answer(offer);
        } else {
            media.reset(0);
            if (c.call == Intrusion::kRings) {
                media.parse_sdp(remote.get());
                media.sdp();  // in the 180
            } else {
                media.sdp();  // in the INVITE
            }
            media.prepare();
            media.prepare_audio();
            const auto invited = std::chrono::steady_clock::now();
            if (c.far_start_ms < 0) {
                std::this_thread::sleep_for(1000ms);
                far->start(good);
                far->send_digits(2);
                digits += 2;
                // The far end's own digits while nobody answered open nothing.
                ASSERT_TRUE(wait_until([&] { return far->digits_sent() >= digits; }, 10000ms));
            }
            // Who starts while it rings, in the order they start.
            std::vector<std::pair<int, MediaHost*>> starts;
            if (c.far_lead_ms) starts.push_back({ring_ms - c.far_lead_ms, far});
            if (intruder_rings && call == 0) starts.push_back({ring_ms + c.intruder_ms, &stranger});
            media_test::start_in_order(invited, starts,
                                       [&](MediaHost* host) { host->start(host == &stranger ? bad : good); });
            std::this_thread::sleep_until(invited + std::chrono::milliseconds(ring_ms));
            if (c.call == Intrusion::kRings) {
                media.sdp();  // in the 200
            } else {
                media.parse_sdp(remote.get());
            }
            media.set_remote_changed();
            media.start_talk(0);
        }
        if (c.far_start_ms >= 0 && !c.far_lead_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.far_start_ms));
            far->start(good);
        }
        if (intruder && !c.lead_ms && !intruder_rings && call == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.intruder_ms));
            stranger.start(bad);
        }
        int audio_base = far->received(0), video_base = far->received(1);
        ASSERT_TRUE(wait_until(
            [&] { return far->received(0) >= audio_base + 25 && far->received(1) >= video_base + 25; }, 10000ms))
            << far->received(0) - audio_base << " audio and " << far->received(1) - video_base
            << " video packets at the far end";
        if (c.renewal != Intrusion::kNone) {
            // The far end's re-INVITE: the unit answers it from new sessions on its alternate ports.
            ASSERT_TRUE(
                media_test::take_reinvite(media, c.renewal == Intrusion::kRefresh ? offer : media_test::moved_offer()));
            // A refresh keeps the far end behind NAT the call took: no quiet second to wait for.
            if (c.renewal == Intrusion::kRefresh) {
                EXPECT_EQ(media.m_audio_session.latched_host().empty(), !c.nat) << "what the refresh kept";
            }
            far = media_test::resume_after_reinvite(media, far, c.renewal == Intrusion::kNewHost ? &moved : nullptr, good);
            audio_base = far->received(0);
            video_base = far->received(1);
            ASSERT_TRUE(wait_until(
                [&] { return far->received(0) >= audio_base + 25 && far->received(1) >= video_base + 25; },
                10000ms))
                << "after the re-INVITE: " << far->received(0) - audio_base << " audio and "
                << far->received(1) - video_base << " video packets at the far end";
        }
        if (c.restart) {
            // A while of the first stream, then the restart.
            ASSERT_TRUE(wait_until([&] { return far->received(0) >= audio_base + 75; }, 10000ms));
            far->restart(800);
            const int audio = far->received(0);
            // Two and a half seconds of the restarted stream.
            ASSERT_TRUE(wait_until([&] { return far->received(0) >= audio + 125; }, 10000ms));
        }
        if (c.intruder_stops) {
            // Half a second after the forger's stream ends, the far end's takes its place.
            const int changes = media.m_audio_session.stream_changes();
            stranger.stop();
            ASSERT_TRUE(wait_until([&] { return media.m_audio_session.stream_changes() > changes; }, 10000ms));
        }
        far->send_digits(2);
        digits += 2;
        ASSERT_TRUE(wait_until([&] { return far->digits_sent() >= digits; }, 10000ms));
        // Two more seconds of the call with everyone sending.
        const int audio_before = far->received(0), video_before = far->received(1);
        EXPECT_TRUE(wait_until(
            [&] { return far->received(0) >= audio_before + 100 && far->received(1) >= video_before + 50; },
            10000ms))
            << "the far end keeps the call's audio and video";
        far->stop();
        media.stop_talk();
        ASSERT_TRUE(wait_until([] { return g_orvik_audio.m_run_type == OrvikAudio::kRunIdle; }, 2000ms));
    }
    stranger.stop();

    EXPECT_EQ(stranger.received_all(), 0) << "the unit sent the stranger " << stranger.received(0) << " audio, "
                                          << stranger.received(1) << " video, "
                                          << stranger.received(2) + stranger.received(3) << " RTCP";
    int far_unlocks = 0, stranger_unlocks = 0;
    for (const std::string& n : ui.take(300)) {
        if (n.rfind("POST /ui/r290/unlock ", 0) != 0) continue;
        far_unlocks += n.find("<index>2</index>") != std::string::npos;
        stranger_unlocks += n.find("<index>0</index>") != std::string::npos;
    }
    EXPECT_EQ(stranger_unlocks, 0) << "the stranger's \"#\" opens nothing";
    // While a host that writes the far end's address sends its own stream, nobody can tell
    // whose digits come: the far end's too open nothing until that stream has stopped.
    const bool forger_talks =
        (c.intruder == Intrusion::kOtherPort || c.intruder == Intrusion::kSdpPort) && !c.intruder_stops;
    EXPECT_EQ(far_unlocks, forger_talks ? 0 : 2 * c.calls)
        << "each \"*\" of the far end in an answered call opens the door";
    auto pcm = audio_signal::read_wav(spk);
    ASSERT_GE(pcm.size(), 8000u);
    // A forger whose stream came first holds the call until it stops: nobody can tell it from
    // the far end then, only its digits are held back.
    if (!c.intruder_stops) {
        EXPECT_EQ(loud_seconds(pcm, 1000), 0.0) << "the stranger's tone on the speaker";
    }
    EXPECT_GE(loud_seconds(pcm, 600), 1.0) << "the far end's tone on the speaker";
    // Four and a half seconds of the restarted stream went out.
    if (c.restart) {
        EXPECT_GE(loud_seconds(pcm, 800), 3.0) << "the restarted stream is heard within a second";
    }
    links.camera_on = false;
    media.set_video(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Intrusions,
    ::testing::Values(
        Intrusion{"spray_through_the_ringing", Intrusion::kRings, false, Intrusion::kSprayer, 1000, -1, 1, false},
        // Answered a second after the INVITE: a host first heard less than half a second before
        // the answer is judged like the far end, and would be taken, having proved itself first.
        Intrusion{"spray_from_before_a_placed_call_behind_nat", Intrusion::kPlaced, true, Intrusion::kSprayer, 2000,
                  1200, 1, false, 1000},
        Intrusion{"forged_from_another_port", Intrusion::kAnswered, false, Intrusion::kOtherPort, 0, 0, 1, false},
        Intrusion{"forged_from_the_sdp_port", Intrusion::kAnswered, false, Intrusion::kSdpPort, 0, 0, 1, false},
        Intrusion{"forged_video_where_the_far_end_sends_none", Intrusion::kAnswered, false, Intrusion::kVideo, 0, 0, 1,
                  false},
        Intrusion{"far_end_behind_nat_twice_in_a_row", Intrusion::kPlaced, true, Intrusion::kNobody, 0, 0, 2, false},
        Intrusion{"far_end_restarts_its_stream", Intrusion::kAnswered, false, Intrusion::kNobody, 0, 0, 1, true},
        Intrusion{"nat_far_end_starts_20ms_before_its_200", Intrusion::kPlaced, true, Intrusion::kNobody, 0, 0, 1,
                  false, 1000, 20},
        Intrusion{"nat_far_end_1ms_after_an_instant_answer", Intrusion::kPlaced, true, Intrusion::kNobody, 0, 1, 1,
                  false, 0},
        Intrusion{"fresh_stranger_after_the_answer_against_nat", Intrusion::kPlaced, true, Intrusion::kLateStranger, 0,
                  0, 1, false, 1000, 0, 500},
        Intrusion{"forger_at_the_sdp_port_before_a_placed_answer", Intrusion::kPlaced, false, Intrusion::kSdpPort, 0,
                  50, 1, false, 1000, 0, -100, Intrusion::kNone, true},
        Intrusion{"forger_at_the_sdp_port_before_a_received_answer", Intrusion::kRings, false, Intrusion::kSdpPort, 0,
                  50, 1, false, 1000, 0, -100, Intrusion::kNone, true},
        Intrusion{"refresh_with_a_nat_far_end", Intrusion::kPlaced, true, Intrusion::kNobody, 0, 0, 1, false, -1, 0,
                  2000, Intrusion::kRefresh},
        Intrusion{"reinvite_to_a_new_host", Intrusion::kAnswered, false, Intrusion::kNobody, 0, 0, 1, false, -1, 0,
                  2000, Intrusion::kNewHost}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
