// A unit's memory under big out-of-dialog requests over UDP. A daemon on a private LAN gets
// requests of --size bytes (a text body, or with --headers short header lines) at --rate per second from one peer for --seconds,
// first OPTIONS, then MESSAGE (a fresh unit each), while another port of the peer sends a
// small OPTIONS every 200 ms. Printed for each: RssAnon before and its peak growth, whether
// the daemon lived (its memory watchdog did not end it), how the big requests were answered
// (200, 503 with Retry-After, none) and how many small OPTIONS were answered within 2 s. A
// program that prints figures, not a timing; as root.
//
//   sip_big_request_bench [--seconds S] [--rate N] [--size BYTES] [--headers]
//                         [--program daemon/voipd] [--env NAME=VALUE]...
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/TestSupport.h"
#include "tests/harness/Unit.h"
#include "tests/harness/UnitPeerLan.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvik::test::Unit;
using orvik::test::UnitConfig;

namespace {

constexpr const char* kNet = "10.82.0";
constexpr const char* kUnitIp = "10.82.0.2";

struct Options {
    int seconds = 20;
    int rate = 50;
    size_t size = 60000;
    bool headers = false;  // the bulk as short header lines, each parsed on its own
    std::string program = "daemon/voipd";
    std::vector<std::string> env;
};

long status_kb(pid_t pid, const char* field) {
    std::string status = orvik::test::read_file("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find(field);
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
}

std::string request(const std::string& method, int port, const std::string& id, size_t size, bool headers) {
    std::string head = method + " sip:100@" + kUnitIp + " SIP/2.0\r\nVia: SIP/2.0/UDP 10.82.0.3:" +
                       std::to_string(port) + ";rport;branch=z9hG4bK" + id + "\r\nFrom: <sip:p@10.82.0.3>;tag=" + id +
                       "\r\nTo: <sip:100@" + kUnitIp + ">\r\nCall-ID: " + id + "@peer\r\nCSeq: 1 " + method +
                       "\r\nMax-Forwards: 70\r\n";
    if (size <= head.size() + 64) return head + "Content-Length: 0\r\n\r\n";
    if (headers) {
        while (head.size() + 32 < size) head += "X-Pad: " + std::to_string(head.size() % 100) + "\r\n";
        return head + "Content-Length: 0\r\n\r\n";
    }
    std::string body(size - head.size() - 64, 'x');
    return head + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A UDP socket of the peer, in the peer's namespace (the calling thread must be there).
int peer_socket(int& port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

sockaddr_in unit_address() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5060);
    inet_pton(AF_INET, kUnitIp, &a.sin_addr);
    return a;
}

// Answers waiting on `fd`: the status of each, and the Call-ID it answered.
template <typename Fn>
void read_answers(int fd, int wait_ms, Fn on_answer) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return;
    static thread_local char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        std::string text(buf, static_cast<size_t>(n));
        if (text.compare(0, 8, "SIP/2.0 ") != 0) continue;
        size_t at = text.find("\r\nCall-ID: ");
        std::string id = at == std::string::npos ? "" : text.substr(at + 11, text.find("\r\n", at + 11) - at - 11);
        on_answer(atoi(text.c_str() + 8), id, text.find("\r\nRetry-After:") != std::string::npos);
    }
}

struct Flood {
    std::atomic<int> sent{0}, ok{0}, busy{0}, busy_without_retry{0}, other{0};
};

struct Probes {
    std::atomic<int> sent{0}, answered{0}, late{0};
};

void flood(const std::string& ns, const Options& o, const std::string& method, Flood& f,
           const std::atomic<bool>& quit) {
    if (!orvik::test::enter_named_network(ns)) return;
    int port = 0;
    int fd = peer_socket(port);
    sockaddr_in to = unit_address();
    auto start = Clock::now();
    while (!quit) {
        auto due = start + std::chrono::microseconds(1000000LL * f.sent / o.rate);
        if (Clock::now() >= due) {
            std::string text = request(method, port, "f" + std::to_string(f.sent.load()), o.size, o.headers);
            sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++f.sent;
        }
        read_answers(fd, 2, [&](int status, const std::string&, bool retry) {
            if (status == 200) ++f.ok;
            else if (status == 503) ++(retry ? f.busy : f.busy_without_retry);
            else if (status >= 200) ++f.other;
        });
    }
    close(fd);
}

