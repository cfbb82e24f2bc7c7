// Call set-up (INVITE sent until the caller's interface gets "/ui/talk/play") and teardown
// (hang-up until the callee reports the end) between two SIP agents on this host, median of
// 100 calls, next to the same figures of two SIPp instances (the floor) as ratios.
// The callee's interface answers at once, as SIPp's callee does. Both agents keep the
// device's ports: the callee runs in a network namespace of its own, behind a veth pair.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Globals.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "tests/harness/SignallingOnlyMedia.h"
#include "tests/harness/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 100;
constexpr const char* kCalleeUri = "sip:1011111@10.77.0.2:5060";

// The callee's network namespace.
std::string g_callee_ns;


// The user-interface socket on the loopback of the calling thread's network namespace.
int ui_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9801);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// The user-interface process of both agents: answers every request, counts the ones the
// figures need, and answers the callee's ringing call. Each agent reaches it on its own
// namespace's loopback. Its thread lives in the callee's namespace, where the callee's
// answer must run: the agent takes its Contact address from the calling thread's eth0.
class Ui {
public:
    explicit Ui(OrvikSipTalk& callee) : callee_(callee) {
        fds_[0] = ui_socket();
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] {
            if (orvik::test::enter_named_network(g_callee_ns)) fds_[1] = ui_socket();
            ready.set_value();
            loop();
        });
        ready.get_future().wait();
    }
    ~Ui() {
        quit_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    // Waits until `path` has been seen `count` times; the time it was last seen.
    Clock::time_point wait(const std::string& path, int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, std::chrono::seconds(10), [&] { return seen(path) >= count; });
        return last_[path];
    }

private:
    int seen(const std::string& p) { return counts_.count(p) ? counts_[p] : 0; }
    void loop() {
        char buf[65536];
        pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        while (!quit_) {
            if (poll(fds, 2, 100) <= 0) continue;
            for (const pollfd& p : fds)
                if (p.revents & POLLIN) serve(p.fd, buf, sizeof buf);
        }
    }
    void serve(int fd, char* buf, size_t size) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, size - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        auto t = Clock::now();
        buf[n] = 0;
        std::string path;
        std::istringstream(buf + 5) >> path;  // "POST <path> MSG/1.0"
        const char* reply = "MSG/1.0 200 OK\r\n\r\n";
        sendto(fd, reply, strlen(reply), 0, reinterpret_cast<sockaddr*>(&from), len);
        if (path == "/ui/sip/result" && strstr(buf, "<result>480</result>")) path = "/ui/sip/result 480";
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_[path];
            last_[path] = t;
        }
        cond_.notify_all();
        if (path == "/ui/talk/start") callee_.answer(0, nullptr);
    }
    OrvikSipTalk& callee_;
    int fds_[2] = {-1, -1};  // this namespace's loopback, the callee's
    std::atomic<bool> quit_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::map<std::string, int> counts_;
    std::map<std::string, Clock::time_point> last_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// SIPp calling SIPp: the same two figures from its message log (microsecond time stamps).
bool sipp_floor(double* setup, double* teardown) {
    orvik::test::TempDir dir;
    orvik::test::Process uas({"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", "5290", "-nostdin"}, dir.file("uas.out"));
    usleep(300000);
    orvik::test::Process uac({"sipp", "127.0.0.1:5290", "-sf", orvik::test::source_path("bench/sip_floor_uac.xml"), "-i",
                              "127.0.0.1", "-p", "5291", "-m", std::to_string(kCalls), "-l", "1", "-r", "1000",
                              "-trace_msg", "-message_file", dir.file("msgs.log"), "-nostdin"},
                             dir.file("uac.out"));
    if (uac.wait(std::chrono::seconds(60)) != 0) return false;
    uas.stop();
    std::istringstream log(orvik::test::read_file(dir.file("msgs.log")));
    std::string line, stamp;
    double invite = -1, bye = -1;
    std::vector<double> s, t;
    while (std::getline(log, line)) {
        if (line.rfind("-----", 0) == 0) {
            stamp = line.substr(line.size() - 15);  // hh:mm:ss.uuuuuu
            continue;
        }
        double now = std::stod(stamp.substr(0, 2)) * 3600e3 + std::stod(stamp.substr(3, 2)) * 60e3 +
                     std::stod(stamp.substr(6)) * 1e3;
        if (line.rfind("INVITE ", 0) == 0) invite = now;
        if (line.rfind("BYE ", 0) == 0) bye = now;
        if (line.rfind("SIP/2.0 200", 0) == 0) {
            if (invite >= 0) s.push_back(now - invite);
            else if (bye >= 0) t.push_back(now - bye);
            invite = bye = -1;
        }
    }
    *setup = median(s);
    *teardown = median(t);
    return s.size() == kCalls && t.size() == kCalls;
}

