// A panel unit's call video against peers nobody here wrote: SIPp answers the call with one
// video payload, ffmpeg receives the unit's RTP from an SDP file, and ffmpeg and ffprobe say
// what the stream holds; what a configuration reload does to the video of a running call; and
// a call that a host outside it floods with RTCP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

#include "media/rtp/Media.h"
#include "platform/CameraSystem.h"
#include "tests/harness/Unit.h"
#include "tests/harness/UnitPeerLanTest.h"
#include "tests/harness/PortProbe.h"
#include "tests/media/AudioSignal.h"
#include "tests/media/RtpPeer.h"
#include "tests/media/RunCommand.h"
#include "tools/sandbox_unit.h"

using namespace std::chrono_literals;
using orvik::test::Process;
using orvik::test::TempDir;
using orvik::test::Unit;
using orvik::test::UnitConfig;

namespace {

using orvik::test::has;
using orvik::test::run;
using orvik::test::udp_bound;

// Processes start slowly on a loaded machine; a wait ends as soon as its condition holds.
constexpr auto kStartup = 60000ms;

struct VideoCase {
    const char* name;
    const char* codec;  // rtpmap name
    const char* fmtp;   // the answer's format parameters
    int payload;
    int format;  // "/sys/video/format"
    int width, height;
    const char* ffmpeg_codec;
};

// The call's video datagrams as they reach the peer's side of the LAN, read beside ffmpeg by
// a packet socket: the largest RTP payload, and the RTP times of the pictures in the order
// they came. A datagram the network fragmented counts by its first fragment, which carries the
// UDP and RTP headers.
class VideoSniffer {
public:
    // The time of a picture's slices, and of its parameter sets when they came ahead of it
    // (the unit sends them 10 ms earlier; a receiver may date the picture by either).
    struct Picture {
        uint32_t ts, params_ts;
    };

    VideoSniffer(const std::string& peer_ns, int port, bool h265)
        : thread_([=] { run(peer_ns, port, h265); }) {}
    ~VideoSniffer() {
        quit_ = true;
        thread_.join();
    }
    bool ready() const { return ready_ == 1; }
    size_t largest_payload() {
        std::lock_guard<std::mutex> hold(lock_);
        return largest_;
    }
    std::vector<Picture> pictures() {
        std::lock_guard<std::mutex> hold(lock_);
        return pictures_;
    }

private:
    static bool parameter_set(const uint8_t* p, size_t n, bool h265) {
        if (n < 1) return false;
        int t = h265 ? (p[0] >> 1) & 0x3F : p[0] & 0x1F;
        return h265 ? t >= 32 && t <= 34 : t == 7 || t == 8;
    }
    // A packet of a picture's coded slices, whole or a fragment of one.
    static bool carries_picture(const uint8_t* p, size_t n, bool h265) {
        if (h265) {
            if (n < 3) return false;
            int t = (p[0] >> 1) & 0x3F;
            return t < 32 || (t == 49 && (p[2] & 0x3F) < 32);
        }
        if (n < 2) return false;
        int t = p[0] & 0x1F;
        return (t >= 1 && t <= 5) || (t == 28 && (p[1] & 0x1F) >= 1 && (p[1] & 0x1F) <= 5);
    }

    void run(const std::string& peer_ns, int port, bool h265) {
        int fd = orvik::test::enter_named_network(peer_ns) ? socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP)) : -1;
        if (fd < 0) {
            quit_ = true;
            return;
        }
        int bytes = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
        ready_ = 1;
        uint8_t buf[65536];
        while (!quit_) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            sockaddr_ll from{};
            socklen_t from_len = sizeof from;
            ssize_t n;
            while ((n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len)) >
                   0) {
                from_len = sizeof from;
                if (from.sll_pkttype == PACKET_OUTGOING || n < 20 || (buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP)
                    continue;
                size_t ip = size_t(buf[0] & 0x0F) * 4;
                if (((buf[6] << 8 | buf[7]) & 0x1FFF) != 0 || size_t(n) < ip + 8 + 12) continue;
                const uint8_t* udp = buf + ip;
                if ((udp[2] << 8 | udp[3]) != port) continue;
                size_t rtp_len = size_t(udp[4] << 8 | udp[5]) - 8;
                const uint8_t* rtp = udp + 8;
                size_t at = 12 + 4 * size_t(rtp[0] & 0x0F);
                if ((rtp[0] & 0x10) && size_t(n) >= ip + 8 + at + 4)
                    at += 4 + 4 * size_t(rtp[at + 2] << 8 | rtp[at + 3]);
                if (rtp_len <= at || size_t(n) <= ip + 8 + at) continue;
                uint32_t ts = uint32_t(rtp[4]) << 24 | uint32_t(rtp[5]) << 16 | uint32_t(rtp[6]) << 8 | rtp[7];
                std::lock_guard<std::mutex> hold(lock_);
                largest_ = std::max(largest_, rtp_len - at);
                const uint8_t* payload = rtp + at;
                size_t got = size_t(n) - ip - 8 - at;
                if (parameter_set(payload, got, h265) && !params_) {
                    params_ = true;
                    params_ts_ = ts;
                } else if (carries_picture(payload, got, h265) && (pictures_.empty() || pictures_.back().ts != ts)) {
                    pictures_.push_back(Picture{ts, params_ ? params_ts_ : ts});
                    params_ = false;
                }
            }
        }
        close(fd);
    }

    std::atomic<bool> quit_{false};
    std::atomic<int> ready_{0};
    std::mutex lock_;
    size_t largest_ = 0;
    std::vector<Picture> pictures_;
    bool params_ = false;
    uint32_t params_ts_ = 0;
    std::thread thread_;
};

