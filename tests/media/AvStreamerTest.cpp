// The local media server on the loopback of a private network namespace: TCP stream clients
// come and go, UDP datagrams reach their components, the prompt pump keeps running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/ThreadNames.h"
#include "media/files/AvStreamer.h"
#include "tests/harness/TestSupport.h"

using namespace std::chrono_literals;
using orvik::test::wait_until;

namespace {

// Before any test runs, the process enters a private network namespace, so the streamer's fixed
// loopback ports are its own.
class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(orvik::test::enter_private_network()); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Counters are atomic because server threads call these hooks while tests read them. The audio and
// feed lists are guarded by lock, which tests also take before reading them.
class Links : public AvStreamerLinks {
public:
    void start_stream() override { ++starts; }
    void stop_stream() override { ++stops; }
    void remote_stream_on() override { ++remote_on; }
    void remote_stream_off() override { ++remote_off; }
    void write_audio(const void* d, int len) override {
        std::lock_guard<std::mutex> hold(lock);
        audio.emplace_back(static_cast<const char*>(d), size_t(len));
    }
    void write_feed(const void* d, int len) override {
        std::lock_guard<std::mutex> hold(lock);
        feed.emplace_back(static_cast<const char*>(d), size_t(len));
    }
    int prompt_process() override {
        ++pumps;
        return 0;
    }
    std::atomic<int> starts{0}, stops{0}, remote_on{0}, remote_off{0}, pumps{0};
    std::mutex lock;
    std::vector<std::string> audio, feed;
};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Returns -1 when the connect fails, closing the socket first.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until want bytes arrive, a poll times out, or the peer closes or fails. A short result
// makes the equality checks fail instead of hanging.
std::string read_some(int fd, size_t want, int timeout_ms = 2000) {
    std::string got;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    return got;
}

// True when the peer has closed the connection.
bool closed_by_peer(int fd) {
    // A timeout or pending data gives false. Only a recv of 0, an orderly close, gives true.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

class AvStreamerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Links are set before start, so clients accepted at once already have callbacks to reach.
        server_.set_links(&links_);
        ASSERT_EQ(0, server_.start());
    }
    // Counts the active entries over all kClients slots.
    int active(const stream_client* table) {
        int n = 0;
        for (int i = 0; i < AvStreamer::kClients; ++i) n += table[i].active;
        return n;
    }
    Links links_;
    AvStreamer server_{g_thread_names};
};

TEST_F(AvStreamerTest, EveryClientGetsTheSameStreamAndAsksForIt) {
    int a = connect_to(AvStreamer::kVideoPort), b = connect_to(AvStreamer::kVideoPort);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Each connecting client triggers its own start_stream.
    ASSERT_TRUE(wait_until([&] { return links_.starts == 2; }, 2000ms));
    const std::string frame = std::string("\0\0\0\1\x65", 5) + std::string(1000, 'x');
    server_.send_video(frame.data(), int(frame.size()));
    server_.send_video(frame.data(), int(frame.size()));
    EXPECT_EQ(frame + frame, read_some(a, 2 * frame.size()));
    EXPECT_EQ(frame + frame, read_some(b, 2 * frame.size()));
    EXPECT_EQ(0, links_.stops);
    // Both gone: the next buffer finds no taker, the entries free and the stream is withdrawn.
    close(a);
    close(b);
    // The send is repeated inside the wait because the server notices the closed clients only when
    // a send finds no taker. Then stop_stream follows and the entries free.
    ASSERT_TRUE(wait_until(
        [&] {
            server_.send_video(frame.data(), int(frame.size()));
            return links_.stops > 0;
        },
        3000ms));
    EXPECT_EQ(0, active(server_.m_video_clients));
}

