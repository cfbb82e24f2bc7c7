// SIP service while TCP peers pipeline OPTIONS and never read the answers: one thread serves
// a UDP and a TCP context the way the daemon's loop does, and a UDP OPTIONS every 100 ms
// measures how late it answers. Printed for none (the baseline), 1, 20 and 100 such peers
// (reconnecting whenever they are cut off): the worst UDP answer and its ratio to the
// baseline, the probes unanswered, the resident size before, during and after. Then 260 idle
// connections from one address, and whether a new caller's OPTIONS over TCP is answered. A
// program that prints figures, not a timing.
#include "tests/sipstack/LoopedUnit.h"

#include "sipstack/SipContext.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace orvik::sip;
using namespace orvik::sip::test;
using Clock = std::chrono::steady_clock;

namespace {

// After handing free heap back, as the daemon does before its memory watchdog reads it.
long rss_kb() {
    malloc_trim(0);
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "RssAnon:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

// Peers that write OPTIONS as fast as the unit takes them and never read; one cut off
// connects again.
class SlowReaders {
public:
    SlowReaders(int port, int n) : port_(port), fds_(n, -1) {
        thread_ = std::thread([this] { run(); });
    }
    ~SlowReaders() {
        quit_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    unsigned long reconnects() const { return reconnects_; }

private:
    void run() {
        std::vector<std::string> pending(fds_.size());
        unsigned serial = 0;
        while (!quit_) {
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0) {
                    fds_[i] = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                    sockaddr_in a = loopback(port_);
                    connect(fds_[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
                    pending[i].clear();
                    ++reconnects_;
                }
                for (int k = 0; k < 64; ++k) {
                    if (pending[i].empty())
                        for (int m = 0; m < 16; ++m)
                            pending[i] += request("OPTIONS", "TCP", port_, "s" + std::to_string(i) + "x" + std::to_string(++serial));
                    ssize_t r = send(fds_[i], pending[i].data(), pending[i].size(), MSG_NOSIGNAL);
                    if (r > 0) {
                        pending[i].erase(0, static_cast<size_t>(r));
                        continue;
                    }
                    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    close(fds_[i]);
                    fds_[i] = -1;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    int port_;
    std::vector<int> fds_;
    std::atomic<bool> quit_{false};
    std::atomic<unsigned long> reconnects_{0};
    std::thread thread_;
};

struct ProbeResult {
    double worst_ms = 0;
    int sent = 0;
    int unanswered = 0;
};

// A UDP OPTIONS every 100 ms for `seconds`, then a second for the last answers.
ProbeResult probe_udp(int port, int seconds) {
    OptionsProbe probe(port);
    Clock::time_point stop_sending = Clock::now() + std::chrono::seconds(seconds);
    Clock::time_point next = Clock::now();
    for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= stop_sending + std::chrono::seconds(1) || (now >= stop_sending && probe.waiting() == 0)) break;
        if (now >= next && now < stop_sending) {
            probe.send();
            next += std::chrono::milliseconds(100);
        }
        probe.receive(5);
    }
    ProbeResult r;
    r.worst_ms = probe.worst_ms;
    r.sent = probe.sent;
    r.unanswered = probe.waiting();
    return r;
}

// The worst UDP answer with no slow reader at all, measured first: each row is also given
// as a ratio to it.
double g_baseline_ms = 0;

void slow_readers_row(int n) {
    LoopedUnit server(SipProtocol::tcp);
    long before = rss_kb();
    ProbeResult r;
    long during;
    unsigned long reconnects = 0;
    if (n == 0) {
        r = probe_udp(server.udp.port(), 6);
        during = rss_kb();
        g_baseline_ms = r.worst_ms;
    } else {
        SlowReaders readers(server.streams.port(), n);
        r = probe_udp(server.udp.port(), 6);
        during = rss_kb();
        reconnects = readers.reconnects();
    }
    // The unit closes its side of the connections; its memory comes back.
    auto end = Clock::now() + std::chrono::seconds(30);
    while (server.streams.connection_count() > 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t left = server.streams.connection_count();
    long after = rss_kb();
    double ratio = g_baseline_ms > 0 ? r.worst_ms / g_baseline_ms : 0;
    printf("%3d slow readers: worst UDP answer %7.0f ms (%.1fx no reader), %d of %d unanswered, %lu connects; "
           "RssAnon %ld -> %ld -> %ld kB, %zu connections left\n",
           n, r.worst_ms, ratio, r.unanswered, r.sent, reconnects, before, during, after, left);
    fflush(stdout);
}

void new_caller_at_cap() {
    LoopedUnit server(SipProtocol::tcp);
    std::vector<int> idle;
    for (int i = 0; i < 260; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(server.streams.port());
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) idle.push_back(fd);
        else close(fd);
    }
    // Every idle one accepted (or refused) before the caller comes.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(server.streams.port());
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string text = request("OPTIONS", "TCP", server.streams.port(), "caller");
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    Clock::time_point start = Clock::now();
    bool answered = ::poll(&p, 1, 5000) > 0 && recv(fd, buf, sizeof buf, 0) > 0 &&
                    std::string(buf, 12) == "SIP/2.0 200 ";
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    size_t open = 0;
    for (int i : idle) {
        char c;
        if (recv(i, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++open;
        close(i);
    }
    close(fd);
    printf("260 idle connections: new caller %s (%.0f ms), %zu idle ones still open\n",
           answered ? "answered" : "NOT answered", ms, open);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    SipContext::init_library();
    std::vector<int> rows = {0, 1, 20, 100};
    if (argc > 1) {
        rows.assign(1, 0);
        for (int i = 1; i < argc; ++i) rows.push_back(atoi(argv[i]));
    }
    for (int n : rows)
        if (n >= 0) slow_readers_row(n);
    new_caller_at_cap();
    return 0;
}
