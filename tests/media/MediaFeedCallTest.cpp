// The media feed into a panel's call whose far end (SIPp) takes H.264 in single NAL unit
// packets only: a local process feeds a libx264 stream through the feed's port while the call
// runs on it; what reaches the far end's side of the LAN is judged packet by packet and
// decoded by ffmpeg.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/AnnexB.h"
#include "tests/harness/PortProbe.h"
#include "tests/harness/UnitPeerLanTest.h"
#include "tests/media/RunCommand.h"

using namespace std::chrono_literals;
using orvik::test::Process;
using orvik::test::Unit;
using orvik::test::UnitConfig;

namespace {

using Bytes = std::vector<uint8_t>;
using orvik::test::has;
using orvik::test::run;
using orvik::test::udp_bound;

constexpr auto kStartup = 60000ms;
constexpr int kFeedPort = 18000;  // where the unit takes the feed's datagrams
constexpr int kPieceBytes = 1024;

// The stream's access units, each NAL unit behind a 4-byte start code, as a player that
// rebuilds RTP writes them; one slice per picture, which ends its access unit.
std::vector<Bytes> access_units(const std::string& annexb) {
    const auto* d = reinterpret_cast<const uint8_t*>(annexb.data());
    std::vector<Bytes> out(1);
    AnnexB::Unit u;
    for (int at = 0; AnnexB::next_unit(d, int(annexb.size()), &at, &u);) {
        out.back().insert(out.back().end(), std::begin(AnnexB::kStartCode), std::end(AnnexB::kStartCode));
        out.back().insert(out.back().end(), u.p, u.p + u.n);
        int type = AnnexB::h264_type(u.p[0]);
        if (type == AnnexB::kH264Idr || type == 1) out.emplace_back();
    }
    out.pop_back();
    return out;
}

// The feeding process: the access units in a loop, 25 a second, each in datagrams of a
// 20-byte header (host order: two unused words, piece length, piece index, piece count) and
// a piece of the unit, sent to the unit's feed port from inside its namespace.
class FeedSender {
public:
    FeedSender(const std::string& unit_ns, std::vector<Bytes> frames)
        : frames_(std::move(frames)), thread_([this, unit_ns] { run(unit_ns); }) {}
    ~FeedSender() {
        quit_ = true;
        thread_.join();
    }
    int state() const { return state_; }

private:
    void run(const std::string& unit_ns) {
        int fd = orvik::test::enter_named_network(unit_ns) ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
        state_ = fd >= 0 ? 1 : -1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kFeedPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto next = std::chrono::steady_clock::now();
        for (size_t f = 0; fd >= 0 && !quit_; ++f) {
            const Bytes& frame = frames_[f % frames_.size()];
            const uint32_t count = uint32_t((frame.size() + kPieceBytes - 1) / kPieceBytes);
            for (uint32_t i = 0; i < count; ++i) {
                const size_t at = size_t(i) * kPieceBytes;
                const uint32_t len = uint32_t(std::min(frame.size() - at, size_t(kPieceBytes)));
                const uint32_t head[5] = {0, 0, len, i, count};
                Bytes d(sizeof head);
                memcpy(d.data(), head, sizeof head);
                d.insert(d.end(), frame.begin() + long(at), frame.begin() + long(at + len));
                sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            next += 40ms;
            std::this_thread::sleep_until(next);
        }
        if (fd >= 0) close(fd);
    }

    const std::vector<Bytes> frames_;
    std::atomic<bool> quit_{false};
    std::atomic<int> state_{0};
    std::thread thread_;
};

// The call's video payloads as the far end's port takes them, in arrival order.
class VideoCapture {
public:
    struct Packet {
        uint16_t seq;
        Bytes payload;
    };

