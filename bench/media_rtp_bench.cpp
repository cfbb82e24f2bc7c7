// RTP send cost per packet (0, 1 and 32 fan-out destinations) and G.711 cost per 20 ms frame.
// RTP rows carry their ratio to a plain sendto loop measured in the same run ("x_sendto");
// G.711 rows their ratio to a plain table-lookup G.711 codec doing the same frame in the same
// run ("x_table"). Both also give the share of the 20 ms frame budget ("x_budget").
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/SysConfig.h"
#include "media/audio/AudioDecoder.h"
#include "media/audio/AudioEncoder.h"
#include "media/OrvikSession.h"
#include "tests/harness/TestSupport.h"

namespace {

constexpr int kSinkPort = 7900;
constexpr double kFrameBudgetNs = 20e6;
const std::vector<uint8_t> kPayload(160, 0xD5);

int udp_socket(int port) { return orvik::test::loopback_udp_socket(port); }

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
    OrvikSession s{g_sys_config};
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

// The baseline: G.711 as the recommendation describes it, a segment search to encode and a
// 256-entry table to decode, with nothing around it.
uint8_t ulaw_from_linear(int16_t sample) {
    constexpr int kBias = 0x84, kClip = 32635;
    int v = sample;
    int sign = v < 0 ? 0x80 : 0;
    if (v < 0) v = -v;
    if (v > kClip) v = kClip;
    v += kBias;
    int seg = 7;
    for (int mask = 0x4000; seg > 0 && !(v & mask); mask >>= 1) --seg;
    return uint8_t(~(sign | seg << 4 | ((v >> (seg + 3)) & 0x0F)));
}

uint8_t alaw_from_linear(int16_t sample) {
    int v = sample >> 3;
    int mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        v = -v - 1;
    }
    int seg = 0;
    for (int end = 0x1F; seg < 8 && v > end; end = end << 1 | 1) ++seg;
    int code = seg >= 8 ? 0x7F : seg << 4 | (seg < 2 ? (v >> 1) & 0x0F : (v >> seg) & 0x0F);
    return uint8_t(code ^ mask);
}

int16_t linear_from_ulaw(uint8_t u) {
    u = uint8_t(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return int16_t(u & 0x80 ? 0x84 - t : t - 0x84);
}

int16_t linear_from_alaw(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return int16_t(a & 0x80 ? t : -t);
}

struct TableCodec {
    explicit TableCodec(int type) : ulaw(type == 0) {
        for (int i = 0; i < 256; ++i)
            decode_table[i] = ulaw ? linear_from_ulaw(uint8_t(i)) : linear_from_alaw(uint8_t(i));
    }
    void encode(const int16_t* in, uint8_t* out, int n) const {
        for (int i = 0; i < n; ++i) out[i] = ulaw ? ulaw_from_linear(in[i]) : alaw_from_linear(in[i]);
    }
    void decode(const uint8_t* in, int16_t* out, int n) const {
        for (int i = 0; i < n; ++i) out[i] = decode_table[in[i]];
    }
    bool ulaw;
    int16_t decode_table[256];
};

// ns per 20 ms frame of the baseline, measured once per law and direction in this run.
double table_ns(int type, bool encode) {
    static double cache[2][2] = {};
    double& ns = cache[type == 0 ? 0 : 1][encode ? 1 : 0];
    if (ns > 0) return ns;
    TableCodec codec(type);
    auto pcm = tone_frame();
    uint8_t coded[160];
    codec.encode(pcm.data(), coded, 160);
    int16_t back[160];
    const int n = 200000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (encode)
            codec.encode(pcm.data(), coded, 160);
        else
            codec.decode(coded, back, 160);
        benchmark::DoNotOptimize(coded);
        benchmark::DoNotOptimize(back);
        benchmark::ClobberMemory();
    }
    auto t1 = std::chrono::steady_clock::now();
    ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
    return ns;
}

template <typename Body>
void timed_codec(benchmark::State& state, int type, bool encode, Body body) {
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    auto t1 = std::chrono::steady_clock::now();
    double per = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
    state.counters["x_table"] = per / table_ns(type, encode);
    state.counters["x_budget"] = per / kFrameBudgetNs;
}

void BM_G711Encode(benchmark::State& state) {
    int type = int(state.range(0));
    AudioEncoder enc{g_sys_config};
    enc.select(type);
    if (enc.open() != 0) return state.SkipWithError("no encoder");
    auto pcm = tone_frame();
    uint8_t out[160];
    // The baseline must produce the same frame, or it would not be doing the same work.
    uint8_t expect[160];
    TableCodec(type).encode(pcm.data(), expect, 160);
    enc.encode(pcm.data(), out, 160);
    // FFmpeg rounds to the nearest level where the recommendation's encoder truncates:
    // codes may differ by one step, no more.
    for (int i = 0; i < 160; ++i)
        if (std::abs(int(out[i]) - int(expect[i])) > 1) return state.SkipWithError("baseline encodes differently");
    timed_codec(state, type, true, [&] { benchmark::DoNotOptimize(enc.encode(pcm.data(), out, 160)); });
}
BENCHMARK(BM_G711Encode)->Arg(0)->Arg(8);

void BM_G711Decode(benchmark::State& state) {
    int type = int(state.range(0));
    TableCodec table(type);
    auto pcm = tone_frame();
    uint8_t coded[160];
    table.encode(pcm.data(), coded, 160);
    AudioDecoder dec;
    auto* pd = new PayloadDesc;
    pd->type = type;
    pd->set_rtpmap(nullptr);
    dec.add_payload(pd);
    dec.select_payload(type);
    if (dec.open() != 0) return state.SkipWithError("no decoder");
    int16_t out[160], expect[160];
    table.decode(coded, expect, 160);
    dec.decode(coded, 160, reinterpret_cast<uint8_t*>(out), sizeof out);
    if (memcmp(out, expect, sizeof out) != 0) return state.SkipWithError("baseline decodes differently");
    timed_codec(state, type, false, [&] {
        benchmark::DoNotOptimize(dec.decode(coded, 160, reinterpret_cast<uint8_t*>(out), sizeof out));
    });
}
BENCHMARK(BM_G711Decode)->Arg(0)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
