// The agent's ties to the daemon's services, as main.cpp makes them: the MESSAGE traffic it
// delivers reaches its observer on the loop thread with the call lock free (the router's
// handlers wait for the user interface), and the loop runs the periodic work added to it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "sipstack/SipContext.h"
#include "sipstack/SipEvent.h"
#include "tests/harness/AgentWorld.h"
#include "tests/harness/SignallingOnlyMedia.h"
#include "tests/harness/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// What the observer saw of one delivery, and whether another thread could take the call lock
// meanwhile.
struct Delivery {
    std::atomic<int> requests{0};
    std::atomic<int> on_loop_thread{0};
    std::atomic<int> call_lock_free{0};
};

class RecordingObserver : public SipAgentObserver {
public:
    void message_received(SipContext* ctx, const SipEvent* e) override {
        note();
        // Counted before the answer: the test reads the count as soon as the 200 is in.
        seen.requests.fetch_add(1);
        std::lock_guard<SipContext> lock(*ctx);
        ctx->message_send_answer(e->tid, 200, nullptr);
    }
    void note() {
        if (std::this_thread::get_id() == loop_thread.load()) seen.on_loop_thread.fetch_add(1);
        bool free = false;
        std::thread other([&] {
            if (agent->m_call_lock.try_lock()) {
                free = true;
                agent->m_call_lock.unlock();
            }
        });
        other.join();
        if (free) seen.call_lock_free.fetch_add(1);
    }

    OrvikSipTalk* agent = nullptr;
    std::atomic<std::thread::id> loop_thread{};
    Delivery seen;
};

RecordingObserver g_observer;
std::atomic<int> g_work_order_faults{0};
std::atomic<int> g_first_runs{0};
std::atomic<int> g_second_runs{0};

class Env : public orvik::test::AgentEnvironment {
protected:
    void prepare() override {
        ASSERT_TRUE(orvik::test::enter_private_network());
        std::filesystem::create_directories(files_.file("var"));
        std::filesystem::create_directories(files_.file("orvik"));
        ASSERT_TRUE(orvik::test::enter_private_mounts(files_.file("var"), files_.file("orvik")));
    }
    CallMedia* media() override { return &media_; }
    bool start_registrations() const override { return false; }
    void configure(OrvikSipTalk& agent) override {
        g_observer.agent = &agent;
        agent.set_observer(&g_observer);
        // The second piece of work sees the first one's pass already counted.
        agent.add_periodic([] {
            g_observer.loop_thread = std::this_thread::get_id();
            g_first_runs.fetch_add(1);
        });
        agent.add_periodic([] {
            if (g_second_runs.load() + 1 != g_first_runs.load()) g_work_order_faults.fetch_add(1);
            g_second_runs.fetch_add(1);
        });
    }

private:
    orvik::test::TempDir files_;
    orvik::test::SignallingOnlyMedia media_;
};

testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new Env);

// One request over UDP from 127.0.0.1:port to the agent; the answer's status line, "" when
// none came within the deadline.
std::string exchange(int sock, int port, const std::string& method, int cseq) {
    std::string branch = "z9hG4bK-ties-" + std::to_string(cseq);
    std::string body = "<params><event_url>/none</event_url></params>";
    std::string req = method + " sip:1011111@127.0.0.1:5060 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=" + branch + ";rport\r\n"
                      "Max-Forwards: 70\r\n"
                      "From: <sip:peer@127.0.0.1:" + std::to_string(port) + ">;tag=ties" + std::to_string(cseq) + "\r\n"
                      "To: <sip:1011111@127.0.0.1:5060>\r\n"
                      "Call-ID: ties-" + std::to_string(cseq) + "@127.0.0.1\r\n"
                      "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
                      "Content-Type: text/plain\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5060);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sendto(sock, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return {};
    std::string status;
    orvik::test::wait_until(
        [&] {
            char buf[4096];
            ssize_t n = recv(sock, buf, sizeof buf - 1, MSG_DONTWAIT);
            if (n <= 0) return false;
            std::string got(buf, size_t(n));
            if (got.rfind("SIP/2.0 1", 0) == 0) return false;  // provisional: keep waiting
            status = got.substr(0, 11);  // "SIP/2.0 nnn"
            return true;
        },
        10s);
    return status;
}

TEST(AgentTies, MessageReachesTheObserverOnTheLoopWithTheCallLockFree) {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof bound;
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&bound), len));
    ASSERT_EQ(0, getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len));
    int port = ntohs(bound.sin_port);

    EXPECT_EQ("SIP/2.0 200", exchange(sock, port, "MESSAGE", 1));
    EXPECT_EQ(1, g_observer.seen.requests.load());
    EXPECT_EQ(1, g_observer.seen.on_loop_thread.load());
    EXPECT_EQ(1, g_observer.seen.call_lock_free.load()) << "the observer ran under the call lock";

    // A request other than MESSAGE is the agent's own to acknowledge: nothing is delivered.
    EXPECT_EQ("SIP/2.0 200", exchange(sock, port, "OPTIONS", 2));
    EXPECT_EQ(1, g_observer.seen.requests.load());
    close(sock);
}

TEST(AgentTies, PeriodicWorkRunsOnEveryPassInTheOrderAdded) {
    auto& world = orvik::test::AgentEnvironment::world();
    int before = g_first_runs.load();
    ASSERT_TRUE(world.wait_passes(5));
    EXPECT_GE(g_first_runs.load() - before, 5);
    EXPECT_EQ(0, g_work_order_faults.load());
}

}  // namespace
