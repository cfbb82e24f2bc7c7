// Speed of our SIP layer, each figure a ratio to a baseline doing the same work in the same
// run (x_baseline: the layer's time per item over the baseline's; 1.0 is no overhead):
// - a request parsed, dispatched into a transaction and an event, and answered 200, against
//   oSIP2 alone parsing it and printing the 200 built from its headers;
// - a whole call (INVITE, 200, ACK, BYE, 200) between two contexts on loopback, against the
//   same five messages sent over the same kind of sockets and parsed by oSIP2 alone.
#include "sipstack/SipContext.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <osipparser2/osip_port.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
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

// Seconds per item of `work`, run `n` times.
double seconds_per(int n, const std::function<void(int)>& work) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) work(i);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

// --- baseline of the receive path: oSIP2 parses the request and prints its 200 -------------

void parse_and_answer_bare(const std::string& text) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    osip_message_parse(m, text.c_str(), text.size());
    osip_message_t* r = nullptr;
    osip_message_init(&r);
    osip_message_set_version(r, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(r, 200);
    osip_message_set_reason_phrase(r, osip_strdup("OK"));
    osip_list_clone(&m->vias, &r->vias, reinterpret_cast<int (*)(void*, void**)>(osip_via_clone));
    osip_from_clone(m->from, &r->from);
    osip_to_clone(m->to, &r->to);
    osip_to_set_tag(r->to, osip_strdup("b1"));
    osip_call_id_clone(m->call_id, &r->call_id);
    osip_cseq_clone(m->cseq, &r->cseq);
    char* out = nullptr;
    size_t len = 0;
    osip_message_to_str(r, &out, &len);
    benchmark::DoNotOptimize(out);
    osip_free(out);
    osip_message_free(r);
    osip_message_free(m);
}

double bare_answer_seconds() {
    static double s = [] {
        SipContext::init_library();
        std::string text = message_text(1);
        return seconds_per(20000, [&](int) { parse_and_answer_bare(text); });
    }();
    return s;
}

void BM_OsipParseAndAnswer(benchmark::State& state) {
    SipContext::init_library();
    std::string text = message_text(1);
    for (auto _ : state) parse_and_answer_bare(text);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OsipParseAndAnswer);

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
    state.counters["x_baseline"] = (s / state.iterations()) / bare_answer_seconds();
}
BENCHMARK(BM_ParseAndDispatch);

// --- baseline of a call: the same five messages between two bare sockets ----------------------

struct UdpSocket {
    UdpSocket() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~UdpSocket() { close(fd); }
    void send_to(const UdpSocket& to, const std::string& text) const {
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr);
    }
    // Receives one datagram and parses it with oSIP2.
    bool receive_and_parse() const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) return false;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        int r = osip_message_parse(m, buf, static_cast<size_t>(n));
        osip_message_free(m);
        return r == 0;
    }
    int fd;
    sockaddr_in addr{};
};

std::string call_message(const char* first_line, const char* cseq, bool to_tag) {
    return std::string(first_line) + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKcall;rport\r\n"
           "From: <sip:alice@127.0.0.1>;tag=a1\r\nTo: <sip:bob@127.0.0.1>" + (to_tag ? ";tag=b1" : "") + "\r\n"
           "Call-ID: call@127.0.0.1\r\nCSeq: " + cseq + "\r\nMax-Forwards: 70\r\n"
           "Contact: <sip:alice@127.0.0.1:5999>\r\nContent-Length: 0\r\n\r\n";
}

bool bare_call(const UdpSocket& a, const UdpSocket& b) {
    static const std::string invite = call_message("INVITE sip:bob@127.0.0.1 SIP/2.0", "20 INVITE", false);
    static const std::string ok = call_message("SIP/2.0 200 OK", "20 INVITE", true);
    static const std::string ack = call_message("ACK sip:bob@127.0.0.1 SIP/2.0", "20 ACK", true);
    static const std::string bye = call_message("BYE sip:bob@127.0.0.1 SIP/2.0", "21 BYE", true);
    static const std::string bye_ok = call_message("SIP/2.0 200 OK", "21 BYE", true);
    a.send_to(b, invite);
    bool ok_all = b.receive_and_parse();
    b.send_to(a, ok);
    ok_all = a.receive_and_parse() && ok_all;
    a.send_to(b, ack);
    ok_all = b.receive_and_parse() && ok_all;
    a.send_to(b, bye);
    ok_all = b.receive_and_parse() && ok_all;
    b.send_to(a, bye_ok);
    return a.receive_and_parse() && ok_all;
}

double bare_call_seconds() {
    static double s = [] {
        SipContext::init_library();
        UdpSocket a, b;
        return seconds_per(2000, [&](int) { bare_call(a, b); });
    }();
    return s;
}

void BM_BareWireCall(benchmark::State& state) {
    SipContext::init_library();
    UdpSocket a, b;
    for (auto _ : state) {
        if (!bare_call(a, b)) {
            state.SkipWithError("datagram lost on loopback");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWireCall)->UseRealTime();

// How long a step of a call may take. Bounded by time, not by passes: on an idle machine the
// passes go by faster than the stack's own timers (a release comes after one).
constexpr auto kStepLimit = std::chrono::seconds(5);

// Pumps both contexts until `who` reports `type`; answers what the callee must answer.
bool run_until(SipContext& caller, SipContext& callee, SipContext& who, int type) {
    for (auto end = std::chrono::steady_clock::now() + kStepLimit; std::chrono::steady_clock::now() < end;) {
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
        orvik::sip::MessagePtr inv;
        a.call_build_initial_invite(&inv, to.c_str(), from.c_str(), nullptr, nullptr);
        int cid = a.call_send_initial_invite(std::move(inv));
        int did = 0;
        auto end = std::chrono::steady_clock::now() + kStepLimit;
        while (!did && std::chrono::steady_clock::now() < end) {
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
    state.counters["x_baseline"] = (s / state.iterations()) / bare_call_seconds();
}
// A fixed count: each call leaves transactions that linger for 32 s, as they must, and the
// callee takes no new request while it holds 4096; the framework's own count grows with the
// machine's speed.
BENCHMARK(BM_CallSetupAndTeardown)->UseRealTime()->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
