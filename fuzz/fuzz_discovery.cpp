// Datagrams of the LAN discovery port into the receive thread's dispatch and its handlers.
// The first byte picks the unit's markers and kind; the rest is the datagram. The process
// gets a network namespace of its own when it may, so no answer leaves the machine.
#include <netinet/in.h>
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "daemon/Globals.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "daemon/OrvikMulticast.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)unshare(CLONE_NEWNET);
    g_sip_talk.set_talk_id("10222223333");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    g_brimol = data[0] & 1;
    g_nalvo = (data[0] >> 1) & 1;
    g_panel = (data[0] >> 2) & 1;
    g_sys_config.update([&](SysConfigValues& v) {
        v.panel_mode = (data[0] >> 3) & 3;
        v.talk_dcode = (data[0] >> 5) & 1;
    });
    OrvikMulticast& m = g_orvik_multicast;
    // A look-up in hand, and a record that may still take an answer.
    snprintf(m.m_pending_id, sizeof m.m_pending_id, "%s", (data[0] & 0x40) ? "1022222" : "1222223333");
    memset(&g_forward_urls, 0, sizeof g_forward_urls);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(8400);
    m.dispatch(reinterpret_cast<const char*>(data + 1), size - 1, from);
    if (g_forward_urls.found && !memchr(g_forward_urls.url, 0, sizeof g_forward_urls.url)) __builtin_trap();
    return 0;
}