TEST_F(AvStreamerTest, FifthRemoteVideoClientIsClosedAndTheOthersKeepReceiving) {
    int fds[5];
    // Four remote clients fill the slots, and the fifth is accepted and then closed without
    // another remote_stream_on. The four keep receiving.
    for (int i = 0; i < 4; ++i) fds[i] = connect_to(AvStreamer::kRemoteVideoPort);
    ASSERT_TRUE(wait_until([&] { return links_.remote_on == 4; }, 2000ms));
    fds[4] = connect_to(AvStreamer::kRemoteVideoPort);
    ASSERT_GE(fds[4], 0);
    EXPECT_TRUE(closed_by_peer(fds[4]));
    EXPECT_EQ(4, links_.remote_on);
    server_.send_remote_video("abcd", 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ("abcd", read_some(fds[i], 4)) << i;
    EXPECT_EQ(0, links_.remote_off);
    for (int fd : fds) close(fd);
}

TEST_F(AvStreamerTest, WithoutClientsEverySendWithdrawsTheStream) {
    // Each send with no clients withdraws the stream again: two video sends give two stops, and
    // one remote send gives one remote_off.
    server_.send_video("x", 1);
    server_.send_video("x", 1);
    server_.send_remote_video("x", 1);
    EXPECT_EQ(2, links_.stops);
    EXPECT_EQ(1, links_.remote_off);
}

TEST_F(AvStreamerTest, SlowClientIsDroppedWithoutStallingTheSender) {
    int slow = connect_to(AvStreamer::kVideoPort);
    ASSERT_TRUE(wait_until([&] { return links_.starts == 1; }, 2000ms));
    std::string big(256 * 1024, 'v');
    auto t0 = std::chrono::steady_clock::now();
    // Up to 64 frames of 256 KiB go to a client that never reads, so its socket fills. The loop
    // ends once the server has dropped the client, and the whole run must stay under 2 s.
    for (int i = 0; i < 64 && active(server_.m_video_clients) > 0; ++i) server_.send_video(big.data(), int(big.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms) << "sends never block";
    EXPECT_EQ(0, active(server_.m_video_clients));
    close(slow);
}

TEST_F(AvStreamerTest, DatagramsReachTheirComponentsAndAudioGoesOutFromItsPort) {
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in audio = loopback(AvStreamer::kAudioInPort), feed = loopback(AvStreamer::kFeedPort);
    std::string pcm(320, '\x11'), media(1400, '\x22');
    sendto(tx, pcm.data(), pcm.size(), 0, reinterpret_cast<sockaddr*>(&audio), sizeof audio);
    sendto(tx, media.data(), media.size(), 0, reinterpret_cast<sockaddr*>(&feed), sizeof feed);
    // Datagrams on the audio-in port go to write_audio and those on the feed port to write_feed.
    // The empty one must not add a second feed entry.
    sendto(tx, "", 0, 0, reinterpret_cast<sockaddr*>(&feed), sizeof feed);  // empty: ignored
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> hold(links_.lock);
            return links_.audio.size() == 1 && links_.feed.size() == 1;
        },
        2000ms));
    EXPECT_EQ(pcm, links_.audio[0]);
    EXPECT_EQ(media, links_.feed[0]);
    close(tx);

    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in out = loopback(AvStreamer::kAudioOutPort);
    ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr*>(&out), sizeof out));
    // send_audio must reach the audio-out port from the audio-in port, so one socket both receives
    // and sends audio.
    EXPECT_EQ(320, server_.send_audio(pcm.data(), 320));
    char buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    EXPECT_EQ(320, recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len));
    EXPECT_EQ(AvStreamer::kAudioInPort, ntohs(from.sin_port));
    close(rx);
}

TEST_F(AvStreamerTest, PromptPumpRunsWithoutTraffic) {
    // The pump must run at least five more times within 2 s with no traffic at all.
    int before = links_.pumps;
    ASSERT_TRUE(wait_until([&] { return links_.pumps >= before + 5; }, 2000ms));
}

TEST(AvStreamerStart, TakenPortFailsTheStartCleanly) {
    AvStreamer first{g_thread_names};
    ASSERT_EQ(0, first.start());
    AvStreamer second{g_thread_names};
    // The second server cannot bind the ports the first holds. Its start fails with -1 and both
    // its video descriptors stay -1.
    EXPECT_EQ(-1, second.start());
    EXPECT_EQ(-1, second.m_video);
    EXPECT_EQ(-1, second.m_ex_video);
}

}  // namespace
