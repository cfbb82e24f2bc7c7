// The multicast audio receiver in a private network namespace: a G.711 stream sent to the
// group starts the talk audio pipeline, feeds its receive queue and stops it after silence.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "daemon/Globals.h"

namespace {

constexpr const char* kGroup = "224.0.2.1";
constexpr int kPort = 50001;

class MulticastAudio : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Own network: loopback with a multicast route, so nothing leaves the test.
        ASSERT_EQ(0, unshare(CLONE_NEWNET));
        ASSERT_EQ(0, system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"));
    }
    void SetUp() override {
        g_sys_config.update([&](SysConfigValues& v) {
            snprintf(v.sip_multicast, sizeof v.sip_multicast, "%s:%d", kGroup, kPort);
        });
        g_orvik_audio.stop();
        g_orvik_audio.m_rx.clear();
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        in_addr lo{htonl(INADDR_LOOPBACK)};
        setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
    }
    void TearDown() override {
        close(tx);
        rx.reset();
        g_orvik_audio.stop();
        g_orvik_audio.m_rx.clear();
    }
    void send(int type, const std::vector<uint8_t>& payload, uint8_t first = 0x80) {
        std::vector<uint8_t> p(12, 0);
        p[0] = first;
        p[1] = uint8_t(type);
        p.insert(p.end(), payload.begin(), payload.end());
        send_raw(p);
    }
    void send_raw(const std::vector<uint8_t>& p) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, kGroup, &to.sin_addr);
        ASSERT_EQ(ssize_t(p.size()), sendto(tx, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    }
    // One pass of a select loop; true when the socket was readable.
    bool step(int timeout_ms) {
        fd_set set;
        FD_ZERO(&set);
        int max_fd = -1;
        rx->add_fds(&set, &max_fd);
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        int n = select(max_fd + 1, &set, nullptr, nullptr, &tv);
        if (n <= 0) FD_ZERO(&set);
        rx->process(&set);
        return n > 0;
    }
    std::vector<uint8_t> queued() {
        std::vector<uint8_t> out(g_orvik_audio.m_rx.queued());
        if (!out.empty()) g_orvik_audio.m_rx.read(out.data(), int(out.size()));
        return out;
    }
    std::unique_ptr<AMulticast> rx = std::make_unique<AMulticast>(g_sys_config, g_orvik_audio, g_audio_decoder, g_audio_encoder);
    int tx = -1;
};

struct FirstPacket {
    int type;
    int encoder_type;  // what the encoder selects (-1 none)
    const char* rtpmap;
};

// The first packet chooses the payload and starts the pipeline without being played; the
// next one is queued after its 12-byte header.
TEST_F(MulticastAudio, FirstPacketStartsThePipelineAndLaterOnesAreQueued) {
    const FirstPacket cases[] = {{8, 8, "PCMA/8000/1"}, {0, 0, "PCMU/8000/1"}, {18, -1, "PCMU/8000/1"}};
    for (const FirstPacket& c : cases) {
        SCOPED_TRACE(c.type);
        rx = std::make_unique<AMulticast>(g_sys_config, g_orvik_audio, g_audio_decoder, g_audio_encoder);
        g_orvik_audio.stop();
        g_orvik_audio.m_rx.clear();
        ASSERT_EQ(0, rx->start());
        send(c.type, std::vector<uint8_t>(160, 0x11));
        ASSERT_TRUE(step(2000));
        EXPECT_EQ(1, g_orvik_audio.m_running.load());
        PayloadDesc dec;
        ASSERT_TRUE(g_audio_decoder.selected(&dec));
        EXPECT_EQ(c.type, dec.type);
        EXPECT_STREQ(c.rtpmap, dec.rtpmap);
        const PayloadDesc* enc = g_audio_encoder.selected();
        if (c.encoder_type < 0)
            EXPECT_EQ(nullptr, enc);
        else
            EXPECT_TRUE(enc && enc->type == c.encoder_type);
        EXPECT_TRUE(queued().empty());
        std::vector<uint8_t> voice(160);
        for (size_t i = 0; i < voice.size(); ++i) voice[i] = uint8_t(i);
        send(c.type, voice);
        ASSERT_TRUE(step(2000));
        EXPECT_EQ(voice, queued());
    }
}

struct HeaderForm {
    const char* name;
    uint8_t flags;                // P, X and CC bits of the first byte
    std::vector<uint8_t> before;  // CSRCs and extension between the fixed header and the audio
    std::vector<uint8_t> after;   // padding
    bool taken;
};

