#include "daemon/TalkMsg.h"

#include <cstdlib>

#include "base/omsg.h"
#include "base/xml_doc.h"
#include "daemon/Globals.h"

namespace {
// Set by the first "/talk/run": the receive thread is then named.
int g_msg_thread_named = 0;
}  // namespace

void orvik_talk_run(const char* body) {
    omsg_reply(200, nullptr);
    if (g_msg_thread_named) return;
    g_msg_thread_named = 1;
    g_thread_names.add("orvik_msg_thread");
    set_thread_system_name("orvik_msg_thread");
}

void orvik_talk_version(const char* body) {
    xml_doc reply;
    reply.set_text("/params/version", SysConfig::version());
    omsg_reply(200, reply.text());
}

int talk_msg_init() {
    if (omsg_init("/talk") != 0) exit(-1);
    // Routes join in the service's fixed order as their components arrive.
    omsg_register("/talk/run", orvik_talk_run);
    omsg_register("/talk/version", orvik_talk_version);
    return 0;
}