// How many pictures the unit sent up to the last one captured, which is found among those sent
// by the times from each captured picture to it (ms): the best fit, within rounding. ffmpeg
// moves the first pictures' times up to zero, so pictures at the first one's time are not
// compared. 0 when the captured times fit no sent ones.
size_t sent_up_to_capture_end(const std::vector<VideoSniffer::Picture>& sent, const std::vector<double>& captured_s) {
    auto ms_between = [](uint32_t from, uint32_t to) { return long(int32_t(to - from)) / 90; };
    size_t best = 0;
    long best_error = -1;
    for (size_t last = 0; last < sent.size(); ++last) {
        for (uint32_t end : {sent[last].ts, sent[last].params_ts}) {
            long error = 0, worst = 0;
            for (double t : captured_s) {
                if (t <= captured_s.front()) continue;
                long d = lround((captured_s.back() - t) * 1000), nearest = -1;
                for (size_t k = 0; k <= last; ++k) {
                    for (uint32_t at : {sent[k].ts, sent[k].params_ts}) {
                        long e = std::labs(ms_between(at, end) - d);
                        if (nearest < 0 || e < nearest) nearest = e;
                    }
                }
                error += nearest;
                worst = std::max(worst, nearest);
            }
            if (worst <= 2 && (best_error < 0 || error < best_error)) {
                best = last + 1;
                best_error = error;
            }
        }
    }
    return best;
}

class PanelVideoCall : public orvik::test::UnitPeerLanTest<::testing::TestWithParam<VideoCase>> {
protected:
    PanelVideoCall() : UnitPeerLanTest("orvik-vid", "10.78.0") {}
};

