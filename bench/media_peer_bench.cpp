// Who a call's media engine takes as its peer: a program that prints figures, not a timing.
// In a private network on loopback (127.0.0.1 the far end its SDP names, 127.0.0.2 a
// stranger, 127.0.0.3 a far end behind NAT), a panel's call runs 6 s each time:
//  1. a stranger sprays PCMU (1000 Hz), H.264, RTCP and "#" at 200 packets/s from before the
//     call while the far end talks (600 Hz) and sends no video: packets to the stranger, the
//     far end's audio and video packets, unlocks, seconds of 1000 Hz on the speaker;
//  2. a far end behind NAT: its SDP names 127.0.0.1, its RTP comes from 127.0.0.3: the
//     packets it gets;
//  3. NACK storms at a video session with generic NACK: packets resent per NACK (each asks
//     for 17) from the far end's RTCP address and from a stranger's.
// As root: bench/media_peer_bench
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/omsg.h"
#include "daemon/Globals.h"
#include "daemon/sip/OrvikCallMedia.h"
#include "media/OrvikMedia.h"
#include "tests/harness/TestSupport.h"
#include "tests/media/AudioSignal.h"
#include "tests/media/H264Only.h"
#include "tests/media/RtpPeer.h"

#include <ortp/str_utils.h>

extern "C" {
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>
}

using namespace std::chrono_literals;
using media_test::H264Only;
using media_test::make_rtp;
using media_test::UdpPeer;

namespace {

constexpr int kAudioPort = 7800, kVideoPort = 7900, kCallMs = 6000;


// Camera packets at 50 a second.
class Camera : public OrvikMediaLinks {
public:
    RtpPacketPtr pop_camera_packet() override {
        auto now = std::chrono::steady_clock::now();
        if (now < next_) return nullptr;
        next_ = now + 20ms;
        mblk_t* m = allocb(1000, 0);
        memset(m->b_wptr, 0, 1000);
        m->b_wptr[0] = 0x41;
        m->b_wptr += 1000;
        m->reserved1 = 1;
        m->reserved2 = uint32_t(n_++ * 20);
        return RtpPacketPtr(m);
    }

private:
    std::chrono::steady_clock::time_point next_{};
    int n_ = 0;
};

// The four sockets of a host (audio, video, their RTCP) sending from base_port on, and what
// the unit sends back to them.
class Host {
public:
    Host(const char* ip, int base) {
        for (int i = 0; i < 4; ++i) socks_.push_back(std::make_unique<UdpPeer>(base + i, ip));
    }
    ~Host() { stop(); }
    void start(int tone_hz, bool video, bool rtcp, bool digits, int rate) {
        thread_ = std::thread([=] { run(tone_hz, video, rtcp, digits, rate); });
    }
    void stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int got(int i) const { return got_[i]; }
    int got_all() const { return got_[0] + got_[1] + got_[2] + got_[3]; }

private:
    void run(int tone_hz, bool video, bool rtcp, bool digits, int rate) {
        const std::vector<uint8_t> tone = audio_signal::ulaw_encode(audio_signal::tone(tone_hz ? tone_hz : 1, -10, 8000));
        const uint32_t ssrc = 0x1000u + uint32_t(socks_[0]->port());
        uint16_t aseq = 1, vseq = 1;
        auto start = std::chrono::steady_clock::now();
        for (int tick = 0; !quit_; ++tick) {
            std::this_thread::sleep_until(start + tick * 20ms);
            for (int r = 0; r < rate; ++r) {
                if (tone_hz) {
                    std::vector<uint8_t> f(tone.begin() + (aseq % 50) * 160, tone.begin() + (aseq % 50) * 160 + 160);
                    socks_[0]->send_to(kAudioPort, make_rtp(0, aseq, 160u * aseq, ssrc, f));
                    ++aseq;
                }
                if (video) socks_[1]->send_to(kVideoPort, make_rtp(102, vseq, 3600u * vseq, ssrc + 1, {0x41, 0x9A, 0}));
                ++vseq;
                if (rtcp) {
                    socks_[2]->send_to(kAudioPort + 1, media_test::rtcp_sender_report(200, ssrc));
                    socks_[3]->send_to(kVideoPort + 1, media_test::rtcp_sender_report(200, ssrc + 1));
                }
            }
            if (digits && tick % 15 == 0) {
                for (int i = 0; i < 5; ++i) {
                    uint16_t d = uint16_t(160 * (i + 1));
                    socks_[0]->send_to(kAudioPort, make_rtp(101, aseq, 160u * aseq - 160u * i, ssrc,
                                                            {11, uint8_t(i >= 2 ? 0x8a : 10), uint8_t(d >> 8), uint8_t(d)},
                                                            i == 0));
                    ++aseq;
                }
            }
            for (int i = 0; i < 4; ++i)
                while (!socks_[size_t(i)]->receive(0).empty()) ++got_[i];
        }
    }
    std::vector<std::unique_ptr<UdpPeer>> socks_;
    std::atomic<bool> quit_{false};
    std::atomic<int> got_[4] = {};
    std::thread thread_;
};

int take_unlocks(int fd) {
    int n = 0;
    char buf[4096];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) return n;
        n += std::string(buf, size_t(r)).rfind("POST /ui/r290/unlock ", 0) == 0;
    }
}

// Seconds of the speaker's recording where `hz` is loud.
double tone_seconds(const std::string& wav, double hz) {
    auto pcm = audio_signal::read_wav(wav);
    int blocks = 0;
    for (size_t at = 0; at + 800 <= pcm.size(); at += 800)
        blocks += audio_signal::tone_dbfs(pcm.data() + at, 800, hz) > -30;
    return blocks / 10.0;
}

