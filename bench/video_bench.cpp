// Video out: packetize-and-send cost per RTP video packet and per IDR burst, as ratios to a
// bare sendto of the same bytes ("x_sendto"), and the simulated encoder path's glass-to-wire
// latency (sensor picture to its last RTP packet sent) as a ratio to the 40 ms frame interval
// ("x_frame").
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/SysConfig.h"
#include "base/ring_buffer.h"
#include "media/rtp/Media.h"
#include "media/OrvikSession.h"
#include "media/video/aw_venc.h"
#include "media/rtp/rf3984.h"
#include "platform/CameraVideo.h"
#include "tests/harness/TestSupport.h"

namespace {

constexpr int kSinkPort = 7950;
constexpr int kLocalPort = 7960;
constexpr double kFrameNs = 40e6;
constexpr int kRtpHeader = 12;

int udp_socket(int port) { return orvik::test::loopback_udp_socket(port); }

struct Rig {
    Rig() {
        orvik::test::enter_private_network();
        sink = udp_socket(kSinkPort);
        int big = 1 << 20;
        setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        OrvikSession::library_init();
        session.create(OrvikSession::kModeSendRecv);
        session.set_clock(90);
        session.set_payload_type(102);
        session.set_local_addr("", kLocalPort);
        session.set_remote_addr("127.0.0.1", kSinkPort);
        raw = udp_socket(0);
    }
    int sink = -1;
    int raw = -1;
    OrvikSession session{g_sys_config};
    ring_buffer queue{8192};
    rf3984 packer;
};

Rig& rig() {
    static Rig r;
    return r;
}

// Nanoseconds of one bare sendto per datagram size, measured in this run.
double ns_sendto(const std::vector<int>& sizes) {
    Rig& r = rig();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSinkPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> buf(2000, 0x80);
    const int rounds = 2000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        for (int n : sizes)
            sendto(r.raw, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
}

std::vector<uint8_t> nal(int n, uint8_t head) {
    std::vector<uint8_t> v{0, 0, 0, 1};
    v.resize(size_t(4 + n), 0x5A);
    v[4] = head;
    return v;
}

// Packs one NAL unit, then pops and sends every packet as the session thread does.
void pack_and_send(const std::vector<uint8_t>& unit) {
    Rig& r = rig();
    r.packer.pack_frame(&r.queue, 40, unit.data(), int(unit.size()));
    while (RtpPacketPtr m = Media::pop(&r.queue)) r.session.send(m.get());
}

void run_case(benchmark::State& state, int nal_len) {
    std::vector<uint8_t> unit = nal(nal_len, 0x65);
    // The datagrams the same unit makes on the wire.
    std::vector<int> sizes;
    for (int left = nal_len - 1; left > 0; left -= Media::kPayloadMax - 2)
        sizes.push_back(kRtpHeader + 2 + std::min(left, Media::kPayloadMax - 2));
    if (nal_len < Media::kPayloadMax) sizes = {kRtpHeader + nal_len};
    double base = ns_sendto(sizes);
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) pack_and_send(unit);
    auto t1 = std::chrono::steady_clock::now();
    double per = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
    state.counters["x_sendto"] = per / base;
    state.counters["packets"] = double(sizes.size());
}

void BM_VideoPacket(benchmark::State& state) { run_case(state, 1200); }
// A 40 kB IDR picture: 31 FU-A fragments.
void BM_IdrBurst(benchmark::State& state) { run_case(state, 40000); }

// Sensor picture to its last packet handed to the socket, through the stand-in encoder at
// 640 x 480, the packetizer and the session.
void BM_GlassToWire(benchmark::State& state) {
    Rig& r = rig();
    CamFsAttr fs{};
    fs.pic_width = 640;
    fs.pic_height = 480;
    fs.scaler = CamScaler{1, 640, 480};
    fs.fps_num = 25;
    fs.fps_den = 1;
    cam_fs_create_chn(0, &fs);
    cam_enc_create_group(0);
    CamEncAttr attr{};
    cam_enc_set_default_param(&attr, CAM_PROFILE_H264_BASELINE, 8, 640, 480, 25, 1, 50, 2, -1,
                              aw_venc_bitrate(640, 480));
    cam_enc_create_chn(0, &attr);
    cam_enc_register_chn(0, 0);
    CamCell src{CAM_DEV_FS, 0, 0}, dst{CAM_DEV_ENC, 0, 0};
    cam_system_bind(&src, &dst);
    cam_fs_enable_chn(0);
    cam_enc_start_recv(0);
    std::vector<uint8_t> frame(1 << 20);
    std::vector<double> latency;
    for (auto _ : state) {
        if (cam_enc_poll(0, 1000) != 0) continue;
        CamEncStream s{};
        if (cam_enc_get_stream(0, &s, 1) != 0) continue;
        int64_t captured = s.capture_us;
        int n = aw_venc_copy_packs(s, frame.data(), int(frame.size()));
        cam_enc_release_stream(0, &s);
        for (int at = 0; n > 0 && at < n;) {
            int next = at + 4;
            while (next + 4 <= n && !(frame[next] == 0 && frame[next + 1] == 0 && frame[next + 2] == 0 &&
                                      frame[next + 3] == 1))
                ++next;
            if (next + 4 > n) next = n;
            r.packer.pack_frame(&r.queue, 0, frame.data() + at, next - at);
            at = next;
        }
        while (RtpPacketPtr m = Media::pop(&r.queue)) r.session.send(m.get());
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        latency.push_back(double(int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000 - captured) * 1000);
    }
    cam_enc_stop_recv(0);
    cam_fs_disable_chn(0);
    cam_system_unbind(&src, &dst);
    cam_enc_unregister_chn(0);
    cam_enc_destroy_chn(0);
    cam_enc_destroy_group(0);
    cam_fs_destroy_chn(0);
    if (latency.empty()) return;
    std::sort(latency.begin(), latency.end());
    state.counters["x_frame_median"] = latency[latency.size() / 2] / kFrameNs;
    state.counters["x_frame_max"] = latency.back() / kFrameNs;
}

}  // namespace

BENCHMARK(BM_VideoPacket);
BENCHMARK(BM_IdrBurst);
BENCHMARK(BM_GlassToWire)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
