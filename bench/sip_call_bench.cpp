// Call set-up (INVITE sent until the caller's interface gets "/ui/talk/play") and teardown
// (hang-up until the callee reports the end) between two SIP agents on this host, median of
// 100 calls, as ratios to SIPp calling SIPp and to baresip calling baresip (auto-answer, timed
// on the wire of the same veth link). Our calls are also timed on that wire (INVITE to its 200,
// BYE to its 200), the baresip figures' own yardstick. Also: the processor time of the idle SIP loop over 20 s
// next to an idle baresip, and SIPp's flood of 1000 INVITEs at 100/s to the callee in
// do-not-disturb (answers per second, share answered within 500 ms, how many of them were the
// SIP layer's immediate 503).
// The callee's interface answers at once, as SIPp's callee does. Both agents keep the
// device's ports: the callee runs in a network namespace of its own, behind a veth pair.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pthread.h>
#include <dirent.h>
#include <sys/stat.h>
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

#include "base/SysConfig.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "sipstack/SipContext.h"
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

    // The callee's interface says do-not-disturb from now on.
    void set_dnd(bool on) { dnd_ = on; }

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
        if (path == "/ui/dnd" && dnd_) reply = "MSG/1.0 200 OK\r\n\r\n<params><dnd>1</dnd></params>";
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
    std::atomic<bool> dnd_{false};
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


// SIP packets on the bench's eth0, as they pass: the time from each INVITE (BYE) to the 200 that
// answers it. Sees any pair of peers without their help.
class WireWatch {
public:
    WireWatch() {
        // All protocols: a socket bound to IP alone is not shown the packets leaving.
        fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_ALL);
        a.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
        if (fd_ >= 0) bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The kernel's time of each packet: a late reader must not shorten or stretch the figures.
        int on = 1;
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        thread_ = std::thread([this] { loop(); });
    }
    ~WireWatch() {
        quit_ = true;
        thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Waits until `count` INVITE (or BYE) transactions were answered with 200.
    bool wait(bool bye, size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return (bye ? teardown_ : setup_).size() >= count; });
    }
    std::vector<double> setup() {
        std::lock_guard<std::mutex> lock(mutex_);
        return setup_;
    }
    std::vector<double> teardown() {
        std::lock_guard<std::mutex> lock(mutex_);
        return teardown_;
    }

private:
    void loop() {
        char buf[65536];
        while (!quit_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            sockaddr_ll from{};
            iovec iov{buf, sizeof buf - 1};
            char control[CMSG_SPACE(sizeof(timespec))];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd_, &msg, 0);
            // Each packet is seen leaving and, on a veth, nowhere else: outgoing ones only once.
            if (n < 28 || from.sll_protocol != htons(ETH_P_IP)) continue;
            double t = -1;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    t = ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
                }
            if (t < 0) continue;
            size_t ihl = (buf[0] & 15) * 4u;
            if (buf[9] != 17 || (size_t)n < ihl + 8) continue;
            std::string text(buf + ihl + 8, (size_t)n - ihl - 8);
            ++packets_;
            note(text, t);
        }
    }
    void note(const std::string& text, double t) {
        std::string cseq;
        size_t at = text.find("\nCSeq:");
        if (at != std::string::npos) cseq = text.substr(at + 7, text.find('\r', at) - at - 7);
        std::string call = cseq + "|" + call_id(text);
        std::lock_guard<std::mutex> lock(mutex_);
        if (text.rfind("INVITE ", 0) == 0 || text.rfind("BYE ", 0) == 0) {
            if (!started_.count(call)) started_[call] = t;  // retransmissions keep the first
        } else if (text.rfind("SIP/2.0 200", 0) == 0 && started_.count(call)) {
            double d = t - started_[call];
            started_.erase(call);
            (cseq.find("BYE") != std::string::npos ? teardown_ : setup_).push_back(d);
            cond_.notify_all();
        }
    }
    static std::string call_id(const std::string& text) {
        size_t at = text.find("\nCall-ID:");
        if (at == std::string::npos) at = text.find("\ni:");
        if (at == std::string::npos) return {};
        return text.substr(at, text.find('\r', at) - at);
    }
    int fd_ = -1;
    std::atomic<bool> quit_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;

public:
    std::atomic<int> packets_{0};

