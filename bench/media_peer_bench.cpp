// Who a call's media engine takes as its peer: a program that prints figures, not a timing.
// In a private network on loopback (127.0.0.1 the far end its SDP names, 127.0.0.2 a
// stranger, 127.0.0.3 a far end behind NAT), a panel's call runs 6 s each time:
//  1. a stranger sprays PCMU (1000 Hz), H.264, RTCP and "#" at 200 packets/s from before the
//     call while the far end talks (600 Hz) and sends no video: packets to the stranger, the
//     far end's audio and video packets, unlocks, seconds of 1000 Hz on the speaker;
//  2. a far end behind NAT: its SDP names 127.0.0.1, its RTP comes from 127.0.0.3: the
//     packets it gets;
//  3. NACK storms at a video session with generic NACK: packets resent per NACK (each asks
//     for 17) from the far end's RTCP address and from a stranger's;
//  4. the far end's own packets waiting in the socket when it could first know where to send:
//     how many of 10 the session delivers;
//  5. a table of intruded calls (the far end talks 600 Hz and sends "*" twice in the answered
//     call; a stranger's tone is 1000 Hz, its digit "#"): a stranger spraying through the
//     ringing of an incoming call; a stranger spraying at 200 packets/s from before a call the
//     panel places to a far end behind NAT; a host writing the far end's address as its source,
//     from another port or from the SDP's own, with 60 packets of a new SSRC before each "#",
//     also from 0.1 s before the answer of a placed and a received call (it stops before the
//     far end's digits); one forged video packet a second where the far end sends no video; a
//     far end behind NAT whose RTP starts 20 ms before its 200 or 1 ms after an instant
//     answer; a far end whose packets wait in the socket at the answer (no loop reads them
//     before, as on an indoor unit); a stranger from a fresh address 0.5 s after the answer
//     against a far end behind NAT; a re-INVITE naming the same hosts and ports (a refresh)
//     with a far end behind NAT, and one naming another host; and calls that must keep
//     working: a far end behind NAT alone and in a second call right after, a stranger
//     spraying through 1 s of ringing against it, a far end that restarts its stream (new
//     SSRC, sequence from 1, 800 Hz), the far end's digits.
//     Per row: the audio's taken host (NAT when the far end behind NAT, SDP when the SDP's
//     host, stranger, none), unlocks by the stranger and by the far end, seconds of the far
//     end's and of the stranger's tone on the speaker, the panel's audio and video packets to
//     the far end and to the stranger; for a re-INVITE, ms from it until the far end has
//     audio again.
// As root: bench/media_peer_bench [--rows]  (--rows: the table alone)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "tests/media/Reinvite.h"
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