// Whatever a sender puts between the fixed header and the audio, only the audio is queued; a
// packet shorter than its header says is dropped whole.
TEST_F(MulticastAudio, OnlyTheAudioBehindAFullHeaderIsQueued) {
    const std::vector<uint8_t> ext = {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8};
    const HeaderForm forms[] = {
        {"plain", 0x00, {}, {}, true},
        {"two CSRCs", 0x02, {9, 9, 9, 9, 8, 8, 8, 8}, {}, true},
        {"extension header", 0x10, ext, {}, true},
        {"CSRC, extension and padding", 0x31, {9, 9, 9, 9, 0xBE, 0xDE, 0, 0}, {0, 0, 3}, true},
        {"extension longer than the packet", 0x10, {0xBE, 0xDE, 0x01, 0x00}, {}, false},
        {"padding count 0", 0x20, {}, {0, 0, 0}, false},
        {"padding beyond the payload", 0x20, {}, {0xFF}, false},
    };
    std::vector<uint8_t> voice(160);
    for (size_t i = 0; i < voice.size(); ++i) voice[i] = uint8_t(0x80 + i / 2);
    ASSERT_EQ(0, rx->start());
    send(0, voice);
    ASSERT_TRUE(step(2000));
    ASSERT_EQ(1, g_orvik_audio.m_running.load());
    for (const HeaderForm& f : forms) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> p = {uint8_t(0x80 | f.flags), 0, 0, 1, 0, 0, 0, 160, 0, 0, 0, 7};
        p.insert(p.end(), f.before.begin(), f.before.end());
        p.insert(p.end(), voice.begin(), voice.end());
        p.insert(p.end(), f.after.begin(), f.after.end());
        send_raw(p);
        ASSERT_TRUE(step(2000));
        EXPECT_EQ(f.taken ? voice : std::vector<uint8_t>(), queued());
    }
}

// Not RTP, or a header alone: nothing starts and nothing is queued.
TEST_F(MulticastAudio, DatagramsThatAreNoRtpAreDropped) {
    ASSERT_EQ(0, rx->start());
    send(8, {1, 2, 3}, 0x40);  // version 1
    ASSERT_TRUE(step(2000));
    EXPECT_EQ(0, g_orvik_audio.m_running.load());
    send(8, {});
    ASSERT_TRUE(step(2000));
    EXPECT_EQ(1, g_orvik_audio.m_running.load());
    send(8, {});
    ASSERT_TRUE(step(2000));
    EXPECT_TRUE(queued().empty());
}

// Three seconds of silence stop the pipeline; the next packet starts it again.
TEST_F(MulticastAudio, SilenceStopsAndTheNextPacketRestarts) {
    ASSERT_EQ(0, rx->start());
    send(0, std::vector<uint8_t>(160, 0x55));
    ASSERT_TRUE(step(2000));
    ASSERT_EQ(1, g_orvik_audio.m_running.load());
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 60 && g_orvik_audio.m_running != 0; ++i) step(100);
    EXPECT_EQ(0, g_orvik_audio.m_running.load());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    send(0, std::vector<uint8_t>(160, 0x55));
    ASSERT_TRUE(step(2000));
    EXPECT_EQ(1, g_orvik_audio.m_running.load());
}

// reset gives the socket back, so the receiver can start again on the same port; a group
// that is not a multicast address:port is refused.
TEST_F(MulticastAudio, ResetReleasesThePortAndBadGroupsAreRefused) {
    ASSERT_EQ(0, rx->start());
    int fd = rx->m_sock;
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, rx->start());
    EXPECT_EQ(fd, rx->m_sock);
    AMulticast other{g_sys_config, g_orvik_audio, g_audio_decoder, g_audio_encoder};
    EXPECT_EQ(-1, rx->reset());
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    EXPECT_EQ(0, other.start());
    for (const char* bad : {"10.0.0.1:50001", "224.0.2.1", "224.0.2.1:0", "224.0.2.1:70000", "224.0.2.1:5x", "nonsense:1"}) {
        g_sys_config.update([&](SysConfigValues& v) { snprintf(v.sip_multicast, sizeof v.sip_multicast, "%s", bad); });
        AMulticast r{g_sys_config, g_orvik_audio, g_audio_decoder, g_audio_encoder};
        EXPECT_EQ(-1, r.start()) << bad;
        EXPECT_EQ(-1, r.m_sock) << bad;
    }
}

}  // namespace