void call(OrvikMedia& media, const std::string& sdp) {
    media.reset(0);
    orvik::sip::SdpPtr s = OrvikMedia::parse_body(sdp.c_str());
    media.parse_sdp(s.get());
    media.sdp();
    media.set_remote_changed();
    media.start_talk(0);
}

void end(OrvikMedia& media) {
    media.stop_talk();
    orvik::test::wait_until([] { return g_orvik_audio.m_run_type == OrvikAudio::kRunIdle; }, 2000ms);
}

// Packets resent per NACK from `from` to a video session whose far end is 127.0.0.1.
double resent_per_nack(const char* from) {
    UdpPeer far_end(7610), nacker(7611, from);
    OrvikSession s{g_sys_config};
    s.create(OrvikSession::kModeSendRecv);
    s.set_clock(90);
    s.set_payload_type(102);
    s.set_local_addr("", 7600);
    s.set_remote_addr("127.0.0.1", 7610);
    s.enable_avpf_feature(OrvikSession::kAvpfGenericNack, true);
    s.enable_nack(true);
    s.set_nack_max_packets(1000);
    // NACKs two at a time, so that the far end's socket holds every packet resent for them.
    constexpr int kPackets = 400, kNacks = 200, kBatch = 20, kNackBatch = 2;
    uint32_t ssrc = 0;
    uint16_t first = 0;
    int got = 0;
    for (int i = 0; i < kPackets; i += kBatch) {
        for (int j = i; j < i + kBatch; ++j) s.send_payload(std::vector<uint8_t>(1000, 1).data(), 1000, 0, uint32_t(j) * 10);
        while (got < i + kBatch) {
            auto p = far_end.receive(2000);
            if (p.empty()) break;
            if (p[1] >= 200 && p[1] <= 204) continue;
            if (got++ == 0) ssrc = media_test::parse_rtp(p).ssrc, first = media_test::parse_rtp(p).seq;
        }
    }
    int resent = 0;
    for (int i = 0; i < kNacks; i += kNackBatch) {
        for (int j = i; j < i + kNackBatch; ++j) {
            uint16_t seq = uint16_t(first + (j * 17) % (kPackets - 17));
            std::vector<uint8_t> p = {0x81, 205, 0, 3};
            media_test::put32(p, 0x5555);
            media_test::put32(p, ssrc);
            p.insert(p.end(), {uint8_t(seq >> 8), uint8_t(seq), 0xff, 0xff});
            nacker.send_to(7601, p);
        }
        auto until = std::chrono::steady_clock::now() + 40ms;
        while (std::chrono::steady_clock::now() < until) {
            s.recv();
            s.process_events();
            auto p = far_end.receive(1);
            if (!p.empty() && (p[1] < 200 || p[1] > 204)) ++resent;
        }
    }
    for (;;) {
        auto p = far_end.receive(100);
        if (p.empty()) break;
        if (p[1] < 200 || p[1] > 204) ++resent;
    }
    return double(resent) / kNacks;
}

}  // namespace

int main() {
    if (!orvik::test::enter_private_network()) {
        fprintf(stderr, "needs root (a private network)\n");
        return 1;
    }
    orvik::test::TempDir dir;
    const std::string spk = dir.file("speaker.wav");
    setenv("ORVIK_AUDIO_SPK", ("wav:" + spk).c_str(), 1);
    setenv("ORVIK_AUDIO_MIC", "tone:400:-10", 1);
    g_orvik_audio.start_thread();
    g_sys_config.update([&](SysConfigValues& v) {
        v.talk_avpf = 0;
        v.rtp_port_audio = kAudioPort;
        v.rtp_port_video = kVideoPort;
        v.payload_h264 = 102;
        v.special_no_telephone = 0;
        v.volume_talk = 0;
    });
    g_panel = 1;
    g_orvik_audio.m_handset = 1;
    int ui = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(omsg_service_port("/ui")));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ui, reinterpret_cast<sockaddr*>(&a), sizeof a);

    H264Only video;
    Camera camera;
    OrvikMedia media{daemon_media_unit()};
    media.set_video(&video);
    media.set_links(&camera);
    media.start();
    const std::string offer =
        "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 7820 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
        "m=video 7821 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n";

    {
        Host far_end("127.0.0.1", 7820), stranger("127.0.0.2", 5004);
        stranger.start(1000, true, true, true, 4);
        std::this_thread::sleep_for(2000ms);  // the stranger sprays from before the call
        call(media, offer);
        far_end.start(600, false, false, false, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(kCallMs));
        end(media);
        stranger.stop();
        far_end.stop();
        printf("stranger spraying from before the call (%d s):\n", kCallMs / 1000);
        printf("  packets to the stranger           %d (audio %d, video %d, RTCP %d)\n", stranger.got_all(),
               stranger.got(0), stranger.got(1), stranger.got(2) + stranger.got(3));
        printf("  far end's audio / video packets   %d / %d\n", far_end.got(0), far_end.got(1));
        printf("  unlocks                           %d\n", take_unlocks(ui));
        printf("  seconds of 1000 Hz on the speaker %.1f\n", tone_seconds(spk, 1000));
    }
    {
        // The SDP names 127.0.0.1:7820, where nobody listens; the far end sends from 127.0.0.3.
        Host nat("127.0.0.3", 40000);
        call(media, offer);
        nat.start(600, true, true, false, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(kCallMs));
        end(media);
        nat.stop();
        printf("far end behind NAT (%d s): audio / video packets it got   %d / %d\n", kCallMs / 1000, nat.got(0),
               nat.got(1));
    }
    printf("resent packets per NACK (17 asked): from the far end %.2f, from a stranger %.2f\n",
           resent_per_nack("127.0.0.1"), resent_per_nack("127.0.0.2"));
    close(ui);
    return 0;
}
