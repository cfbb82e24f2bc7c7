/*
 * Builds XML event documents for the talk server's message centre and sends each through
 * g_msg_router. The centre's address lives in url under m_lock; the constructor registers a
 * SysConfig hook so that set_url rebuilds it whenever that hook fires. Each sender copies url
 * under the lock into a local buffer and sends from that copy, so the lock is never held while a
 * message goes out. process runs the heartbeat check first and then one step of the OSG upload
 * queue.
 */
#include "daemon/MsgCenter.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/SysConfig.h"
#include "base/xml_doc.h"
#include "daemon/Globals.h"
#include "daemon/OSG.h"
#include "sipstack/SipMessage.h"

namespace {
// The hook is a plain function pointer, so this free function forwards to the global object.
void center_url_changed() { g_msg_center.set_url(); }

// Each variant field is written only when its flag is nonzero.
void add_variant(xml_doc& doc) {
    if (g_brimol) doc.set_int("/params/brimol", 1);
    if (g_nalvo) doc.set_int("/params/nalvo", 1);
}
}  // namespace

MsgCenter::MsgCenter(SipAgent& agent) : m_agent(agent) { SysConfig::center_url_hook = &center_url_changed; }

void MsgCenter::set_url() {
    MutexLock lock(m_lock);
    snprintf(url, sizeof url, "sip:msg@%s:%d", g_sys_config.snapshot()->talk_server, (g_brimol || g_nalvo) ? 9062 : 9060);
}

void MsgCenter::get_url(char* out, size_t size) {
    MutexLock lock(m_lock);
    snprintf(out, size, "%s", url);
}

void MsgCenter::process() {
    heartbeat();
    g_osg.upload_next();
}

void MsgCenter::heartbeat() {
    time_t now = m_clock();
    // Taking the absolute distance means a clock stepped backwards still triggers a heartbeat once
    // the gap reaches kHeartbeatSec.
    long since = labs(long(now) - long(last_heartbeat));
    if (since < kHeartbeatSec) return;
    xml_doc doc;
    doc.set_text("/params/event_url", "/msg/hearbeat");
    const std::string id = m_agent.talk_id();
    doc.set_text("/params/id", id.c_str());
    doc.set_int("/params/idx", g_sys_config.snapshot()->talk_dcode);
    doc.set_int("/params/version", 1);
    add_variant(doc);
    char proxy[256] = {};
    // An empty account means no registration, and the proxy fields are then left out. Longer
    // accounts are cut to 255 characters.
    snprintf(proxy, sizeof proxy, "%s", m_agent.registered_account(id).c_str());
    if (proxy[0]) {
        doc.set_text("/params/proxy_url", proxy);
        doc.set_int("/params/proxy_ok", 1);
    }
    char to[sizeof url];
    get_url(to, sizeof to);
    g_msg_router.send_message(to, doc.text());
    last_heartbeat = int(m_clock());
}

void MsgCenter::talk_query(const char* target) {
    if (!target) return;
    xml_doc doc;
    doc.set_text("/params/event_url", "/msg/talk/query");
    doc.set_text("/params/id", m_agent.talk_id().c_str());
    doc.set_text("/params/to", target);
    doc.set_int("/params/version", 1);
    add_variant(doc);
    char to[sizeof url];
    get_url(to, sizeof to);
    g_msg_router.send_message(to, doc.text());
}

void MsgCenter::talk_push(const char* target) {
    xml_doc doc;
    doc.set_text("/params/event_url", "/msg/talk/push");
    doc.set_text("/params/from", m_agent.talk_id().c_str());
    // Only the username part of the target goes in; if parsing fails or the username is empty, the
    // push is still sent without /params/to.
    if (orvik::sip::UriPtr u = orvik::sip::parse_uri(target); u && u->username && *u->username)
        doc.set_text("/params/to", u->username);
    char to[sizeof url];
    get_url(to, sizeof to);
    g_msg_router.send_message(to, doc.text());
}

void MsgCenter::send(const char* body) {
    char to[sizeof url];
    get_url(to, sizeof to);
    g_msg_router.send_message(to, body);
}
