// omsg round trip (new socket, request, select, reply parse) against a bare UDP
// sendto/recv round trip over the same loopback; read the ratio of the two.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/omsg.h"
#include "tests/harness/TestSupport.h"

namespace {

constexpr int kEchoPort = 9899;
const char kBody[] = "<params><url>sip:101@10.0.0.2</url><index>1</index></params>";

void on_echo(const char* body) { omsg_reply(200, body); }

bool setup() {
    static bool ok = [] {
        orvik::test::enter_private_network();  // falls back to the host's loopback without root
        if (omsg_init("/talk") != 0 || omsg_register("/talk/echo", on_echo) != 0) return false;
        // Bound before the first request, so none is lost.
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kEchoPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        std::thread([fd] {
            char buf[32768];
            for (;;) {
                sockaddr_in peer{};
                socklen_t len = sizeof(peer);
                ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &len);
                if (n > 0) sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&peer), len);
            }
        }).detach();
        return true;
    }();
    return ok;
}

void BM_BareUdpRoundTrip(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("no loopback service");
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kEchoPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{0, 400000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char buf[32768];
    for (auto _ : state) {
        sendto(fd, kBody, sizeof(kBody) - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        if (recv(fd, buf, sizeof(buf), 0) <= 0) return state.SkipWithError("no echo");
    }
    close(fd);
}
BENCHMARK(BM_BareUdpRoundTrip)->UseRealTime();

void BM_OmsgRoundTrip(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("no omsg service");
    omsg client;
    for (auto _ : state) {
        if (client.request("/talk/echo", kBody) != 200) return state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_OmsgRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