void probe(const std::string& ns, Probes& p, const std::atomic<bool>& quit) {
    if (!orvik::test::enter_named_network(ns)) return;
    int port = 0;
    int fd = peer_socket(port);
    sockaddr_in to = unit_address();
    std::map<std::string, Clock::time_point> waiting;
    auto next = Clock::now();
    while (!quit) {
        if (Clock::now() >= next) {
            std::string id = "p" + std::to_string(p.sent++);
            std::string text = request("OPTIONS", port, id, 0, false);
            sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            waiting[id + "@peer"] = Clock::now();
            next += 200ms;
        }
        read_answers(fd, 10, [&](int status, const std::string& id, bool) {
            auto it = waiting.find(id);
            if (status < 200 || it == waiting.end()) return;
            ++(Clock::now() - it->second <= 2s ? p.answered : p.late);
            waiting.erase(it);
        });
    }
    close(fd);
}

int run(const Options& o, orvik::test::UnitPeerLan& lan, const std::string& method) {
    UnitConfig cfg;
    cfg.netns = lan.unit_ns;
    cfg.env = o.env;
    cfg.program = o.program;
    Unit unit(cfg);
    if (!unit.start() || !orvik::test::wait_until([&] { return unit.sip_loop_runs(); }, 20000ms)) {
        fprintf(stderr, "the unit did not start:\n%s\n", unit.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(1s);  // start-up's own allocations settle
    long before = status_kb(unit.pid(), "RssAnon:");
    long peak = before;
    Flood f;
    Probes p;
    std::atomic<bool> quit{false};
    std::thread flooder([&] { flood(lan.peer_ns, o, method, f, quit); });
    std::thread prober([&] { probe(lan.peer_ns, p, quit); });
    auto end = Clock::now() + std::chrono::seconds(o.seconds);
    while (Clock::now() < end && unit.running()) {
        peak = std::max(peak, status_kb(unit.pid(), "RssAnon:"));
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);  // the last answers
    quit = true;
    flooder.join();
    prober.join();
    bool lived = unit.running() && unit.output().find("force exit") == std::string::npos;
    printf("%-7s %zu B (%s) at %d/s for %d s: RssAnon before %ld kB, peak growth %ld kB; daemon %s; "
           "sent %d, answered 200 %d, 503+Retry-After %d, 503 without %d, other %d; "
           "small OPTIONS answered %d of %d (%d late)\n",
           method.c_str(), o.size, o.headers ? "short headers" : "body", o.rate, o.seconds, before, peak - before,
           lived ? "lived" : "ended (watchdog)", f.sent.load(), f.ok.load(), f.busy.load(),
           f.busy_without_retry.load(), f.other.load(), p.answered.load(), p.sent.load(), p.late.load());
    fflush(stdout);
    return lived ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--seconds" && more) o.seconds = atoi(argv[++i]);
        else if (a == "--rate" && more) o.rate = std::max(1, atoi(argv[++i]));
        else if (a == "--size" && more) o.size = strtoul(argv[++i], nullptr, 10);
        else if (a == "--headers") o.headers = true;
        else if (a == "--program" && more) o.program = argv[++i];
        else if (a == "--env" && more) o.env.push_back(argv[++i]);
        else {
            fprintf(stderr,
                    "usage: %s [--seconds S] [--rate N] [--size BYTES] [--headers] "
                    "[--program daemon/voipd] [--env NAME=VALUE]...\n",
                    argv[0]);
            return 2;
        }
    }
    orvik::test::UnitPeerLan lan;
    if (!lan.up("orvik-big", kNet)) {
        fprintf(stderr, "no LAN (run as root)\n");
        return 1;
    }
    int status = 0;
    for (const char* method : {"OPTIONS", "MESSAGE"}) status = std::max(status, run(o, lan, method));
    return status;
}
