// The SIP receive path: datagrams or a TCP/TLS byte stream from an untrusted peer, parsed and
// dispatched into a context's transactions and dialogs, with the application answering.
#include "sipstack/SipContext.h"
#include "sipstack/SipFramer.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace orvik::sip;

namespace {

void answer_events(SipContext& ctx) {
    for (int i = 0; i < 64; ++i) {
        auto e = ctx.wait_event(0, 0);
        if (!e) break;
        ctx.default_action(*e);
        if (e->request) {
            SipContext::get_sdp_info(e->request.get());
        }
        switch (e->type) {
        case call_invite:
            ctx.call_send_answer(e->tid, 180, nullptr);
            ctx.call_send_answer(e->tid, 200, nullptr);
            ctx.call_terminate(e->cid, e->did);
            break;
        case call_reinvite:
        case call_message_new:
        case message_new:
            ctx.call_send_answer(e->tid, 200, nullptr);
            break;
        default:
            break;
        }
    }
    ctx.automatic_action();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    SipContext ctx;  // no socket: answers are built and dropped
    ctx.add_authentication_info("alice", nullptr, "secret", nullptr, nullptr);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(5999);
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    const char* text = reinterpret_cast<const char*>(data + 2);
    size_t len = size - 2;
    if (data[0] & 1) {
        SipFramer framer;
        size_t chunk = static_cast<size_t>(data[1] % 64) + 1;
        std::string message;
        for (size_t pos = 0; pos < len; pos += chunk) {
            if (framer.feed(text + pos, std::min(chunk, len - pos)) < 0) break;
            while (framer.next(message)) ctx.inject(message.data(), message.size(), from, 1);
        }
    } else {
        // Several datagrams, separated by NUL bytes, so retransmissions and CANCELs meet
        // the transactions they belong to.
        size_t start = 0;
        for (size_t i = 0; i <= len; ++i) {
            if (i == len || text[i] == '\0') {
                if (i > start) ctx.inject(text + start, i - start, from);
                start = i + 1;
            }
        }
    }
    answer_events(ctx);
    return 0;
}