// The unit's video reaches ffmpeg as the negotiated codec and packetization, at the
// configured size and 25 pictures a second, in datagrams that fit the path's packet, and
// decodes without a complaint from its first picture on, a key frame, none lost.
TEST_P(PanelVideoCall, RtpVideoDecodesWithFfmpeg) {
    const VideoCase c = GetParam();
    UnitConfig cfg;
    cfg.netns = lan_.unit_ns;
    cfg.model = "975";
    cfg.sys_xml = "<sys><video><format>" + std::to_string(c.format) + "</format></video></sys>";
    unit_ = std::make_unique<Unit>(cfg);
    ASSERT_TRUE(unit_->start(kStartup)) << unit_->output();
    ASSERT_TRUE(orvik::test::wait_until([&] { return unit_->sip_loop_runs(); }, kStartup));

    const int video_port = 7000;
    std::string sdp = dir_.file("peer.sdp");
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 10.78.0.3\r\ns=-\r\nc=IN IP4 10.78.0.3\r\nt=0 0\r\n"
                       << "m=video " << video_port << " RTP/AVP " << c.payload << "\r\n"
                       << "a=rtpmap:" << c.payload << " " << c.codec << "/90000\r\n";
    std::string capture = dir_.file("capture.mkv");
    // ffmpeg gives up after 10 s without a packet; the call's first picture can take longer
    // on a loaded machine.
    Process& ffmpeg = lan_.in_peer({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                               "file,udp,rtp", "-listen_timeout", "120", "-i", sdp, "-frames:v", "40", "-map", "0",
                               "-c", "copy", "-copyinkf", "-f", "matroska", capture},
                              dir_.file("ffmpeg.out"));
    ASSERT_TRUE(orvik::test::wait_until([&] { return udp_bound(ffmpeg.pid(), video_port); }, kStartup));
    VideoSniffer sniffer(lan_.peer_ns, video_port, std::string(c.codec) == "H265");
    ASSERT_TRUE(orvik::test::wait_until([&] { return sniffer.ready(); }, kStartup));
    Process& sipp =
        lan_.in_peer({"sipp", "-sf", orvik::test::source_path("tests/media/scenarios/uas_video.xml"), "-i", "10.78.0.3",
                 "-p", "5060", "-m", "1", "-timeout", "120s", "-timeout_error", "-nostdin", "-key", "video_port",
                 std::to_string(video_port), "-key", "video_pt", std::to_string(c.payload), "-key", "video_codec",
                 c.codec, "-key", "video_fmtp", c.fmtp, "-trace_err", "-error_file", dir_.file("sipp_errors.log")},
                dir_.file("sipp.out"));
    ASSERT_TRUE(orvik::test::wait_until([&] { return udp_bound(sipp.pid(), 5060); }, kStartup));

    ASSERT_EQ(200, unit_->send("/talk/sip/call", "<params><url>sip:2000@10.78.0.3</url></params>").code);
    ASSERT_EQ(1u, unit_->wait_for_ui("/ui/talk/play", kStartup).size()) << unit_->output();
    // 40 pictures, however long a loaded machine takes for them.
    EXPECT_EQ(0, ffmpeg.wait(90000ms)) << orvik::test::read_file(dir_.file("ffmpeg.out"));
    // Both encoders run in the daemon here (on the device they live outside it): its resident
    // size stays under the memory watchdog's limit for this build.
    std::string status = orvik::test::read_file("/proc/" + std::to_string(unit_->pid()) + "/status");
    long rss = 0, anon = 0;
    if (auto at = status.find("VmRSS:"); at != std::string::npos) rss = atol(status.c_str() + at + 6);
    if (auto at = status.find("RssAnon:"); at != std::string::npos) anon = atol(status.c_str() + at + 8);
    RecordProperty("rss_kb", int(rss));
    RecordProperty("rss_anon_kb", int(anon));
    printf("panel during a %s video call: VmRSS %ld kB, RssAnon %ld kB, limit %d kB\n", c.name, rss, anon,
           camsys_memory_limit_kb());
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, camsys_memory_limit_kb());
    ASSERT_EQ(200, unit_->send("/talk/stop").code);
    EXPECT_EQ(0, sipp.wait(10000ms)) << orvik::test::read_file(dir_.file("sipp_errors.log"));
    // The media engine keeps a stalled video path open with a blank filler (all-ones bytes,
    // NAL type 31) after 2 s without a picture, which a loaded machine can cause; ffmpeg names
    // it and drops it, and says so once more as a repeat when it comes again. Anything else
    // it says is a fault.
    std::string said = orvik::test::read_file(dir_.file("ffmpeg.out")), faults;
    std::istringstream said_lines(said);
    bool filler = false;
    for (std::string line; std::getline(said_lines, line);) {
        if (has(line, "Undefined type (31)")) {
            filler = true;
        } else if (!(filler && has(line, "Last message repeated"))) {
            filler = false;
            faults += line + "\n";
        }
    }
    EXPECT_EQ("", faults);

    std::string info = run("ffprobe -v error -count_frames -show_entries "
                           "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of default=nw=1 " + capture);
    EXPECT_TRUE(has(info, std::string("codec_name=") + c.ffmpeg_codec)) << info;
    EXPECT_TRUE(has(info, "width=" + std::to_string(c.width))) << info;
    EXPECT_TRUE(has(info, "height=" + std::to_string(c.height))) << info;
    // Picture times: 25 a second.
    std::string times = run("ffprobe -v error -show_entries packet=pts_time,flags -of csv=p=0 " + capture);
    std::vector<std::pair<double, bool>> packets;  // time, key
    std::istringstream lines(times);
    for (std::string line; std::getline(lines, line);) {
        double t = 0;
        char flags[8] = {};
        if (sscanf(line.c_str(), "%lf,%7s", &t, flags) == 2) packets.emplace_back(t, flags[0] == 'K');
    }
    // A loaded machine may skip sensor pictures (the stand-in encodes both streams on the
    // CPU); the stream itself declares the sensor's 25 pictures a second.
    ASSERT_GE(packets.size(), 30u) << times;
    EXPECT_TRUE(has(info, "r_frame_rate=25/1")) << info;
    size_t first_key = 0;
    while (first_key < packets.size() && !packets[first_key].second) ++first_key;
    ASSERT_LT(first_key, packets.size());
    // A receiver that joins at the call's start begins at a key frame.
    EXPECT_EQ(first_key, 0u) << times;
    // Every picture decodes, the first one a key frame.
    std::string frames = run("ffprobe -v error -show_entries frame=key_frame -of csv=p=0 " + capture);
    EXPECT_EQ(frames.rfind("1\n", 0), 0u) << "first key frame: packet " << first_key << "\n" << frames;
    EXPECT_EQ(frames.find_first_not_of("01\n"), std::string::npos) << frames;
    const size_t decoded = size_t(std::count(frames.begin(), frames.end(), '\n'));
    EXPECT_EQ(decoded, packets.size());
    // Nothing the unit sent up to the last picture was lost to ffmpeg, and every datagram fits the
    // path's packet: the payload limit the fragments keep to, in single NAL unit mode too.
    std::vector<double> captured;
    for (const auto& p : packets) captured.push_back(p.first);
    const std::vector<VideoSniffer::Picture> pictures = sniffer.pictures();
    const size_t sent = sent_up_to_capture_end(pictures, captured);
    const size_t largest = sniffer.largest_payload();
    RecordProperty("largest_video_payload", int(largest));
    RecordProperty("pictures_decoded", int(decoded));
    RecordProperty("pictures_sent", int(sent));
    printf("%s: largest video payload %zu bytes, %zu pictures decoded of %zu sent\n", c.name, largest, decoded, sent);
    std::string sent_ms;  // after the first one sent
    for (const VideoSniffer::Picture& p : pictures)
        sent_ms += std::to_string(int32_t(p.ts - pictures[0].ts) / 90) + " ";
    EXPECT_EQ(sent, packets.size()) << times << "\nsent, ms: " << sent_ms;
    EXPECT_GT(largest, 0u);
    EXPECT_LE(largest, size_t(Media::kPayloadMax));
}

