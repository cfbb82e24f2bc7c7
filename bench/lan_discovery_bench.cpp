// Cost of handling one discovery datagram that every unit on the LAN receives (a look-up of
// another unit, an answer nobody asked for), against parsing the same text into a document
// (the baseline: no receiver can do less).
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstdio>
#include <string>

#include "base/xml_doc.h"
#include "daemon/Globals.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "daemon/OrvikMulticast.h"

namespace {

const std::string kDiscoverReq =
    "<event>\n\t<active>discover</active>\n\t<type>req</type>\n\t<id>10222223333</id>\n\t<version>1</version>\n</event>";
const std::string kDiscoverAck =
    "<event>\n\t<active>discover</active>\n\t<type>ack</type>\n\t<url>sip:1022222@10.0.0.5:5060</url>\n"
    "\t<slave0>sip:1022222@10.0.0.50:5060</slave0>\n</event>";

sockaddr_in peer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x0a000009);
    a.sin_port = htons(8400);
    return a;
}

void BM_ParseBaseline(benchmark::State& state) {
    const std::string& text = state.range(0) ? kDiscoverAck : kDiscoverReq;
    for (auto _ : state) {
        xml_doc doc(text.c_str());
        benchmark::DoNotOptimize(doc.get_text("/event/active"));
    }
}

void BM_Dispatch(benchmark::State& state) {
    g_sip_talk.set_talk_id("1011111");
    g_orvik_multicast.clear_pending();
    const std::string& text = state.range(0) ? kDiscoverAck : kDiscoverReq;
    sockaddr_in from = peer();
    for (auto _ : state) g_orvik_multicast.dispatch(text.data(), text.size(), from);
}

}  // namespace

// 0: a look-up of another unit; 1: an answer to no look-up of ours.
BENCHMARK(BM_ParseBaseline)->Arg(0)->Arg(1);
BENCHMARK(BM_Dispatch)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