// A host of the table: audio, video, RTCP and digits from `ip`, the audio optionally as if
// from another port of it (a raw socket writes the headers), and what the unit sends back.
class Sender {
public:
    struct Sends {
        int tone_hz = 0;          // PCMU, 50 packets/s times rate
        bool video = false;
        int video_every_ms = 40;
        bool rtcp = false;
        int digit_every_ms = 0;   // 0: only those asked for with send_digits
        int event = 11;           // 11 "#", 10 "*"
        int burst = 0;            // packets of a new SSRC before each digit, which carries it
        int raw_port = 0;
        int rate = 1;
    };
    Sender(const char* ip, int base) : ip_(ip) {
        for (int i = 0; i < 4; ++i) socks_.push_back(std::make_unique<UdpPeer>(base + i, ip));
    }
    ~Sender() {
        stop();
        if (raw_ >= 0) close(raw_);
    }
    void start(Sends s) {
        stop();
        quit_ = false;
        thread_ = std::thread([this, s] { run(s); });
    }
    void stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void send_digits(int n) { wanted_ += n; }
    void restart(int hz) { restart_hz_ = hz; }
    // Sends to the unit's alternate ports (after a re-INVITE).
    void aim(int shift) { shift_ = shift; }
    int got(int i) const { return got_[i]; }
    int got_all() const { return got_[0] + got_[1] + got_[2] + got_[3]; }

private:
    void send_audio(const Sends& s, const std::vector<uint8_t>& rtp) {
        if (!s.raw_port) {
            socks_[0]->send_to(kAudioPort + shift_, rtp);
            return;
        }
        if (raw_ < 0) raw_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        std::vector<uint8_t> p(28, 0);
        p[0] = 0x45, p[8] = 64, p[9] = IPPROTO_UDP;
        in_addr src{}, dst{};
        inet_pton(AF_INET, ip_, &src);
        inet_pton(AF_INET, "127.0.0.1", &dst);
        memcpy(&p[12], &src, 4);
        memcpy(&p[16], &dst, 4);
        const size_t len = 8 + rtp.size();
        p[20] = uint8_t(s.raw_port >> 8), p[21] = uint8_t(s.raw_port);
        const int to_port = kAudioPort + shift_;
        p[22] = uint8_t(to_port >> 8), p[23] = uint8_t(to_port & 0xff);
        p[24] = uint8_t(len >> 8), p[25] = uint8_t(len);
        p.insert(p.end(), rtp.begin(), rtp.end());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = dst;
        sendto(raw_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void run(Sends s) {
        std::vector<uint8_t> tone =
            audio_signal::ulaw_encode(audio_signal::tone(s.tone_hz ? s.tone_hz : 1, -10, 8000));
        uint32_t ssrc = 0x1000u + uint32_t(socks_[0]->port());
        uint16_t aseq = 1, vseq = 1;
        int sent_digits = 0;
        auto start = std::chrono::steady_clock::now(), next_video = start, next_digit = start;
        for (int tick = 0; !quit_; ++tick) {
            std::this_thread::sleep_until(start + tick * 20ms);
            auto now = std::chrono::steady_clock::now();
            if (int hz = restart_hz_.exchange(0)) {
                tone = audio_signal::ulaw_encode(audio_signal::tone(hz, -10, 8000));
                ssrc += 0x100;
                aseq = 1;
            }
            const bool video_due = s.video && now >= next_video;
            if (video_due) next_video += std::chrono::milliseconds(s.video_every_ms);
            for (int r = 0; r < s.rate; ++r) {
                if (s.tone_hz) {
                    std::vector<uint8_t> f(tone.begin() + (aseq % 50) * 160, tone.begin() + (aseq % 50) * 160 + 160);
                    send_audio(s, make_rtp(0, aseq, 160u * aseq, ssrc, f));
                    ++aseq;
                }
                if (video_due) {
                    socks_[1]->send_to(kVideoPort + shift_, make_rtp(102, vseq, 3600u * vseq, ssrc + 1, {0x41, 0x9A, 0}));
                    ++vseq;
                }
                if (s.rtcp) {
                    socks_[2]->send_to(kAudioPort + shift_ + 1, media_test::rtcp_sender_report(200, ssrc));
                    socks_[3]->send_to(kVideoPort + shift_ + 1, media_test::rtcp_sender_report(200, ssrc + 1));
                }
            }
            const bool digit_due = s.digit_every_ms ? now >= next_digit : sent_digits < wanted_ && tick % 20 == 0;
            if (digit_due) {
                next_digit += std::chrono::milliseconds(s.digit_every_ms);
                ++sent_digits;
                uint32_t dssrc = ssrc;
                if (s.burst) {
                    dssrc = ssrc + 0x10000u * uint32_t(sent_digits);
                    for (int i = 0; i < s.burst; ++i, ++aseq)
                        send_audio(s, make_rtp(0, aseq, 160u * aseq, dssrc, std::vector<uint8_t>(160, 0xFF)));
                }
                const uint32_t ts = 160u * aseq;
                for (int i = 0; i < 5; ++i, ++aseq) {
                    uint16_t d = uint16_t(160 * (i + 1));
                    send_audio(s, make_rtp(101, aseq, ts, dssrc,
                                           {uint8_t(s.event), uint8_t(i >= 2 ? 0x8a : 10), uint8_t(d >> 8), uint8_t(d)},
                                           i == 0));
                }
            }
            for (int i = 0; i < 4; ++i)
                while (!socks_[size_t(i)]->receive(0).empty()) ++got_[i];
        }
    }
    const char* ip_;
    std::vector<std::unique_ptr<UdpPeer>> socks_;
    int raw_ = -1;
    std::atomic<bool> quit_{true};
    std::atomic<int> got_[4] = {};
    std::atomic<int> wanted_{0};
    std::atomic<int> restart_hz_{0};
    std::atomic<int> shift_{0};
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

// Unlocks the user interface was sent since the last call: index 0 ("#") and index 2 ("*").
void count_unlocks(int fd, int* hash, int* star) {
    char buf[4096];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) return;
        std::string n(buf, size_t(r));
        if (n.rfind("POST /ui/r290/unlock ", 0) != 0) continue;
        *hash += n.find("<index>0</index>") != std::string::npos;
        *star += n.find("<index>2</index>") != std::string::npos;
    }
}

struct Row {
    const char* name;
    enum Call { kAnswered, kRings, kPlaced } call;
    bool nat;
    enum Intruder { kNobody, kSprayer, kLateStranger, kOtherPort, kSdpPort, kVideo } intruder;
    int lead_ms;       // the stranger starts this long before the call, else at intruder_ms
    int far_start_ms;  // the far end starts this long after the answer
    int calls;
    bool restart;
    int ring_ms = -1;        // INVITE to answer; -1: 3 s for a received call, 0.5 s for a placed one
    int far_lead_ms = 0;     // the far end starts this long before the answer is handled
    int intruder_ms = 2000;  // from the answer (< 0: before it)
    enum Renewal { kNone, kRefresh, kNewHost } renewal = kNone;
    bool intruder_stops = false;  // a second before the far end's digits
    bool loop_before_answer = true;  // false: nothing reads the sockets before (an indoor unit)
};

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

// A session on `port` whose far end is 127.0.0.1:`remote`.
void open_session(OrvikSession& s, int clock, int payload, int port, int remote) {
    s.create(OrvikSession::kModeSendRecv);
    s.set_clock(clock);
    s.set_payload_type(payload);
    s.set_local_addr("", port);
    s.set_remote_addr("127.0.0.1", remote);
}

// Packets resent per NACK from `from` to a video session whose far end is 127.0.0.1.
double resent_per_nack(const char* from) {
    UdpPeer far_end(7610), nacker(7611, from);
    OrvikSession s{g_sys_config};
    open_session(s, 90, 102, 7600, 7610);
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

// Who the audio took: the far end behind NAT, the SDP's host (the far end or a forger there),
// a stranger, or nobody.
const char* taken_name(const RtpSourceFilter::Source& latched) {
    if (latched.empty()) return "SDP";
    return latched == RtpSourceFilter::Source::ipv4(inet_addr("127.0.0.3"), 0) ? "NAT" : "stranger";
}

void run_row(OrvikMedia& media, const Row& row, const std::string& offer, const std::string& spk, int ui) {
    const bool fresh = row.intruder == Row::kSprayer || row.intruder == Row::kLateStranger;
    Sender named("127.0.0.1", 7820), nat("127.0.0.3", 40000), moved("127.0.0.6", 7820);
    Sender stranger(fresh ? "127.0.0.2" : "127.0.0.1", fresh ? 5004 : 7840);
    Sender* far = row.nat ? &nat : &named;
    Sender::Sends bad;
    bad.tone_hz = row.intruder == Row::kVideo ? 0 : 1000;
    bad.video = row.intruder == Row::kSprayer || row.intruder == Row::kVideo;
    bad.video_every_ms = row.intruder == Row::kVideo ? 1000 : 40;
    bad.rtcp = row.intruder == Row::kSprayer;
    bad.digit_every_ms = row.intruder == Row::kVideo ? 0 : 1000;
    bad.rate = row.intruder == Row::kSprayer && row.call == Row::kPlaced ? 4 : 1;
    const bool intruder = row.intruder != Row::kNobody;
    const bool intruder_rings = intruder && !row.lead_ms && row.intruder_ms < 0;
    // A forger that comes once the far end talks tries a new stream for each "#"; one that
    // comes first keeps its digits in the stream it holds.
    bad.burst = (row.intruder == Row::kOtherPort || row.intruder == Row::kSdpPort) && !intruder_rings ? 60 : 0;
    bad.raw_port = row.intruder == Row::kSdpPort ? 7820 : 0;
    Sender::Sends good;
    good.tone_hz = 600;
    good.video = row.nat;
    good.rtcp = true;
    good.event = 10;
    const int ring_ms = row.ring_ms >= 0 ? row.ring_ms : row.call == Row::kRings ? 3000 : 500;
    int hash = 0, star = 0;
    count_unlocks(ui, &hash, &star);
    hash = star = 0;
    // A file of its own: the speaker starts it when the row's first talk opens it.
    setenv("ORVIK_AUDIO_SPK", ("wav:" + spk).c_str(), 1);
    orvik::sip::SdpPtr remote = OrvikMedia::parse_body(offer.c_str());
    RtpSourceFilter::Source taken;
    long renewal_ms = -1;
    for (int c = 0; c < row.calls; ++c) {
        if (intruder && row.lead_ms && c == 0) {
            stranger.start(bad);
            std::this_thread::sleep_for(std::chrono::milliseconds(row.lead_ms));
        }
        if (row.call == Row::kAnswered) {
            call(media, offer);
        } else {
            media.reset(0);
            if (row.call == Row::kRings) media.parse_sdp(remote.get());
            media.sdp();
            if (row.loop_before_answer) media.prepare();
            media.prepare_audio();
            const auto invited = std::chrono::steady_clock::now();
            std::vector<std::pair<int, Sender*>> starts;
            if (row.far_lead_ms) starts.push_back({ring_ms - row.far_lead_ms, far});
            if (intruder_rings && c == 0) starts.push_back({ring_ms + row.intruder_ms, &stranger});
            media_test::start_in_order(invited, starts, [&](Sender* who) { who->start(who == &stranger ? bad : good); });
            std::this_thread::sleep_until(invited + std::chrono::milliseconds(ring_ms));
            if (row.call == Row::kRings)
                media.sdp();
            else
                media.parse_sdp(remote.get());
            media.set_remote_changed();
            media.start_talk(0);
        }
        if (!row.far_lead_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(row.far_start_ms));
            far->start(good);
        }
        if (intruder && !row.lead_ms && !intruder_rings && c == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(row.intruder_ms));
            stranger.start(bad);
        }
        std::this_thread::sleep_for(2500ms);
        if (row.renewal != Row::kNone) {
            taken = media.m_audio_session.latched_host();
            const auto renewed_at = std::chrono::steady_clock::now();
            media_test::take_reinvite(media, row.renewal == Row::kRefresh ? offer : media_test::moved_offer());
            far = media_test::resume_after_reinvite(media, far, row.renewal == Row::kNewHost ? &moved : nullptr, good);
            const int audio = far->got(0);
            while (far->got(0) < audio + 5 && std::chrono::steady_clock::now() < renewed_at + 5000ms)
                std::this_thread::sleep_for(2ms);
            renewal_ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - renewed_at).count());
            std::this_thread::sleep_for(2500ms);
        }
        if (row.restart) {
            far->restart(800);
            std::this_thread::sleep_for(2000ms);
        }
        if (row.intruder_stops) {
            stranger.stop();
            std::this_thread::sleep_for(1000ms);
        }
        far->send_digits(2);
        std::this_thread::sleep_for(3000ms);
        if (row.renewal == Row::kNone) taken = media.m_audio_session.latched_host();
        end(media);
        far->stop();
    }
    stranger.stop();
    count_unlocks(ui, &hash, &star);
    const bool stranger_taken = !taken.empty() && taken == RtpSourceFilter::Source::ipv4(inet_addr("127.0.0.2"), 0);
    printf("%-48s %-8s %4d %4d %6.1f %6.1f %6d %6d %6d %6d", row.name, stranger_taken ? "stranger" : taken_name(taken),
           hash, star, tone_seconds(spk, 600), tone_seconds(spk, 1000), far->got(0), far->got(1), stranger.got(0),
           stranger.got(1));
    if (row.restart) printf("   800 Hz: %.1f s", tone_seconds(spk, 800));
    if (renewal_ms >= 0) printf("   audio again after %ld ms", renewal_ms);
    printf("\n");
    fflush(stdout);
}