private:
    std::map<std::string, double> started_;  // ms of the realtime clock
    std::vector<double> setup_, teardown_;
};

// A baresip config dir: G.711 only, no microphone or speaker (signalling is measured), one account.
std::string baresip_dir(const orvik::test::TempDir& dir, const std::string& name, const std::string& ip, bool control,
                        bool auto_answer) {
    std::string d = dir.file(name);
    mkdir(d.c_str(), 0755);
    std::string config = "poll_method poll\nsip_listen " + ip + ":5060\nmodule_path /usr/lib/baresip/modules\n"
                         "module g711.so\naudio_source none\naudio_player none\n"
                         "audio_alert none\nmodule_app account.so\nrtp_ports 10000-10100\n";
    if (control) config += "module_app menu.so\nmodule_app ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:4444\n";
    orvik::test::write_file(d + "/config", config);
    orvik::test::write_file(d + "/accounts", "<sip:" + name + "@" + ip + ">;regint=0" +
                                                 (auto_answer ? ";answermode=auto" : "") + "\n");
    orvik::test::write_file(d + "/contacts", "");
    return d;
}

// One command to baresip's TCP control (a netstring of JSON).
bool baresip_command(int fd, const std::string& command, const std::string& params) {
    std::string json = "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"b\"}";
    std::string wire = std::to_string(json.size()) + ":" + json + ",";
    return send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == (ssize_t)wire.size();
}

int connect_control() {
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(4444);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        usleep(20000);
    }
    return -1;
}

// Drains what baresip's control said; nothing of it is needed.
void drain(int fd) {
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// baresip calling baresip (auto-answer) on the same link: the median set-up and teardown seen
// on the wire.
bool baresip_pair(double* setup, double* teardown) {
    orvik::test::TempDir dir;
    std::string callee_dir = baresip_dir(dir, "callee", "10.77.0.2", false, true);
    std::string caller_dir = baresip_dir(dir, "caller", "10.77.0.1", true, false);
    orvik::test::Process callee({"ip", "netns", "exec", g_callee_ns, "baresip", "-f", callee_dir}, dir.file("callee.out"));
    orvik::test::Process caller({"baresip", "-f", caller_dir}, dir.file("caller.out"));
    int fd = connect_control();
    if (fd < 0) {
        fprintf(stderr, "baresip's control did not answer: %s\n", orvik::test::read_file(dir.file("caller.out")).c_str());
        return false;
    }
    usleep(300000);  // the callee's listener
    WireWatch wire;
    bool ok = wire.ok();
    for (size_t i = 1; ok && i <= (size_t)kCalls; ++i) {
        ok = baresip_command(fd, "dial", "sip:callee@10.77.0.2") && wire.wait(false, i);
        ok = ok && baresip_command(fd, "hangup", "") && wire.wait(true, i);
        drain(fd);
    }
    close(fd);
    caller.stop();
    callee.stop();
    if (!ok) fprintf(stderr, "wire: %d SIP packets, %zu set-ups\n%s\n%s\n", wire.packets_.load(), wire.setup().size(), orvik::test::read_file(dir.file("caller.out")).c_str(),
                     orvik::test::read_file(dir.file("callee.out")).c_str());
    *setup = median(wire.setup());
    *teardown = median(wire.teardown());
    return ok;
}

// Processor time (user + system) of process `pid` so far, in ms.
double process_cpu_ms(pid_t pid) {
    std::string stat = orvik::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

double thread_cpu_ms(std::thread& t) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

constexpr int kIdleSeconds = 20;

// An idle baresip, its processor time over the idle window.
double baresip_idle_ms() {
    orvik::test::TempDir dir;
    std::string d = baresip_dir(dir, "idle", "10.77.0.1", false, true);
    orvik::test::Process idle({"baresip", "-f", d}, dir.file("idle.out"));
    sleep(1);  // past its start-up
    double before = process_cpu_ms(idle.pid());
    sleep(kIdleSeconds);
    double after = process_cpu_ms(idle.pid());
    idle.stop();
    return before < 0 || after < 0 ? -1 : after - before;
}

// SIPp sends 1000 INVITEs at 100/s to a unit in do-not-disturb: how many were answered, how
// fast, and the share answered within 500 ms (before SIPp's first retransmission).
struct Flood {
    int answered = 0;
    double per_second = 0;
    double within_500ms = 0;
};

Flood sipp_flood(int invites) {
    Flood f;
    orvik::test::TempDir dir;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(dir.path().c_str()) != 0) return f;  // SIPp's rtt file goes here
    orvik::test::Process uac({"sipp", "10.77.0.2:5060", "-sf", orvik::test::source_path("tests/sip/scenarios/uac_flood_dnd.xml"),
                              "-i", "10.77.0.1", "-p", "5391", "-m", std::to_string(invites), "-r", "100", "-l", "5000",
                              "-timeout", "60s", "-trace_rtt", "-rtt_freq", "1", "-nostdin"},
                             dir.file("flood.out"));
    uac.wait(std::chrono::seconds(90));
    if (chdir(cwd) != 0) return f;
    // SIPp names the file after the scenario and its process id.
    std::string rtt;
    if (DIR* d = opendir(dir.path().c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 8 && name.compare(name.size() - 8, 8, "_rtt.csv") == 0) rtt = orvik::test::read_file(dir.file(name));
        }
        closedir(d);
    }
    std::istringstream in(rtt);
    std::string line;
    std::getline(in, line);  // column names
    double first = -1, last = -1;
    int in_time = 0;
    while (std::getline(in, line)) {
        double at = 0, took = 0;
        if (sscanf(line.c_str(), "%lf;%lf", &at, &took) != 2) continue;
        ++f.answered;
        in_time += took <= 500;
        if (first < 0) first = at;
        last = at;
    }
    if (f.answered > 1 && last > first) f.per_second = (f.answered - 1) * 1000.0 / (last - first);
    if (f.answered) f.within_500ms = double(in_time) / invites;
    if (!f.answered) fprintf(stderr, "flood: no answers timed\n%s\n", orvik::test::read_file(dir.file("flood.out")).c_str());
    return f;
}