void BM_CallSetupAndTeardown(benchmark::State& state) {
    // Signalling only: the media of a call is not part of these figures.
    orvik::test::SignallingOnlyMedia media_a, media_b;
    OrvikSipTalk caller, callee;
    caller.set_media(&media_a);
    callee.set_media(&media_b);
    caller.init();
    caller.start();
    std::atomic<bool> quit{false};
    std::thread la([&] { caller.run_until(quit); });
    // Network namespaces are per thread: the callee's sockets, and the threads it starts,
    // are made on this one, in its namespace.
    std::promise<bool> callee_ready;
    std::thread lb([&] {
        bool joined = orvik::test::enter_named_network(g_callee_ns);
        if (joined) {
            callee.init();
            callee.start();
        }
        callee_ready.set_value(joined);
        if (joined) callee.run_until(quit);
    });
    if (!callee_ready.get_future().get()) {
        quit = true;
        la.join();
        lb.join();
        state.SkipWithError("the callee could not join its network namespace");
        return;
    }
    std::vector<double> setup, teardown;
    {
        Ui ui(callee);
        for (auto _ : state) {
            for (int i = 1; i <= kCalls; ++i) {
                auto t0 = Clock::now();
                caller.invite(kCalleeUri, 0, nullptr);
                auto t1 = ui.wait("/ui/talk/play", i);
                auto t2 = Clock::now();
                caller.stop_talk();
                auto t3 = ui.wait("/ui/sip/result 480", i);
                setup.push_back(ms(t1 - t0));
                teardown.push_back(ms(t3 - t2));
                while (callee.busy() || caller.busy()) usleep(1000);
            }
        }
    }
    quit = true;
    la.join();
    lb.join();
    double floor_setup = 0, floor_teardown = 0;
    if (!sipp_floor(&floor_setup, &floor_teardown)) state.SkipWithError("SIPp floor run failed");
    state.counters["setup_ms"] = median(setup);
    state.counters["teardown_ms"] = median(teardown);
    state.counters["sipp_setup_ms"] = floor_setup;
    state.counters["sipp_teardown_ms"] = floor_teardown;
    state.counters["setup_ratio"] = floor_setup > 0 ? median(setup) / floor_setup : 0;
    state.counters["teardown_ratio"] = floor_teardown > 0 ? median(teardown) / floor_teardown : 0;
}
BENCHMARK(BM_CallSetupAndTeardown)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The callee's namespace is held by a mount in a mount namespace of the bench's own, so
    // it goes with the bench however the bench ends.
    if (!orvik::test::enter_private_network() || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fprintf(stderr, "sip_call_bench: needs root (private network and mount namespaces)\n");
        return 1;
    }
    // The callee's side of the pair is its eth0 too: the agent takes its address from there.
    g_callee_ns = "orvik-bench-" + std::to_string(getpid());
    const std::string in_ns = "ip -n " + g_callee_ns + " ";
    const std::string net = "ip link add eth0 type veth peer name eth0-far && ip addr add 10.77.0.1/24 dev eth0 && "
                            "ip link set eth0 up && ip netns add " + g_callee_ns + " && ip link set eth0-far netns " +
                            g_callee_ns + " && " + in_ns + "link set eth0-far name eth0 && " + in_ns +
                            "addr add 10.77.0.2/24 dev eth0 && " + in_ns + "link set lo up && " + in_ns +
                            "link set eth0 up";
    int status = 1;
    if (system(net.c_str()) != 0) {
        fprintf(stderr, "sip_call_bench: cannot make the callee's network namespace\n");
    } else {
        g_sys_config.load(1);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
    }
    system(("ip netns del " + g_callee_ns + " 2>/dev/null").c_str());
    return status;
}