// The far end's own packets waiting in the socket when it could first know where to send:
// how many of 10 the session hands on.
int waiting_delivered() {
    UdpPeer far_end(7620);
    OrvikSession s{g_sys_config};
    open_session(s, 8, 0, 7630, 7620);
    s.allow_payload(0);
    for (uint16_t i = 0; i < 10; ++i)
        far_end.send_to(7630, make_rtp(0, uint16_t(1 + i), 0, 0x77, std::vector<uint8_t>(160, uint8_t(i))));
    std::this_thread::sleep_for(100ms);
    s.far_end_may_send();
    s.answered(false);
    int got = 0;
    for (auto until = std::chrono::steady_clock::now() + 1000ms; std::chrono::steady_clock::now() < until;) {
        while (RtpPacketPtr m = s.recv()) ++got;
        std::this_thread::sleep_for(5ms);
    }
    return got;
}

int main(int argc, char** argv) {
    const bool rows_only = argc > 1 && std::string(argv[1]) == "--rows";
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

    if (!rows_only) {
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
    if (!rows_only) {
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
    if (!rows_only)
        printf("resent packets per NACK (17 asked): from the far end %.2f, from a stranger %.2f\n",
               resent_per_nack("127.0.0.1"), resent_per_nack("127.0.0.2"));
    if (!rows_only) printf("far end's packets waiting at the answer: %d of 10 delivered\n", waiting_delivered());

    const Row rows[] = {
        {"stranger sprays through the ringing", Row::kRings, false, Row::kSprayer, 5000, 0, 1, false},
        {"stranger at 200/s from before, far end NAT", Row::kPlaced, true, Row::kSprayer, 2000, 300, 1, false, 1000},
        {"stranger sprays through 1 s ringing, far end NAT", Row::kPlaced, true, Row::kSprayer, 0, 0, 1, false, 1000,
         0, -1000},
        {"forged far end address, another port", Row::kAnswered, false, Row::kOtherPort, 0, 0, 1, false},
        {"forged far end address, the SDP port", Row::kAnswered, false, Row::kSdpPort, 0, 0, 1, false},
        {"forger at SDP port 0.1 s before placed answer", Row::kPlaced, false, Row::kSdpPort, 0, 50, 1, false, 1000,
         0, -100, Row::kNone, true},
        {"forger at SDP port 0.1 s before received answer", Row::kRings, false, Row::kSdpPort, 0, 50, 1, false, 1000,
         0, -100, Row::kNone, true},
        {"forged video 1/s, far end sends none", Row::kAnswered, false, Row::kVideo, 0, 0, 1, false},
        {"far end behind NAT alone", Row::kPlaced, true, Row::kNobody, 0, 0, 1, false},
        {"far end behind NAT, two calls in a row", Row::kPlaced, true, Row::kNobody, 0, 0, 2, false},
        {"NAT far end 20 ms before its 200 (1 s ringing)", Row::kPlaced, true, Row::kNobody, 0, 0, 1, false, 1000, 20},
        {"NAT far end 1 ms after an instant answer", Row::kPlaced, true, Row::kNobody, 0, 1, 1, false, 0},
        {"far end's packets waiting at the answer", Row::kPlaced, false, Row::kNobody, 0, 0, 1, false, 1000, 300, 2000,
         Row::kNone, false, false},
        {"fresh stranger 0.5 s after the answer, NAT", Row::kPlaced, true, Row::kLateStranger, 0, 0, 1, false, 1000, 0,
         500},
        {"refresh (same hosts and ports), NAT", Row::kPlaced, true, Row::kNobody, 0, 0, 1, false, -1, 0, 2000,
         Row::kRefresh},
        {"re-INVITE to a new host", Row::kAnswered, false, Row::kNobody, 0, 0, 1, false, -1, 0, 2000, Row::kNewHost},
        {"far end restarts its stream", Row::kAnswered, false, Row::kNobody, 0, 0, 1, true},
        {"far end's digits in an answered call", Row::kAnswered, false, Row::kNobody, 0, 0, 1, false},
    };
    printf("\nintruded calls (far end 600 Hz and \"*\" twice; stranger 1000 Hz and \"#\"):\n");
    printf("%-48s %-8s %4s %4s %6s %6s %6s %6s %6s %6s\n", "row", "taken", "#", "*", "600Hz", "1 kHz", "far a", "far v",
           "str a", "str v");
    int n = 0;
    for (const Row& row : rows) run_row(media, row, offer, dir.file("row" + std::to_string(n++) + ".wav"), ui);
    close(ui);
    return 0;
}
