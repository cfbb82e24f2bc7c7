// omsg round trip (new socket, request, select, reply parse, server dispatch) against a bare
// UDP round trip that carries the same request and reply bytes over the same loopback.
// Every row reports "x_udp": its time per round trip over the bare round trip's, both
// measured in this run for the same body size.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/omsg.h"
#include "tests/harness/TestSupport.h"

namespace {

constexpr int kEchoPort = 9899;
const char kPath[] = "/talk/echo";
const char kCallBody[] = "<params><url>sip:101@10.0.0.2</url><index>1</index></params>";

void on_echo(const char* body) { omsg_reply(200, body); }

// The body of a row: the call request's own size, or one of `size` bytes of XML-like text.
std::string body_of(int size) {
    if (size <= 0) return kCallBody;
    std::string b = "<params><data>";
    while (b.size() + 16 < static_cast<size_t>(size)) b += "0123456789abcdef";
    return b + "</data></params>";
}

bool setup() {
    static bool ok = [] {
        orvik::test::enter_private_network();  // falls back to the host's loopback without root
        if (omsg_init("/talk") != 0 || omsg_register(kPath, on_echo) != 0) return false;
        // Bound before the first request, so none is lost.
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kEchoPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        // Answers a request datagram with the reply datagram omsg would send: the same bytes.
        std::thread([fd] {
            static char in[32768], out[32768];
            const char sep[] = "\r\n\r\n";
            const char head[] = "MSG/1.0 200 OK\r\n\r\n";
            for (;;) {
                sockaddr_in peer{};
                socklen_t len = sizeof(peer);
                ssize_t n = recvfrom(fd, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&peer), &len);
                if (n <= 0) continue;
                const char* body = static_cast<const char*>(memmem(in, n, sep, 4));
                body = body ? body + 4 : in + n;
                size_t blen = in + n - body;
                memcpy(out, head, sizeof(head) - 1);
                memcpy(out + sizeof(head) - 1, body, blen);
                sendto(fd, out, sizeof(head) - 1 + blen, 0, reinterpret_cast<sockaddr*>(&peer), len);
            }
        }).detach();
        return true;
    }();
    return ok;
}

// One bare round trip: the omsg request's bytes out, the reply's bytes back.
struct BareClient {
    BareClient() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        to.sin_family = AF_INET;
        to.sin_port = htons(kEchoPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval wait{0, 400000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~BareClient() { close(fd); }
    bool round_trip(const std::string& request) {
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        return recv(fd, buf, sizeof(buf), 0) > 0;
    }
    int fd;
    sockaddr_in to{};
    char buf[32768];
};

std::string request_of(const std::string& body) { return std::string("POST ") + kPath + " MSG/1.0\r\n\r\n" + body; }

// Nanoseconds per bare round trip of this body size, measured right before each row so that
// both see the same load on the machine.
double bare_ns(int size) {
    BareClient c;
    std::string request = request_of(body_of(size));
    for (int i = 0; i < 200; ++i) c.round_trip(request);  // warm the path
    const int n = 5000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) c.round_trip(request);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

// Times the loop itself so the ratio comes from the same measurement as the report.
template <typename Body>
void timed(benchmark::State& state, int size, Body body) {
    double base = bare_ns(size);
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!body()) return state.SkipWithError("no reply");
    auto t1 = std::chrono::steady_clock::now();
    double per = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
    state.counters["x_udp"] = per / base;
}

void BM_BareUdpRoundTrip(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("no loopback service");
    int size = static_cast<int>(state.range(0));
    BareClient c;
    std::string request = request_of(body_of(size));
    timed(state, size, [&] { return c.round_trip(request); });
}
BENCHMARK(BM_BareUdpRoundTrip)->Arg(0)->Arg(16384)->UseRealTime();

void BM_OmsgRoundTrip(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("no omsg service");
    int size = static_cast<int>(state.range(0));
    std::string body = body_of(size);
    omsg client;
    timed(state, size, [&] { return client.request(kPath, body.c_str()) == 200; });
}
BENCHMARK(BM_OmsgRoundTrip)->Arg(0)->Arg(16384)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
