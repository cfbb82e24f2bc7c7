// Processor time the media-session thread spends per 20 ms audio frame of a running call (one
// G.711 packet received and handed to the pipeline, one frame taken and sent), as a ratio to
// the frame budget and to a bare UDP receive-and-send of the same datagrams in this run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Globals.h"
#include "daemon/sip/OrvikCallMedia.h"
#include "media/OrvikMedia.h"
#include "tests/harness/TestSupport.h"
#include "tests/media/RtpPeer.h"

extern "C" {
#include <osipparser2/sdp_message.h>
}

namespace {

constexpr double kBudgetNs = 20e6;
constexpr int kFrames = 100;  // 2 s of call per iteration
constexpr int kPeerPort = 7410;

double thread_cpu_ns(pid_t tid) {
    // Any thread's CPU clock of this process, from its kernel id.
    clockid_t clock = clockid_t((~unsigned(tid) << 3) | 6);
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return -1;
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

pid_t find_thread(const char* comm) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string name = orvik::test::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (name.rfind(comm, 0) == 0) found = pid_t(atoi(e->d_name));
    }
    closedir(d);
    return found;
}

// The far end: one PCMU packet every 20 ms, everything we send is read and dropped.
void play_far_end(media_test::UdpPeer& peer, int to_port, int frames) {
    std::vector<uint8_t> payload(160, 0xFF);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        peer.send_to(to_port, media_test::make_rtp(0, uint16_t(i), uint32_t(i * 160), 0x42, payload));
        next += std::chrono::milliseconds(20);
        while (std::chrono::steady_clock::now() < next) peer.receive(1);
    }
}

void BM_SessionThreadPerFrame(benchmark::State& state) {
    static bool ready = [] {
        if (!orvik::test::enter_private_network()) return false;
        setenv("ORVIK_AUDIO_MIC", "tone:1000:-10", 1);
        g_orvik_audio.start_thread();
        g_orvik_audio.m_handset = 1;
        g_panel = 1;
        return true;
    }();
    if (!ready) {
        state.SkipWithError("no private network (not root)");
        return;
    }
    media_test::UdpPeer peer(kPeerPort);
    OrvikMedia media{daemon_media_unit()};
    media.start();
    media.reset(0);
    std::string offer = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                        "m=audio " + std::to_string(kPeerPort) + " RTP/AVP 0\r\n";
    orvik::sip::SdpPtr sdp = OrvikMedia::parse_body(offer.c_str());
    media.parse_sdp(sdp.get());
    media.set_remote_changed();
    media.start_talk(0);
    play_far_end(peer, g_sys_config.snapshot()->rtp_port_audio, 25);  // past the pipeline's warm-up
    pid_t tid = find_thread("orvik_session_t");

    double per_frame = 0;
    for (auto _ : state) {
        double before = thread_cpu_ns(tid);
        play_far_end(peer, g_sys_config.snapshot()->rtp_port_audio, kFrames);
        per_frame = (thread_cpu_ns(tid) - before) / kFrames;
        state.SetIterationTime(per_frame / 1e9);
    }
    media.stop_talk();

    // Baseline: the same datagrams through a bare socket pair, receive then send.
    media_test::UdpPeer a(7420), b(7421);
    std::vector<uint8_t> packet(172, 0x80);
    const int rounds = 2000;
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (int i = 0; i < rounds; ++i) {
        a.send_to(7421, packet);
        auto got = b.receive(100);
        b.send_to(7420, got);
        a.receive(100);
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    double bare = (double(t1.tv_sec - t0.tv_sec) * 1e9 + double(t1.tv_nsec - t0.tv_nsec)) / rounds / 2;

    state.counters["budget_ratio"] = per_frame / kBudgetNs;
    state.counters["bare_udp_ratio"] = bare > 0 ? per_frame / bare : 0;
}
BENCHMARK(BM_SessionThreadPerFrame)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