    VideoCapture(const std::string& peer_ns, int port) : thread_([=] { run(peer_ns, port); }) {}
    ~VideoCapture() {
        quit_ = true;
        thread_.join();
    }
    int state() const { return state_; }
    std::vector<Packet> packets() {
        std::lock_guard<std::mutex> hold(lock_);
        return packets_;
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(lock_);
        return packets_.size();
    }
    // Pictures (slices) from the first packet equal to `first` on.
    size_t pictures_from(const Bytes& first) {
        std::lock_guard<std::mutex> hold(lock_);
        size_t n = 0;
        bool seen = false;
        for (const Packet& p : packets_) {
            seen = seen || p.payload == first;
            int t = AnnexB::h264_type(p.payload[0]);
            n += seen && (t == 1 || t == AnnexB::kH264Idr);
        }
        return n;
    }

private:
    void run(const std::string& peer_ns, int port) {
        int fd = orvik::test::enter_named_network(peer_ns) ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
        int bytes = 8 << 20;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        state_ = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 1 : -1;
        std::vector<uint8_t> buf(65536);
        while (state_ == 1 && !quit_) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            ssize_t n;
            while ((n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) >= 12) {
                size_t at = 12 + 4 * size_t(buf[0] & 0x0F);
                if ((buf[0] & 0x10) && size_t(n) >= at + 4) at += 4 + 4 * size_t(buf[at + 2] << 8 | buf[at + 3]);
                if (size_t(n) <= at) continue;
                std::lock_guard<std::mutex> hold(lock_);
                packets_.push_back(Packet{uint16_t(buf[2] << 8 | buf[3]), Bytes(buf.begin() + long(at), buf.begin() + n)});
            }
        }
        if (fd >= 0) close(fd);
    }

