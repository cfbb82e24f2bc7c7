// Speed of our SIP layer, each figure next to oSIP2's bare parse rate measured in the same run:
// messages parsed and dispatched into transactions and events, and whole calls (INVITE, 200,
// ACK, BYE, 200) between two contexts on loopback.
#include "sipstack/SipContext.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

using namespace orvik::sip;

namespace {

std::string message_text(unsigned n) {
    char buf[1024];
    snprintf(buf, sizeof buf,
             "MESSAGE sip:1011111@127.0.0.1:5060 SIP/2.0\r\n"
             "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKbench%u;rport\r\n"
             "From: <sip:peer@127.0.0.1:5999>;tag=t%u\r\nTo: <sip:1011111@127.0.0.1:5060>\r\n"
             "Call-ID: bench%u@127.0.0.1\r\nCSeq: 1 MESSAGE\r\nMax-Forwards: 70\r\n"
             "User-Agent: bench\r\nContent-Type: text/xml\r\nContent-Length: 55\r\n\r\n"
             "<params><app>talk</app><event>unlock</event></params>\r\n",
             n, n, n);
    return buf;
}

// Bare oSIP2 parses per second, the baseline of every ratio.
double bare_parse_rate() {
    static double rate = [] {
        SipContext::init_library();
        std::string text = message_text(1);
        const int n = 20000;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            osip_message_t* m = nullptr;
            osip_message_init(&m);
            osip_message_parse(m, text.c_str(), text.size());
            osip_message_free(m);
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return n / s;
    }();
    return rate;
}

void BM_OsipBareParse(benchmark::State& state) {
    SipContext::init_library();
    std::string text = message_text(1);
    for (auto _ : state) {
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        benchmark::DoNotOptimize(osip_message_parse(m, text.c_str(), text.size()));
        osip_message_free(m);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OsipBareParse);

void BM_ParseAndDispatch(benchmark::State& state) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(5999);
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    auto ctx = std::make_unique<SipContext>();
    unsigned n = 0;
    auto start = std::chrono::steady_clock::now();
    double paused = 0;
    for (auto _ : state) {
        std::string text = message_text(++n);
        ctx->inject(text.data(), text.size(), from);
        auto e = ctx->wait_event(0, 0);
        benchmark::DoNotOptimize(e.get());
        if (e) ctx->message_send_answer(e->tid, 200, nullptr);
        if (n % 4096 == 0) {  // finished transactions linger; start afresh now and then
            auto p = std::chrono::steady_clock::now();
            state.PauseTiming();
            ctx = std::make_unique<SipContext>();
            state.ResumeTiming();
            paused += std::chrono::duration<double>(std::chrono::steady_clock::now() - p).count();
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - paused;
    state.SetItemsProcessed(state.iterations());
    state.counters["ratio_to_bare_parse"] = (state.iterations() / s) / bare_parse_rate();
}
BENCHMARK(BM_ParseAndDispatch);

// Pumps both contexts until `who` reports `type`; answers what the callee must answer.
bool run_until(SipContext& caller, SipContext& callee, SipContext& who, int type) {
    for (int i = 0; i < 100000; ++i) {
        for (SipContext* c : {&caller, &callee}) {
            auto e = c->wait_event(0, 0);
            if (!e) continue;
            if (c == &callee && e->type == call_invite) callee.call_send_answer(e->tid, 200, nullptr);
            if (c == &who && e->type == type) return true;
        }
    }
    return false;
}

void BM_CallSetupAndTeardown(benchmark::State& state) {
    SipContext a, b;
    if (a.listen(SipProtocol::udp, "127.0.0.1", 0) < 0 || b.listen(SipProtocol::udp, "127.0.0.1", 0) < 0) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    std::string to = "sip:bob@127.0.0.1:" + std::to_string(b.port());
    std::string from = "sip:alice@127.0.0.1:" + std::to_string(a.port());
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        osip_message_t* inv = nullptr;
        a.call_build_initial_invite(&inv, to.c_str(), from.c_str(), nullptr, nullptr);
        int cid = a.call_send_initial_invite(inv);
        int did = 0;
        for (int i = 0; i < 100000 && !did; ++i) {
            for (SipContext* c : {&a, &b}) {
                auto e = c->wait_event(0, 0);
                if (!e) continue;
                if (c == &b && e->type == call_invite) b.call_send_answer(e->tid, 200, nullptr);
                if (c == &a && e->type == call_answered) did = e->did;
            }
        }
        a.call_send_ack(did, nullptr);
        a.call_terminate(cid, did);
        if (!did || !run_until(a, b, a, call_released)) {
            state.SkipWithError("call did not complete");
            return;
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations());
    state.counters["ratio_to_bare_parse"] = (state.iterations() / s) / bare_parse_rate();
}
BENCHMARK(BM_CallSetupAndTeardown)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
