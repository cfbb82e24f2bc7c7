// RTP send cost per packet (0, 1 and 32 fan-out destinations) and G.711 cost per 20 ms frame.
// Each result carries two ratios: to a plain sendto loop measured in the same run
// ("x_sendto") and to the 20 ms frame budget ("x_budget").
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "media/AudioDecoder.h"
#include "media/AudioEncoder.h"
#include "media/OrvikSession.h"
#include "tests/harness/TestSupport.h"

namespace {

constexpr int kSinkPort = 7900;
constexpr double kFrameBudgetNs = 20e6;
const std::vector<uint8_t> kPayload(160, 0xD5);

int udp_socket(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (port) bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Sinks that are never read: the kernel drops what does not fit, as a far end would.
struct Sinks {
    Sinks() {
        orvik::test::enter_private_network();  // falls back to the host's loopback without root
        for (int i = 0; i <= OrvikSession::kMaxFanout; ++i) fds.push_back(udp_socket(kSinkPort + 2 * i));
    }
    std::vector<int> fds;
};

Sinks& sinks() {
    static Sinks s;
    return s;
}

double ns_per_sendto() {
    static double ns = [] {
        sinks();
        int fd = udp_socket(0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kSinkPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<uint8_t> packet(172, 0x80);
        const int n = 50000;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i)
            sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        auto t1 = std::chrono::steady_clock::now();
        close(fd);
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
    }();
    return ns;
}

// Times the loop itself so the ratios come from the same measurement as the report.
template <typename Body>
void timed(benchmark::State& state, Body body) {
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    auto t1 = std::chrono::steady_clock::now();
    double per = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
    state.counters["x_sendto"] = per / ns_per_sendto();
    state.counters["x_budget"] = per / kFrameBudgetNs;
}

void BM_PlainSendto(benchmark::State& state) {
    sinks();
    int fd = udp_socket(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSinkPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> packet(172, 0x80);
    timed(state, [&] {
        benchmark::DoNotOptimize(
            sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    });
    close(fd);
}
BENCHMARK(BM_PlainSendto);

void BM_SessionSend(benchmark::State& state) {
    sinks();
    int n = int(state.range(0));
    OrvikSession s;
    if (s.create(OrvikSession::kModeSendRecv) != 0) return state.SkipWithError("no session");
    s.set_clock(8);
    s.set_payload_type(8);
    s.set_local_addr("", 7800);
    s.set_remote_addr("127.0.0.1", kSinkPort);
    std::vector<uint32_t> addrs(size_t(n), htonl(INADDR_LOOPBACK));
    std::vector<int> ports;
    for (int i = 0; i < n; ++i) ports.push_back(kSinkPort + 2 + 2 * i);
    if (n) s.set_fanout(addrs.data(), ports.data(), n);
    uint32_t ms = 0;
    timed(state, [&] {
        s.send_payload(kPayload.data(), int(kPayload.size()), 0, ms);
        ms += 20;
    });
}
BENCHMARK(BM_SessionSend)->Arg(0)->Arg(1)->Arg(32);

std::vector<int16_t> tone_frame() {
    std::vector<int16_t> pcm(160);
    for (int i = 0; i < 160; ++i) pcm[size_t(i)] = int16_t(8000 * std::sin(2 * M_PI * 440 * i / 8000.0));
    return pcm;
}

void BM_G711Encode(benchmark::State& state) {
    AudioEncoder enc;
    enc.select(int(state.range(0)));
    if (enc.open() != 0) return state.SkipWithError("no encoder");
    auto pcm = tone_frame();
    uint8_t out[160];
    timed(state, [&] { benchmark::DoNotOptimize(enc.encode(pcm.data(), out, 160)); });
}
BENCHMARK(BM_G711Encode)->Arg(0)->Arg(8);

void BM_G711Decode(benchmark::State& state) {
    int type = int(state.range(0));
    AudioEncoder enc;
    enc.select(type);
    if (enc.open() != 0) return state.SkipWithError("no encoder");
    auto pcm = tone_frame();
    uint8_t coded[160];
    enc.encode(pcm.data(), coded, 160);
    AudioDecoder dec;
    auto* pd = new PayloadDesc;
    pd->type = type;
    pd->set_rtpmap(nullptr);
    dec.add_payload(pd);
    dec.select_payload(type);
    if (dec.open() != 0) return state.SkipWithError("no decoder");
    uint8_t out[320];
    timed(state, [&] { benchmark::DoNotOptimize(dec.decode(coded, 160, out, sizeof out)); });
}
BENCHMARK(BM_G711Decode)->Arg(0)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