INSTANTIATE_TEST_SUITE_P(Codecs, PanelVideoCall,
                         ::testing::Values(VideoCase{"h264_720p", "H264",
                                                     "packetization-mode=1;profile-level-id=42e01f", 102, 2, 1280,
                                                     720, "h264"},
                                           VideoCase{"h265_vga", "H265", "profile-id=1", 98, 1, 640, 480, "hevc"},
                                           // Single NAL unit packets only: pictures go in slices of
                                           // a packet each.
                                           VideoCase{"h264_single_nal_vga", "H264", "packetization-mode=0", 96, 1, 640,
                                                     480, "h264"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Early video of a ringing call goes to every address its 183 answers name, each packet
// once to each, however often an address is named.
TEST_F(PanelVideoCall, EarlyVideoReachesEvery183AddressOnce) {
    UnitConfig cfg;
    cfg.netns = lan_.unit_ns;
    cfg.model = "975";
    cfg.sys_xml = "<sys><video><format>1</format></video></sys>";
    unit_ = std::make_unique<Unit>(cfg);
    ASSERT_TRUE(unit_->start(kStartup)) << unit_->output();
    ASSERT_TRUE(orvik::test::wait_until([&] { return unit_->sip_loop_runs(); }, kStartup));

    const int ports[2] = {7100, 7200};
    std::atomic<bool> quit{false};
    std::atomic<int> bound{0};
    std::map<int, std::vector<uint16_t>> seqs;
    std::mutex lock;
    std::thread receiver([&] {
        if (!orvik::test::enter_named_network(lan_.peer_ns)) return;
        int fds[2];
        for (int i = 0; i < 2; ++i) {
            fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(ports[i]));
            bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
            timeval tv{0, 50000};
            setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        bound = 1;
        uint8_t buf[2048];
        while (!quit) {
            for (int i = 0; i < 2; ++i) {
                ssize_t n;
                while ((n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT)) >= 12) {
                    std::lock_guard<std::mutex> hold(lock);
                    if ((buf[1] & 0x7F) == 102) seqs[ports[i]].push_back(uint16_t(buf[2] << 8 | buf[3]));
                }
            }
            usleep(2000);
        }
        close(fds[0]);
        close(fds[1]);
    });
    ASSERT_TRUE(orvik::test::wait_until([&] { return bound == 1; }, kStartup));
    Process& sipp = lan_.in_peer({"sipp", "-sf", orvik::test::source_path("tests/media/scenarios/uas_early_video.xml"),
                             "-i", "10.78.0.3", "-p", "5060", "-m", "1", "-timeout", "30s", "-timeout_error",
                             "-nostdin", "-key", "port_a", std::to_string(ports[0]), "-key", "port_b",
                             std::to_string(ports[1]), "-trace_err", "-error_file", dir_.file("sipp_errors.log")},
                            dir_.file("sipp.out"));
    ASSERT_TRUE(orvik::test::wait_until([&] { return udp_bound(sipp.pid(), 5060); }, kStartup));
    ASSERT_EQ(200, unit_->send("/talk/sip/call", "<params><url>sip:2000@10.78.0.3</url></params>").code);
    EXPECT_EQ(0, sipp.wait(20000ms)) << orvik::test::read_file(dir_.file("sipp_errors.log"));
    quit = true;
    receiver.join();
    std::lock_guard<std::mutex> hold(lock);
    const auto& a = seqs[ports[0]];
    const auto& b = seqs[ports[1]];
    ASSERT_GE(a.size(), 20u) << unit_->output();
    ASSERT_GE(b.size(), 20u);
    for (const auto* v : {&a, &b}) {
        std::set<uint16_t> unique(v->begin(), v->end());
        EXPECT_EQ(unique.size(), v->size()) << "a packet came twice";
    }
    // From the moment both were named, both got the same packets.
    std::set<uint16_t> in_b(b.begin(), b.end());
    size_t from = 0;
    while (from < a.size() && !in_b.count(a[from])) ++from;
    std::vector<uint16_t> a_tail(a.begin() + long(from), a.end());
    std::vector<uint16_t> b_head(b.begin(), b.begin() + long(std::min(b.size(), a_tail.size())));
    a_tail.resize(b_head.size());
    EXPECT_EQ(a_tail, b_head);
}

// What reaches the far end of the call and a client of the local stream: the call's video
// packets (camera pictures apart from the blank filler the call sends after 2 s without any)
// on the peer's side of the LAN, and the stream's bytes over TCP inside the unit.
class VideoWatch {
public:
    struct Counts {
        size_t camera = 0, fillers = 0, stream_bytes = 0;
    };

    VideoWatch(const std::string& peer_ns, int video_port, const std::string& unit_ns)
        : thread_([=] { run(peer_ns, video_port, unit_ns); }) {}
    ~VideoWatch() {
        quit_ = true;
        thread_.join();
    }
    bool ready() const { return ready_ == 1; }
    Counts now() {
        std::lock_guard<std::mutex> hold(lock_);
        return counts_;
    }
    // The counts as each filler arrived.
    std::vector<Counts> at_fillers() {
        std::lock_guard<std::mutex> hold(lock_);
        return at_fillers_;
    }

private:
    void run(const std::string& peer_ns, int video_port, const std::string& unit_ns) {
        // The stream's socket belongs to the unit's namespace, the video socket to the peer's.
        int stream = -1, video = -1;
        if (orvik::test::enter_named_network(unit_ns)) stream = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(13032);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (stream >= 0 && connect(stream, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            orvik::test::enter_named_network(peer_ns))
            video = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(video_port));
        if (video >= 0 && bind(video, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ready_ = 1;
        if (!ready_) quit_ = true;
        uint8_t buf[65536];
        while (!quit_) {
            pollfd fds[2] = {{video, POLLIN, 0}, {stream, POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0) continue;
            ssize_t n;
            while ((n = recv(video, buf, sizeof buf, MSG_DONTWAIT)) >= 12) {
                size_t at = 12 + 4 * size_t(buf[0] & 0x0F);
                if ((buf[0] & 0x10) && size_t(n) >= at + 4) at += 4 + 4 * size_t(buf[at + 2] << 8 | buf[at + 3]);
                if (size_t(n) <= at) continue;
                std::lock_guard<std::mutex> hold(lock_);
                if (buf[at] == 0xFF) {
                    ++counts_.fillers;
                    at_fillers_.push_back(counts_);
                } else {
                    ++counts_.camera;
                }
            }
            while (stream >= 0 && (n = recv(stream, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                std::lock_guard<std::mutex> hold(lock_);
                counts_.stream_bytes += size_t(n);
            }
            if (stream >= 0 && n == 0) {  // the unit dropped the client: nothing more comes
                close(stream);
                stream = -1;
            }
        }
        if (video >= 0) close(video);
        if (stream >= 0) close(stream);
    }

    std::atomic<bool> quit_{false};
    std::atomic<int> ready_{0};
    std::mutex lock_;
    Counts counts_;
    std::vector<Counts> at_fillers_;
    std::thread thread_;
};

struct FormatReload {
    const char* name;
    int format;  // "/sys/video/format" after the reload; 2 before
    bool changed;
};

class VideoFormatReload : public orvik::test::UnitPeerLanTest<::testing::TestWithParam<FormatReload>> {
protected:
    VideoFormatReload() : UnitPeerLanTest("orvik-fmt", "10.82.0") {}
};

// "/talk/setid" during a video call, with a client on the local stream and the person detector
// running. A new picture format stops the call's video and the local stream (the next demand
// opens the encoders at the new size) and restarts the detector; the same format leaves all
// three as they were.
TEST_P(VideoFormatReload, NewFormatStopsTheVideoAndRestartsTheDetector) {
    const FormatReload c = GetParam();
    const std::string sys = "<sys><motion><enable>1</enable></motion><video><format>%d</format></video></sys>";
    auto config = [&](int format) {
        std::string text = sys;
        text.replace(text.find("%d"), 2, std::to_string(format));
        return text;
    };
    auto detector_runs = [&] {
        std::string out = unit_->output();
        size_t n = 0;
        for (size_t at = out.find("OrvikMove::process start"); at != std::string::npos;
             at = out.find("OrvikMove::process start", at + 1))
            ++n;
        return n;
    };
    UnitConfig cfg;
    cfg.netns = lan_.unit_ns;
    cfg.model = "975";
    cfg.sys_xml = config(2);
    unit_ = std::make_unique<Unit>(cfg);
    ASSERT_TRUE(unit_->start()) << unit_->output();
    ASSERT_TRUE(orvik::test::wait_until([&] { return unit_->sip_loop_runs(); }, 10000ms));
    ASSERT_TRUE(orvik::test::wait_until([&] { return detector_runs() == 1; }, 10000ms)) << unit_->output();

    const int video_port = 7000;
    Process& sipp = lan_.in_peer({"sipp", "-sf", orvik::test::source_path("tests/media/scenarios/uas_video.xml"), "-i",
                                  "10.82.0.3", "-p", "5060", "-m", "1", "-timeout", "120s", "-timeout_error",
                                  "-nostdin", "-key", "video_port", std::to_string(video_port), "-key", "video_pt",
                                  "102", "-key", "video_codec", "H264", "-key", "video_fmtp",
                                  "packetization-mode=1", "-trace_err", "-error_file",
                                  dir_.file("sipp_errors.log")},
                                 dir_.file("sipp.out"));
    ASSERT_TRUE(orvik::test::wait_until([&] { return udp_bound(sipp.pid(), 5060); }, 5000ms));
    ASSERT_EQ(200, unit_->send("/talk/sip/call", "<params><url>sip:2000@10.82.0.3</url></params>").code);
    ASSERT_EQ(1u, unit_->wait_for_ui("/ui/talk/play", 5000ms).size()) << unit_->output();
    VideoWatch watch(lan_.peer_ns, video_port, lan_.unit_ns);
    ASSERT_TRUE(orvik::test::wait_until([&] { return watch.ready(); }, 5000ms));
    ASSERT_TRUE(orvik::test::wait_until(
        [&] {
            VideoWatch::Counts n = watch.now();
            return n.camera >= 25 && n.stream_bytes > 0;
        },
        30000ms))
        << unit_->output();

    ASSERT_TRUE(orvik::test::write_file(unit_->orvik("cfg/sys.xml"),
                                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + config(c.format) + "\n"));
    ASSERT_EQ(200, unit_->send("/talk/setid").code);
    ASSERT_EQ(200, unit_->send("/talk/version").code);  // handled one at a time: the reload is done
    const VideoWatch::Counts reloaded = watch.now();
    if (c.changed) {
        // Fillers come 2 s apart only while no picture goes out: between two of them neither
        // the call nor the stream got anything. (The first one after the reload may still end
        // a stall from before it.)
        const size_t first = reloaded.fillers + 1;
        ASSERT_TRUE(orvik::test::wait_until([&] { return watch.at_fillers().size() >= first + 2; }, 20000ms))
            << unit_->output();
        std::vector<VideoWatch::Counts> f = watch.at_fillers();
        EXPECT_EQ(f[first].camera, f[first + 1].camera);
        EXPECT_EQ(f[first].stream_bytes, f[first + 1].stream_bytes);
        EXPECT_TRUE(orvik::test::wait_until([&] { return detector_runs() == 2; }, 10000ms)) << unit_->output();
    } else {
        EXPECT_TRUE(orvik::test::wait_until(
            [&] {
                VideoWatch::Counts n = watch.now();
                return n.camera >= reloaded.camera + 50 && n.stream_bytes > reloaded.stream_bytes + 10000;
            },
            30000ms))
            << unit_->output();
        // A restart would have begun a new run within these seconds.
        EXPECT_FALSE(orvik::test::wait_until([&] { return detector_runs() > 1; }, 3000ms)) << unit_->output();
    }
    EXPECT_TRUE(unit_->running());
    ASSERT_EQ(200, unit_->send("/talk/stop").code);
    EXPECT_EQ(0, sipp.wait(10000ms)) << orvik::test::read_file(dir_.file("sipp_errors.log"));
}

INSTANTIATE_TEST_SUITE_P(Formats, VideoFormatReload,
                         ::testing::Values(FormatReload{"changed", 1, true}, FormatReload{"unchanged", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

long status_kb(pid_t pid, const char* field) {
    std::string status = orvik::test::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(field);
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
}

// The far end's media of a call that SIPp signals, in the peer's namespace: takes the unit's
// audio, counting the packets, and answers each with a 20 ms PCMU frame of a 600 Hz tone to
// where it came from; takes the unit's video too, so that it meets no closed port.
class AudioPeer {
public:
    AudioPeer(const std::string& netns, int audio_port, int video_port)
        : thread_([=] { run(netns, audio_port, video_port); }) {}
    ~AudioPeer() {
        quit_ = true;
        thread_.join();
    }
    // 1 once bound, -1 when it could not be.
    int state() const { return state_; }
    int received() const { return received_; }

private:
    static int bound_socket(int port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        if (fd >= 0) close(fd);
        return -1;
    }
    void run(const std::string& netns, int audio_port, int video_port) {
        int audio = -1, video = -1;
        if (orvik::test::enter_named_network(netns)) {
            audio = bound_socket(audio_port);
            video = bound_socket(video_port);
        }
        state_ = audio >= 0 && video >= 0 ? 1 : -1;
        // One second of tone: 50 whole frames.
        const std::vector<uint8_t> tone = audio_signal::ulaw_encode(audio_signal::tone(600, -10, 8000));
        uint16_t seq = 0;
        uint8_t buf[2048];
        while (state_ == 1 && !quit_) {
            pollfd fds[2] = {{audio, POLLIN, 0}, {video, POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            while (recvfrom(audio, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len) >= 12) {
                ++received_;
                size_t at = size_t(seq % 50) * 160;
                std::vector<uint8_t> frame(tone.begin() + long(at), tone.begin() + long(at + 160));
                std::vector<uint8_t> p = media_test::make_rtp(0, seq, uint32_t(seq) * 160, 0x600, frame);
                ++seq;
                sendto(audio, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                len = sizeof from;
            }
            while (recv(video, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
        }
        if (audio >= 0) close(audio);
        if (video >= 0) close(video);
    }

    std::atomic<bool> quit_{false};
    std::atomic<int> state_{0};
    std::atomic<int> received_{0};
    std::thread thread_;
};

// RTCP of every kind from `from` in the peer's namespace: `rate` packets a second for
// `seconds`, from each of `from_ports` to the port of `ports` beside it, in turn.
class RtcpFlood {
public:
    RtcpFlood(const std::string& netns, const std::string& from, std::vector<int> from_ports, const std::string& to,
              std::vector<int> ports, int rate, int seconds)
        : thread_([=] { run(netns, from, from_ports, to, ports, rate, seconds); }) {}
    ~RtcpFlood() {
        quit_ = true;
        thread_.join();
    }
    bool done() const { return done_; }
    int sent() const { return sent_; }

private:
    void run(const std::string& netns, const std::string& from, const std::vector<int>& from_ports,
             const std::string& to, const std::vector<int>& ports, int rate, int seconds) {
        std::vector<int> fds;
        bool bound = orvik::test::enter_named_network(netns);
        for (int port : from_ports) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(uint16_t(port));
            inet_pton(AF_INET, from.c_str(), &local.sin_addr);
            bound = bound && fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
            if (fd >= 0) fds.push_back(fd);
        }
        if (bound) {
            const std::vector<media_test::RtcpSample> kinds = media_test::rtcp_samples(0x5eed, 0);
            sockaddr_in dest{};
            dest.sin_family = AF_INET;
            inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
            const auto start = std::chrono::steady_clock::now();
            const long total = long(rate) * seconds;
            for (long i = 0; i < total && !quit_; ++i) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / rate));
                const std::vector<uint8_t>& p = kinds[size_t(i) % kinds.size()].bytes;
                const size_t which = size_t(i) % ports.size();
                dest.sin_port = htons(uint16_t(ports[which]));
                if (sendto(fds[which], p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest) > 0)
                    ++sent_;
            }
        }
        for (int fd : fds) close(fd);
        done_ = true;
    }

    std::atomic<bool> quit_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

class RtcpFloodCall : public orvik::test::UnitPeerLanTest<> {
protected:
    RtcpFloodCall() : UnitPeerLanTest("orvik-rtcp", "10.84.0") {}

    // Samples played by the unit's speaker, and the level of hz over the last half second.
    size_t speaker_samples() const { return audio_signal::read_wav(unit_->var("speaker.wav")).size(); }
    double speaker_tone(double hz) const {
        std::vector<int16_t> s = audio_signal::read_wav(unit_->var("speaker.wav"));
        size_t n = std::min(s.size(), size_t(4000));
        return audio_signal::tone_dbfs(s.data() + s.size() - n, n, hz);
    }

    // The unit calls a SIPp far end at 10.84.0.3 that answers with audio and H.264 video
    // ports and sends RTP from them; returns once the call is answered.
    void call_far_end(int audio_port, int video_port, Process** sipp) {
        Process& p = lan_.in_peer(
            {"sipp", "-sf", orvik::test::source_path("tests/media/scenarios/uas_audio_peer.xml"), "-i", "10.84.0.3",
             "-p", "5060", "-m", "1", "-timeout", "180s", "-timeout_error", "-nostdin", "-key", "audio_port",
             std::to_string(audio_port), "-key", "video_port", std::to_string(video_port), "-key", "video_pt", "102",
             "-key", "video_codec", "H264", "-key", "video_fmtp", "packetization-mode=1", "-trace_err",
             "-error_file", dir_.file("sipp_errors.log")},
            dir_.file("sipp.out"));
        *sipp = &p;
        ASSERT_TRUE(orvik::test::wait_until([&] { return udp_bound(p.pid(), 5060); }, kStartup));
        ASSERT_EQ(200, unit_->send("/talk/sip/call", "<params><url>sip:2000@10.84.0.3</url></params>").code);
        ASSERT_EQ(1u, unit_->wait_for_ui("/ui/talk/play", kStartup).size()) << unit_->output();
    }
};

// A panel's video call while RTCP of every kind comes to the call's RTCP ports, 1000
// packets a second for 20 s, from the far end's own address and RTCP ports (a stranger's
// would be dropped before the library), and the far end sends RTP audio only (no video):
// both sessions read the flood, the daemon's anonymous memory stays where it was, the call
// stays up, and audio goes on both ways.
TEST_F(RtcpFloodCall, CallGoesOnAtFlatMemory) {
    constexpr int kRate = 1000, kSeconds = 20;
    constexpr long kGrowthKb = 8 * 1024;
    constexpr int kUnitAudio = 6000, kUnitVideo = 6200;  // the default RTP ports
    constexpr int kPeerAudio = 6100, kPeerVideo = 7000;
    UnitConfig cfg;
    cfg.netns = lan_.unit_ns;
    cfg.model = "975";
    cfg.sys_xml = "<sys><video><format>1</format></video></sys>";
    // The address sanitizer's quarantine keeps freed memory resident for a while: off, so
    // that the resident size shows what the daemon holds.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") +
                               "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    cfg.env = {"ORVIK_AUDIO_MIC=tone:1000:-10", "ORVIK_AUDIO_SPK=wav:/var/speaker.wav", "ASAN_OPTIONS=" + asan_options};
    unit_ = std::make_unique<Unit>(cfg);
    ASSERT_TRUE(unit_->start(kStartup)) << unit_->output();
    ASSERT_TRUE(orvik::test::wait_until([&] { return unit_->sip_loop_runs(); }, kStartup));
    AudioPeer peer(lan_.peer_ns, kPeerAudio, kPeerVideo);
    ASSERT_TRUE(orvik::test::wait_until([&] { return peer.state() != 0; }, kStartup));
    ASSERT_EQ(1, peer.state());
    Process* far_end = nullptr;
    ASSERT_NO_FATAL_FAILURE(call_far_end(kPeerAudio, kPeerVideo, &far_end));
    Process& sipp = *far_end;
    // Audio both ways, and the resident size once it holds still: four readings a quarter
    // second apart within 256 kB (the encoders' buffers settle in the call's first seconds).
    ASSERT_TRUE(orvik::test::wait_until([&] { return peer.received() >= 50 && speaker_tone(600) > -30; }, kStartup))
        << peer.received() << " packets at the far end, " << speaker_tone(600) << " dBFS at the speaker";
    long before = -1;
    int steady = 0;
    ASSERT_TRUE(orvik::test::wait_until(
        [&] {
            long now = status_kb(unit_->pid(), "RssAnon:");
            steady = before >= 0 && std::labs(now - before) <= 256 ? steady + 1 : 0;
            before = now;
            if (steady < 3) std::this_thread::sleep_for(240ms);
            return steady >= 3;
        },
        kStartup));

    const int heard_before = peer.received();
    const size_t played_before = speaker_samples();
    long peak = before;
    {
        RtcpFlood flood(lan_.peer_ns, "10.84.0.3", {kPeerAudio + 1, kPeerVideo + 1}, "10.84.0.2",
                        {kUnitAudio + 1, kUnitVideo + 1}, kRate, kSeconds);
        ASSERT_TRUE(orvik::test::wait_until(
            [&] {
                peak = std::max(peak, status_kb(unit_->pid(), "RssAnon:"));
                return flood.done();
            },
            kStartup + std::chrono::seconds(kSeconds)));
        EXPECT_EQ(kRate * kSeconds, flood.sent());
    }
    const long after = status_kb(unit_->pid(), "RssAnon:");
    RecordProperty("rss_anon_before_kb", int(before));
    RecordProperty("rss_anon_after_kb", int(after));
    printf("RTCP flood of %d packets: RssAnon before %ld kB, peak %ld kB, right after %ld kB\n", kRate * kSeconds,
           before, peak, after);
    EXPECT_LE(after - before, kGrowthKb);
    EXPECT_LE(peak - before, kGrowthKb);

    // The call went on through the flood, audio both ways, and still does.
    ASSERT_TRUE(unit_->running()) << unit_->output();
    EXPECT_TRUE(unit_->wait_for_ui("/ui/talk/stop", 0ms).empty());
    EXPECT_GT(peer.received(), heard_before + 50) << "the far end heard the unit during the flood";
    EXPECT_GT(speaker_samples(), played_before + 8000) << "the unit played the far end during the flood";
    const int heard_after = peer.received();
    EXPECT_TRUE(orvik::test::wait_until(
        [&] { return peer.received() >= heard_after + 50 && speaker_tone(600) > -30; }, kStartup))
        << peer.received() - heard_after << " packets at the far end, " << speaker_tone(600)
        << " dBFS at the speaker";
    EXPECT_TRUE(has(unit_->send("/talk/active").body, "<data>1</data>"));
    ASSERT_EQ(200, unit_->send("/talk/stop").code);
    EXPECT_EQ(0, sipp.wait(10000ms)) << orvik::test::read_file(dir_.file("sipp_errors.log"));
    // Each session says at its end how much RTCP it read: the flood's half for it, at least.
    for (int port : {kUnitAudio, kUnitVideo}) {
        const std::string tag = "OrvikSession " + std::to_string(port) + ": read ";
        ASSERT_TRUE(orvik::test::wait_until([&] { return has(unit_->output(), tag); }, kStartup)) << unit_->output();
        const std::string out = unit_->output();
        EXPECT_GE(atoi(out.c_str() + out.find(tag) + tag.size()), kRate * kSeconds / 2)
            << out.substr(out.find(tag), 120);
    }
}

// A host on the LAN that takes part in no call: PCMU of a 1000 Hz tone with an RFC 4733 "#"
// every 300 ms, H.264 and RTCP, 200 packets a second in all, from `from` to the unit's audio
// and video ports and their RTCP ports; counts what the unit sends back.
class Stranger {
public:
    Stranger(const std::string& netns, const std::string& from, const std::string& to, int audio, int video)
        : thread_([=] { run(netns, from, to, audio, video); }) {}
    ~Stranger() {
        quit_ = true;
        thread_.join();
    }
    int state() const { return state_; }
    int received() const { return received_; }

private:
    void run(const std::string& netns, const std::string& from, const std::string& to, int audio, int video) {
        int fd = -1;
        if (orvik::test::enter_named_network(netns)) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(5004);
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        state_ = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 ? 1 : -1;
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
        auto send_to = [&](int port, const std::vector<uint8_t>& p) {
            dest.sin_port = htons(uint16_t(port));
            sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
        };
        const std::vector<uint8_t> tone = audio_signal::ulaw_encode(audio_signal::tone(1000, -10, 8000));
        const std::vector<uint8_t> report = media_test::rtcp_sender_report(200, 0x5eed, 0);
        uint16_t seq = 1;
        const auto start = std::chrono::steady_clock::now();
        uint8_t buf[2048];
        for (int tick = 0; state_ == 1 && !quit_; ++tick) {
            std::this_thread::sleep_until(start + tick * 20ms);
            size_t at = size_t(seq % 50) * 160;
            send_to(audio, media_test::make_rtp(0, seq, 160u * seq, 0x5eed,
                                                std::vector<uint8_t>(tone.begin() + long(at), tone.begin() + long(at + 160))));
            ++seq;
            if (tick % 15 == 0) {
                for (int i = 0; i < 5; ++i) {
                    uint16_t d = uint16_t(160 * (i + 1));
                    send_to(audio, media_test::make_rtp(101, seq, 160u * (seq - uint16_t(i)), 0x5eed,
                                                        {11, uint8_t(i >= 2 ? 0x8a : 10), uint8_t(d >> 8), uint8_t(d)},
                                                        i == 0));
                    ++seq;
                }
            }
            for (int i = 0; i < 2; ++i) send_to(video, media_test::make_rtp(102, uint16_t(tick * 2 + i), 3600u * tick, 0x5eee, {0x41, 0x9A, 0, 0}));
            send_to(audio + 1, report);
            send_to(video + 1, report);
            while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++received_;
        }
        if (fd >= 0) close(fd);
    }

    std::atomic<bool> quit_{false};
    std::atomic<int> state_{0};
    std::atomic<int> received_{0};
    std::thread thread_;
};

// A panel calls a SIPp phone while a host on the LAN that takes part in no call sprays RTP (a
// 1000 Hz tone, "#", H.264) and RTCP at the call's ports from before the call: the stranger
// gets nothing of the call, the far end gets its audio, the speaker plays the far end and
// not the stranger, and the stranger's "#" opens nothing.
TEST_F(RtcpFloodCall, StrangerGetsNothingOfTheCall) {
    constexpr int kUnitAudio = 6000, kUnitVideo = 6200;
    constexpr int kPeerAudio = 6100, kPeerVideo = 7000;
    UnitConfig cfg;
    cfg.netns = lan_.unit_ns;
    cfg.model = "975";
    cfg.sys_xml = "<sys><video><format>1</format></video></sys>";
    cfg.env = {"ORVIK_AUDIO_MIC=tone:400:-10", "ORVIK_AUDIO_SPK=wav:/var/speaker.wav"};
    unit_ = std::make_unique<Unit>(cfg);
    ASSERT_TRUE(unit_->start(kStartup)) << unit_->output();
    ASSERT_TRUE(orvik::test::wait_until([&] { return unit_->sip_loop_runs(); }, kStartup));
    ASSERT_EQ(0, orvik::sandbox::run_command({"ip", "-n", lan_.peer_ns, "addr", "add", "10.84.0.4/24", "dev", "eth0"}));
    Stranger stranger(lan_.peer_ns, "10.84.0.4", "10.84.0.2", kUnitAudio, kUnitVideo);
    ASSERT_TRUE(orvik::test::wait_until([&] { return stranger.state() != 0; }, kStartup));
    ASSERT_EQ(1, stranger.state());

    AudioPeer peer(lan_.peer_ns, kPeerAudio, kPeerVideo);
    ASSERT_TRUE(orvik::test::wait_until([&] { return peer.state() != 0; }, kStartup));
    ASSERT_EQ(1, peer.state());
    Process* far_end = nullptr;
    ASSERT_NO_FATAL_FAILURE(call_far_end(kPeerAudio, kPeerVideo, &far_end));
    Process& sipp = *far_end;
    // The far end hears the call and the speaker plays it, for three seconds past the one
    // after which a quiet far end's place could be taken.
    ASSERT_TRUE(orvik::test::wait_until([&] { return peer.received() >= 200 && speaker_tone(600) > -30; }, kStartup))
        << peer.received() << " packets at the far end, " << speaker_tone(600) << " dBFS at the speaker";
    ASSERT_EQ(200, unit_->send("/talk/stop").code);
    EXPECT_EQ(0, sipp.wait(10000ms)) << orvik::test::read_file(dir_.file("sipp_errors.log"));

    EXPECT_EQ(stranger.received(), 0);
    EXPECT_TRUE(unit_->wait_for_ui("/ui/r290/unlock", 0ms).empty());
    std::vector<int16_t> s = audio_signal::read_wav(unit_->var("speaker.wav"));
    EXPECT_LT(audio_signal::tone_dbfs(s.data(), s.size(), 1000), -45.0) << "the stranger's tone on the speaker";
    const std::string tag = "OrvikSession " + std::to_string(kUnitAudio) + ": read ";
    ASSERT_TRUE(orvik::test::wait_until([&] { return has(unit_->output(), tag); }, kStartup)) << unit_->output();
    printf("%s\n", unit_->output().substr(unit_->output().find(tag), 120).c_str());
}

}  // namespace