void BM_CallSetupAndTeardown(benchmark::State& state) {
    // The baselines first, while the device's ports are still free.
    double floor_setup = 0, floor_teardown = 0;
    if (!sipp_floor(&floor_setup, &floor_teardown)) state.SkipWithError("SIPp floor run failed");
    double bs_setup = 0, bs_teardown = 0;
    if (!baresip_pair(&bs_setup, &bs_teardown)) state.SkipWithError("baresip pair run failed");
    double bs_idle = baresip_idle_ms();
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
    // The same calls timed on the wire as well, the yardstick the baresip figures use.
    std::vector<double> wire_setup, wire_teardown;
    {
        Ui ui(callee);
        WireWatch wire;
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
                wire.wait(true, i);
                while (callee.busy() || caller.busy()) usleep(1000);
            }
        }
        wire_setup = wire.setup();
        wire_teardown = wire.teardown();
        // Idle: nothing on the wire, the loops only pass; the caller's loop thread is timed.
        double before = thread_cpu_ms(la);
        sleep(kIdleSeconds);
        state.counters["idle_loop_cpu_ms_20s"] = thread_cpu_ms(la) - before;
        ui.set_dnd(true);
        unsigned long dropped_before = callee.m_udp->dropped();
        Flood f = sipp_flood(1000);
        state.counters["flood_refused_503"] = static_cast<double>(callee.m_udp->dropped() - dropped_before);
        state.counters["flood_answered"] = f.answered;
        state.counters["flood_answers_per_s"] = f.per_second;
        state.counters["flood_within_500ms"] = f.within_500ms;
    }
    quit = true;
    la.join();
    lb.join();
    state.counters["baresip_setup_ms"] = bs_setup;
    state.counters["baresip_teardown_ms"] = bs_teardown;
    state.counters["setup_ratio_baresip"] = bs_setup > 0 ? median(setup) / bs_setup : 0;
    state.counters["teardown_ratio_baresip"] = bs_teardown > 0 ? median(teardown) / bs_teardown : 0;
    state.counters["baresip_idle_cpu_ms_20s"] = bs_idle;
    state.counters["wire_setup_ms"] = median(wire_setup);
    state.counters["wire_teardown_ms"] = median(wire_teardown);
    state.counters["wire_setup_ratio_baresip"] = bs_setup > 0 ? median(wire_setup) / bs_setup : 0;
    state.counters["wire_teardown_ratio_baresip"] = bs_teardown > 0 ? median(wire_teardown) / bs_teardown : 0;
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
