// Reading the configuration through a snapshot against reading the same fields of a plain
// record in place, as readers did before the configuration was published as snapshots. Every
// row reports "x_field": its time per read over the plain read's, both measured in this run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/SysConfig.h"

namespace {

const char kXml[] =
    "<sys><talk><server>192.168.68.1</server><passwd>790358</passwd></talk>"
    "<sip><transport>1</transport><proxy>sip:pbx.example</proxy></sip>"
    "<rtp_port><audio>6000</audio></rtp_port></sys>";

// One read as the SIP and media code make it: a text and two numbers used together.
size_t use(const SysConfigValues& v) {
    return strlen(v.talk_server) + size_t(v.sip_transport) + size_t(v.rtp_port_audio);
}

template <typename Read>
double ns_per_read(int reads, Read read) {
    size_t sum = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reads; ++i) sum += read();
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sum);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / reads;
}

double plain_ns() {
    SysConfigValues v;
    snprintf(v.talk_server, sizeof v.talk_server, "%s", "192.168.68.1");
    const SysConfigValues* p = &v;
    return ns_per_read(2000000, [&] {
        benchmark::DoNotOptimize(p);
        return use(*p);
    });
}

// Times the loop itself so the ratio comes from the same measurement as the report.
template <typename Read>
void timed(benchmark::State& state, Read read) {
    double base = plain_ns();
    size_t sum = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) sum += read();
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sum);
    double per = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
    state.counters["x_field"] = per / base;
}

// A configuration loaded from a file of its own, reloaded on demand.
class LoadedConfig {
public:
    LoadedConfig() : path_("/tmp/orvik_config_bench_" + std::to_string(getpid()) + ".xml") {
        if (FILE* f = fopen(path_.c_str(), "w")) {
            fputs(kXml, f);
            fclose(f);
        }
        cfg.update([&](SysConfigValues& v) { snprintf(v.file_path, sizeof v.file_path, "%s", path_.c_str()); });
        cfg.load(1);
    }
    ~LoadedConfig() { unlink(path_.c_str()); }

    SysConfig cfg;

private:
    std::string path_;
};

void BM_PlainRecord(benchmark::State& state) {
    SysConfigValues v;
    snprintf(v.talk_server, sizeof v.talk_server, "%s", "192.168.68.1");
    const SysConfigValues* p = &v;
    timed(state, [&] {
        benchmark::DoNotOptimize(p);
        return use(*p);
    });
}
BENCHMARK(BM_PlainRecord);

void BM_Snapshot(benchmark::State& state) {
    LoadedConfig c;
    timed(state, [&] { return use(*c.cfg.snapshot()); });
}
BENCHMARK(BM_Snapshot);

// The reader while another thread reloads the file without pause ("/talk/setid" is rare; this
// is the worst case).
void BM_SnapshotDuringReloads(benchmark::State& state) {
    LoadedConfig c;
    std::atomic<bool> stop{false};
    std::atomic<long> reloads{0};
    std::thread reloader([&] {
        while (!stop.load()) {
            c.cfg.load(0);
            reloads.fetch_add(1);
        }
    });
    timed(state, [&] { return use(*c.cfg.snapshot()); });
    stop = true;
    reloader.join();
    state.counters["reloads"] = double(reloads.load());
}
BENCHMARK(BM_SnapshotDuringReloads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
