// Bodies of the slave MESSAGE routes (heartbeat, registration, heartbeat answer) into the
// router's handlers as the SIP loop calls them. The first byte picks the route, the unit's
// device code and which sender claims to send; the rest is the body.
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/xml_doc.h"
#include "daemon/Globals.h"
#include "daemon/sip/OrvikSipTalk.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)unshare(CLONE_NEWNET);
    g_sip_talk.set_talk_id("1011111");
    g_sys_config.update([&](SysConfigValues& v) { snprintf(v.talk_sync, sizeof v.talk_sync, "4711"); });
    g_orvik_host.add_slave("sip:1011111@10.0.0.12:5060", 2, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const paths[] = {"/slave/heartbeat", "/slave/register"};
    const char* path = paths[data[0] & 1];
    int is_response = (data[0] >> 1) & 1;
    g_sys_config.update([&](SysConfigValues& v) { v.talk_dcode = (data[0] >> 2) & 1 ? 3 : 0; });
    const char* peer = (data[0] >> 3) & 1 ? "sip:1011111@10.0.0.12:5060" : "sip:x@10.0.0.66";
    snprintf(g_msg_router.m_source, sizeof g_msg_router.m_source, "%s",
             (data[0] >> 4) & 1 ? "sip:src@10.0.0.12:5060" : "sip:src@10.0.0.66:5060");
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    xml_doc doc(body.c_str());
    char reply[MsgRouter::kReplySize] = {};
    app_handler h = g_msg_router.find(path);
    if (!h) __builtin_trap();
    h(peer, doc, reply, is_response);
    if (!memchr(reply, 0, sizeof reply)) __builtin_trap();
    // The table never holds a URL that does not fit its field.
    for (int i = 0; i < OrvikHost::kSlots; ++i) {
        SlaveSlot s = g_orvik_host.slot(i);
        if (!memchr(s.url, 0, sizeof s.url) || !memchr(s.eurl, 0, sizeof s.eurl)) __builtin_trap();
    }
    g_orvik_host.expire();
    return 0;
}
