// Cost of decoding a request body against a plain scan and copy of the same body: find every
// delimiter and copy what lies between, the least any decoder must do.
// Every row reports "x_scan_copy": its time per body over that baseline's, both measured in
// this run on the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "webapi/cgi.h"

namespace {

const char kBoundary[] = "XyZ";
const char kMultipartType[] = "multipart/form-data; boundary=XyZ";

std::string upload_body(size_t file_size) {
    std::string file(file_size, '\0');
    for (size_t i = 0; i < file_size; ++i) file[i] = static_cast<char>(i * 131 + (i >> 7));
    return "--XyZ\r\nContent-Disposition: form-data; name=\"all_slice\"\r\n\r\n3\r\n"
           "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           file + "\r\n--XyZ--\r\n";
}

std::string form_body(int pairs) {
    std::string body;
    for (int i = 0; i < pairs; ++i) body += "key" + std::to_string(i) + "=value+with%20escapes%21&";
    return body;
}

// The baseline's work: every delimiter found (its first byte by memchr, the rest compared),
// the bytes between copied once.
size_t scan_copy(const std::string& body, const char* delim, char* dst) {
    size_t dlen = strlen(delim);
    const char* p = body.data();
    const char* end = p + body.size();
    const char* from = p;
    size_t out = 0;
    while (static_cast<size_t>(end - p) >= dlen) {
        p = static_cast<const char*>(memchr(p, delim[0], end - p - dlen + 1));
        if (!p) break;
        if (memcmp(p, delim, dlen) != 0) {
            ++p;
            continue;
        }
        memcpy(dst + out, from, p - from);
        out += p - from;
        p += dlen;
        from = p;
    }
    memcpy(dst + out, from, end - from);
    return out + (end - from);
}

// Nanoseconds per scan and copy of this body (at least 0.2 s of them), measured right before
// each row so that both see the same load on the machine.
double baseline_ns(const std::string& body, const char* delim) {
    std::vector<char> dst(body.size());
    long n = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto t1 = t0;
    do {
        for (int i = 0; i < 16; ++i, ++n) {
            benchmark::DoNotOptimize(scan_copy(body, delim, dst.data()));
            benchmark::ClobberMemory();
        }
        t1 = std::chrono::steady_clock::now();
    } while (t1 - t0 < std::chrono::milliseconds(200));
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(n);
}

// Times the loop itself so the ratio comes from the same measurement as the report.
template <typename Body>
void timed(benchmark::State& state, const std::string& body, const char* delim, Body work) {
    double base = baseline_ns(body, delim);
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) work();
    auto t1 = std::chrono::steady_clock::now();
    double per = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(state.iterations());
    state.counters["x_scan_copy"] = per / base;
    state.SetBytesProcessed(state.iterations() * body.size());
}

void BM_ScanCopyBaseline(benchmark::State& state) {
    std::string body = upload_body(state.range(0));
    std::vector<char> dst(body.size());
    timed(state, body, kBoundary, [&] {
        benchmark::DoNotOptimize(scan_copy(body, kBoundary, dst.data()));
        benchmark::ClobberMemory();
    });
}

void BM_MultipartDecode(benchmark::State& state) {
    std::string body = upload_body(state.range(0));
    timed(state, body, kBoundary, [&] {
        cgi_decode_multipart(kMultipartType, body.data(), static_cast<int>(body.size()));
        benchmark::DoNotOptimize(cgi_parts.data());
        cgi_free();
    });
}

void BM_FormDecode(benchmark::State& state) {
    std::string body = form_body(static_cast<int>(state.range(0)));
    timed(state, body, "&", [&] {
        std::string copy = body;
        cgi_map form;
        cgi_decode_form(&copy[0], form);
        benchmark::DoNotOptimize(form.size());
    });
}

}  // namespace

BENCHMARK(BM_ScanCopyBaseline)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_MultipartDecode)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_FormDecode)->Arg(64);
BENCHMARK_MAIN();
