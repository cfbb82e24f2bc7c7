// SIP service while TCP peers pipeline OPTIONS and never read the answers: one thread serves
// a UDP and a TCP context the way the daemon's loop does, and a UDP OPTIONS every 100 ms
// measures how late it answers. Printed for none (the baseline), 1, 20 and 100 such peers
// (reconnecting whenever they are cut off): the worst UDP answer and its ratio to the
// baseline, the probes unanswered, the resident size before, during and after. Then 260 idle
// connections from one address, and whether a new caller's OPTIONS over TCP is answered. Then
// 256 peers that pipeline OPTIONS of 15 kB and never read, from one address and from 16: the
// peak growth of RssAnon, the UDP probes answered, and RssAnon 30 s after they are gone. Then
// 1000 requests that each make the unit open a connection to their host to answer: the
// connections held to it, and whether a new caller from another address is answered. A
// program that prints figures, not a timing.
#include "tests/sipstack/LoopedUnit.h"

#include "sipstack/SipContext.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
        RawSlowReaders readers(server.streams.port(), n);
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
    // The caller is another host: one address holds only its share.
    int fd = connect_from("127.0.0.2", server.streams.port());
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

// Slow readers in a process of their own, so that RssAnon is the unit's alone.
pid_t readers_process(int port, int n, size_t size, int addresses) {
    pid_t pid = fork();
    if (pid == 0) {
        RawSlowReaders readers(port, n, size, addresses);
        for (;;) pause();
    }
    return pid;
}

// 256 peers pipelining big OPTIONS for `seconds`, RssAnon sampled meanwhile.
void big_readers_row(int n, size_t size, int addresses, int seconds) {
    LoopedUnit server(SipProtocol::tcp);
    long before = rss_kb();
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{before};
    std::atomic<size_t> most_queued{0}, most_connections{0};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), rss_kb());
            most_queued = std::max(most_queued.load(), server.streams.queued_bytes());
            most_connections = std::max(most_connections.load(), server.streams.connection_count());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    ProbeResult r;
    pid_t readers = readers_process(server.streams.port(), n, size, addresses);
    r = probe_udp(server.udp.port(), seconds);
    kill(readers, SIGKILL);
    waitpid(readers, nullptr, 0);
    sampling = false;
    sampler.join();
    auto end = Clock::now() + std::chrono::seconds(30);
    while (server.streams.connection_count() > 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t left = server.streams.connection_count();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    long after = rss_kb();
    printf("%d readers of %zu B OPTIONS from %d address%s, %d s: RssAnon peak +%ld kB, most queued %zu kB on at most "
           "%zu connections, UDP %d of %d answered; 30 s after they close RssAnon %+ld kB, %zu connections and %zu "
           "transactions left\n",
           n, size, addresses, addresses == 1 ? "" : "es", seconds, peak - before, most_queued / 1024,
           most_connections.load(), r.sent - r.unanswered, r.sent, after - before, left,
           server.streams.transaction_count());
    fflush(stdout);
}

// Requests whose answers make the unit open connections to their host, which holds them.
void answer_cycles_row(int cycles) {
    LoopedUnit server(SipProtocol::tcp);
    AnswerTaker peer(400);
    int done = 0;
    for (int i = 0; i < cycles; ++i)
        if (peer.cycle(server.streams.port())) ++done;
    // The unit has answered the last one before its connections are counted.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    size_t held = peer.open();  // as the host sees them
    bool answered = tcp_caller_answered("127.0.0.2", server.streams.port());
    printf("%d answer cycles from one host (%d sent): the unit holds %zu connections to it (%zu in all); a new "
           "caller from another host %s\n",
           cycles, done, held, server.streams.connection_count(), answered ? "answered" : "NOT answered");
    fflush(stdout);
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
    big_readers_row(256, 15000, 1, 10);
    big_readers_row(256, 15000, 16, 10);
    answer_cycles_row(1000);
    return 0;
}
