// Datagrams into the omsg server's request parser and route dispatch, and into the client's
// reply parser. No socket: replies go nowhere.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/omsg.h"
#include "base/omsg_internal.h"

// A service table for when no program's table is linked in; a linked one takes precedence.
__attribute__((weak)) extern const omsg_service omsg_services[] = {{"/talk", 9800}, {"/ui", 9801}};
__attribute__((weak)) extern const int omsg_service_count = 2;

namespace {

size_t g_sink;

void on_read_then_reply(const char* body) {
    g_sink += body ? strlen(body) : 1;
    omsg_reply(200, body);
}
void on_reply_then_read(const char* body) {
    omsg_reply(200, nullptr);
    g_sink += body ? strlen(body) : 1;
}
void on_refuse(const char*) { omsg_reply(400, "<params><reason>x</reason></params>"); }

bool register_routes() {
    omsg_register("/talk/run", on_reply_then_read);
    omsg_register("/talk/sip/call", on_read_then_reply);
    omsg_register("/talk/stop", on_refuse);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool routes = register_routes();
    (void)routes;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    omsg_dispatch_datagram(reinterpret_cast<const char*>(data), static_cast<int>(size > 70000 ? 70000 : size), &peer);

    std::string reply(reinterpret_cast<const char*>(data), size);
    const char* body = nullptr;
    int code = omsg_parse_reply(reply.c_str(), &body);
    if (body) g_sink += strlen(body) + static_cast<size_t>(code);
    return 0;
}
