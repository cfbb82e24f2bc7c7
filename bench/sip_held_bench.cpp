// What a finished server transaction really holds, next to what the budget charges it. A UDP
// context gets small MESSAGE and OPTIONS requests as a talk server sends them, answers each
// 200 and lets it finish; the heap the process holds (mallinfo2) grows by what the lingering
// transactions keep. Printed per transaction: the heap's growth and the context's charge
// (held_bytes()). A program that prints figures, not a timing; build without sanitizers.
//
//   sip_held_bench [--count N] [--pad N]   (--pad: characters more in each Call-ID, tag and branch)
#include "sipstack/SipContext.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace orvik::sip;

namespace {

std::string request(const char* method, int n, const std::string& pad) {
    const std::string body = "<params><event_url>/msg/push/text</event_url><text>hello</text></params>";
    char buf[2048];
    snprintf(buf, sizeof buf,
             "%s sip:1011111@127.0.0.1:5060 SIP/2.0\r\n"
             "Via: SIP/2.0/UDP 127.0.0.3:9;rport;branch=z9hG4bK%08x%08x%s\r\n"
             "From: <sip:msg@127.0.0.3:5060>;tag=%08x%s\r\nTo: <sip:1011111@127.0.0.1:5060>\r\n"
             "Call-ID: %08x%08x%s@127.0.0.3\r\nCSeq: 1 %s\r\nMax-Forwards: 70\r\n"
             "User-Agent: server\r\nContent-Type: text/xml\r\nContent-Length: %zu\r\n\r\n%s",
             method, n, n * 7, pad.c_str(), n, pad.c_str(), n * 3, n, pad.c_str(), method, body.size(),
             body.c_str());
    return buf;
}

size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
    int count = 300;
    std::string pad;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--count" && i + 1 < argc) count = atoi(argv[++i]);
        else if (a == "--pad" && i + 1 < argc) pad.assign(strtoul(argv[++i], nullptr, 10), 'p');
        else {
            fprintf(stderr, "usage: %s [--count N] [--pad N]\n", argv[0]);
            return 2;
        }
    }
    SipContext ctx;
    if (ctx.listen(SipProtocol::udp, "127.0.0.1", 0) != 0) return 1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(9);
    inet_pton(AF_INET, "127.0.0.3", &from.sin_addr);
    // One round first, so that the tables and the allocator have their first blocks.
    for (int round = 0; round < 2; ++round) {
        size_t heap = heap_in_use(), held = ctx.held_bytes(), txs = ctx.transaction_count();
        for (int i = 0; i < count; ++i) {
            int n = round * count + i;
            std::string text = request(i % 2 ? "OPTIONS" : "MESSAGE", n, pad);
            ctx.inject(text.data(), text.size(), from);
            while (auto e = ctx.wait_event(0, 0))
                if (e->type == message_new) ctx.message_send_answer(e->tid, 200, nullptr);
            // The sweep (every few ms) lets go of the answered request.
            ctx.wait_event(0, 3);
        }
        size_t added = ctx.transaction_count() - txs;
        if (round == 0 || added == 0) continue;
        double grown = double(heap_in_use() - heap) / added;
        double charged = double(ctx.held_bytes() - held) / added;
        printf("finished UDP server transactions: %zu, ids padded by %zu; heap held each %.0f B, charged each %.0f B (%.2f)\n",
               added, pad.size(), grown, charged, charged / grown);
    }
    return 0;
}
