// Cost of decoding a request body, against copying the same bytes once (the baseline).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "webapi/cgi.h"

namespace {

std::string upload_body(size_t file_size) {
    std::string file(file_size, '\0');
    for (size_t i = 0; i < file_size; ++i) file[i] = static_cast<char>(i * 131 + (i >> 7));
    return "--XyZ\r\nContent-Disposition: form-data; name=\"all_slice\"\r\n\r\n3\r\n"
           "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           file + "\r\n--XyZ--\r\n";
}

void BM_CopyBaseline(benchmark::State& state) {
    std::string body = upload_body(state.range(0));
    std::vector<char> dst(body.size());
    for (auto _ : state) {
        memcpy(dst.data(), body.data(), body.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}

void BM_MultipartDecode(benchmark::State& state) {
    std::string body = upload_body(state.range(0));
    for (auto _ : state) {
        cgi_decode_multipart("multipart/form-data; boundary=XyZ", body.data(), static_cast<int>(body.size()));
        benchmark::DoNotOptimize(cgi_parts.data());
        cgi_free();
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}

void BM_FormDecode(benchmark::State& state) {
    std::string body;
    for (int i = 0; i < 64; ++i) body += "key" + std::to_string(i) + "=value+with%20escapes%21&";
    for (auto _ : state) {
        std::string copy = body;
        cgi_map form;
        cgi_decode_form(&copy[0], form);
        benchmark::DoNotOptimize(form.size());
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}

}  // namespace

BENCHMARK(BM_CopyBaseline)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_MultipartDecode)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_FormDecode);
BENCHMARK_MAIN();