    std::atomic<bool> quit_{false};
    std::atomic<int> state_{0};
    std::mutex lock_;
    std::vector<Packet> packets_;
    std::thread thread_;
};

// The MD5 of each picture ffmpeg decodes from an H.264 file, and what it said besides.
std::vector<std::string> decoded_pictures(const std::string& file, const std::string& md5_file, std::string* said) {
    *said = run("ffmpeg -nostdin -hide_banner -loglevel error -i " + file + " -f framemd5 -y " + md5_file);
    std::vector<std::string> out;
    std::ifstream in(md5_file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

class FeedVideoCall : public orvik::test::UnitPeerLanTest<> {
protected:
    FeedVideoCall() : UnitPeerLanTest("orvik-feed", "10.85.0") {}
};

// A far end in packetization mode 0 never gets a fragment or an aggregate of the feed (nor of
// the camera before it): every unit goes whole, the key pictures above the packet size too,
// which the unit says once for the call. ffmpeg decodes what arrived from the feed's first
// parameter sets on into the feed's own pictures, all of them in order.
TEST_F(FeedVideoCall, SingleNalUnitFarEndDecodesTheFeed) {
    // The feed's stream: 2 s of a test picture, a key picture every second, above the packet.
    const std::string h264 = dir_.file("feed.h264");
    run("ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 50 "
        "-c:v libx264 -profile:v baseline -g 25 -pix_fmt yuv420p -f h264 -y " + h264);
    const std::vector<Bytes> frames = access_units(orvik::test::read_file(h264));
    ASSERT_EQ(frames.size(), 50u);
    std::string said;
    const std::string feed_file = dir_.file("feed_4byte.h264");
    {
        std::ofstream out(feed_file, std::ios::binary);
        for (const Bytes& f : frames) out.write(reinterpret_cast<const char*>(f.data()), long(f.size()));
    }
    const std::vector<std::string> fed = decoded_pictures(feed_file, dir_.file("fed.md5"), &said);
    ASSERT_EQ(fed.size(), 50u) << said;
    // The feed's sequence parameter set, by which its pictures are told from the camera's.
    AnnexB::Unit first;
    int at = 0;
    ASSERT_TRUE(AnnexB::next_unit(frames[0].data(), int(frames[0].size()), &at, &first));
    ASSERT_EQ(AnnexB::h264_type(first.p[0]), AnnexB::kH264Sps);
    const Bytes feed_sps(first.p, first.p + first.n);

    UnitConfig cfg;
    cfg.netns = lan_.unit_ns;
    cfg.model = "975";
    cfg.sys_xml = "<sys><video><format>1</format></video><feed><max>1</max><url0>rtsp://127.0.0.1/feed</url0></feed>"
                  "</sys>";
    unit_ = std::make_unique<Unit>(cfg);
    ASSERT_TRUE(unit_->start(kStartup)) << unit_->output();
    ASSERT_TRUE(orvik::test::wait_until([&] { return unit_->sip_loop_runs(); }, kStartup));

    const int video_port = 7000;
    VideoCapture capture(lan_.peer_ns, video_port);
    ASSERT_TRUE(orvik::test::wait_until([&] { return capture.state() != 0; }, kStartup));
    ASSERT_EQ(capture.state(), 1);
    Process& sipp = lan_.in_peer({"sipp", "-sf", orvik::test::source_path("tests/media/scenarios/uas_video.xml"), "-i",
                                  "10.85.0.3", "-p", "5060", "-m", "1", "-timeout", "120s", "-timeout_error",
                                  "-nostdin", "-key", "video_port", std::to_string(video_port), "-key", "video_pt",
                                  "96", "-key", "video_codec", "H264", "-key", "video_fmtp", "packetization-mode=0",
                                  "-trace_err", "-error_file", dir_.file("sipp_errors.log")},
                                 dir_.file("sipp.out"));
    ASSERT_TRUE(orvik::test::wait_until([&] { return udp_bound(sipp.pid(), 5060); }, kStartup));
    ASSERT_EQ(200, unit_->send("/talk/sip/call", "<params><url>sip:2000@10.85.0.3</url></params>").code);
    ASSERT_EQ(1u, unit_->wait_for_ui("/ui/talk/play", kStartup).size()) << unit_->output();
    ASSERT_TRUE(orvik::test::wait_until([&] { return capture.size() >= 20; }, kStartup)) << "the camera's video first";
    {
        FeedSender sender(lan_.unit_ns, frames);
        ASSERT_TRUE(orvik::test::wait_until([&] { return sender.state() != 0; }, kStartup));
        ASSERT_EQ(sender.state(), 1);
        ASSERT_EQ(200, unit_->send("/talk/vi/switch", "<params><mode>1</mode></params>").code);
        // Two passes of the stream after its first key picture.
        ASSERT_TRUE(orvik::test::wait_until([&] { return capture.pictures_from(feed_sps) >= 100; }, kStartup))
            << capture.pictures_from(feed_sps) << " of the feed's pictures\n"
            << unit_->output();
    }
    ASSERT_EQ(200, unit_->send("/talk/stop").code);
    EXPECT_EQ(0, sipp.wait(10000ms)) << orvik::test::read_file(dir_.file("sipp_errors.log"));

    const std::vector<VideoCapture::Packet> all = capture.packets();
    size_t aggregates = 0, fragments = 0, above = 0;
    for (const auto& p : all) {
        int t = AnnexB::h264_type(p.payload[0]);
        aggregates += t >= 24 && t <= 27;  // STAP-A, STAP-B, MTAP16, MTAP24
        fragments += t == 28 || t == 29;  // FU-A, FU-B
    }
    EXPECT_EQ(aggregates, 0u);
    EXPECT_EQ(fragments, 0u) << "of " << all.size() << " packets";

    // The far end's rebuild: each payload a unit behind a start code, the unit's blank filler
    // (type 31, sent while no picture comes) left out.
    // From the feed's first parameter sets on: the packets that carry its pictures.
    const std::vector<VideoCapture::Packet> feed(
        std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.payload == feed_sps; }), all.end());
    std::string rebuilt;
    for (size_t i = 0; i < feed.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(uint16_t(feed[i - 1].seq + 1), feed[i].seq) << "a packet lost at " << i;
        }
        const Bytes& p = feed[i].payload;
        if (AnnexB::h264_type(p[0]) == 31) continue;
        above += p.size() > 1300;
        rebuilt.append(std::begin(AnnexB::kStartCode), std::end(AnnexB::kStartCode));
        rebuilt.append(p.begin(), p.end());
    }
    printf("media feed into a single NAL unit call: %zu video packets, %zu fragments, %zu aggregates; %zu of the "
           "feed's, %zu above the packet size\n",
           all.size(), fragments, aggregates, feed.size(), above);
    EXPECT_GE(above, 2u) << "key pictures above the packet size went whole";
    ASSERT_TRUE(orvik::test::write_file(dir_.file("rebuilt.h264"), rebuilt));
    const std::vector<std::string> got = decoded_pictures(dir_.file("rebuilt.h264"), dir_.file("got.md5"), &said);
    EXPECT_EQ("", said);
    ASSERT_GE(got.size(), 100u);
    // The feed's pictures in the order fed, from the key picture the far end began at.
    auto begin = std::find(fed.begin(), fed.end(), got[0]);
    ASSERT_NE(begin, fed.end()) << "the first picture decoded is none of the feed's";
    size_t offset = size_t(begin - fed.begin());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], fed[(offset + i) % fed.size()]) << "picture " << i;

    // Said once for the call, not once for each key picture.
    std::string out = unit_->output();
    size_t notes = 0;
    for (size_t p = out.find("sent whole above"); p != std::string::npos; p = out.find("sent whole above", p + 1))
        ++notes;
    EXPECT_EQ(notes, 1u) << out;
}

}  // namespace
