/*
 * Runs an extension unit's side of the host link and wires the host-side slave routes into the
 * message router. Each process call drops the link after too many unanswered heartbeats or a
 * reset, asks for a host over multicast at most every kRequestSec while none is known, then lets
 * heartbeat message the known host. take_host accepts only the first answer to our own request,
 * and heartbeat_answered clears the miss count. The host record is touched only under m_lock, and
 * URLs are copied out so sends happen after it is released.
 */
#include "daemon/SlaveLink.h"

#include <cstdlib>
#include <cstring>

#include "base/omsg.h"
#include "base/xml_doc.h"
#include "daemon/Globals.h"
#include "daemon/OrvikHost.h"

namespace {
// Absolute difference, so a clock stepping backwards still lets intervals elapse: last 100, now 90
// gives 10, enough for a slave request.
time_t distance(time_t a, time_t b) { return a > b ? a - b : b - a; }

int host_heart_beat(const char* peer, const char* source, xml_doc& body, char* reply) {
    return g_orvik_host.heartBeat(peer, source, body, reply);
}
int host_register(const char* peer, const char* source, xml_doc& body, char* reply) {
    return g_orvik_host.register_slave(peer, source, body, reply);
}
int link_answered(const char* peer) { return g_slave_link.heartbeat_answered(peer); }
// The family as this unit knows it: its extension units on a host, its host on an extension unit.
int from_family(const char* peer, const char* source) {
    // A talk_dcode of 0 makes this unit the host, so its slave table answers; otherwise the link
    // decides.
    if (g_sys_config.snapshot()->talk_dcode == 0) return g_orvik_host.from_slave(peer, source);
    return g_slave_link.from_host(peer, source);
}
}  // namespace

// The router is built before the link (Globals.cpp): its slave routes are wired here.
SlaveLink::SlaveLink() {
    SlaveHooks& h = g_msg_router.m_slave_hooks;
    h.heart_beat = host_heart_beat;
    h.register_slave = host_register;
    h.heartbeat_answered = link_answered;
    h.from_family = from_family;
}

void SlaveLink::process() {
    if (g_sys_config.snapshot()->talk_dcode == 0) return;
    bool dropped = false, ask = false;
    {
        MutexLock lock(m_lock);
        // With heartbeats 5 s apart, five unanswered ones drop the host after about 25 s; zeroing
        // m_host_addr makes host_address false at once.
        if (m_missed >= kMaxMissed || m_reset.load() == 1) {
            m_reset = 0;
            m_known = 0;
            m_missed = 0;
            m_host_url[0] = 0;
            m_host_addr = 0;
            dropped = true;
        }
        time_t now = m_clock();
        if (!m_known && distance(now, m_last_discover) >= kRequestSec) {
            m_last_discover = now;
            m_requested = 1;
            ask = true;
        }
    }
    // Posting and the multicast request run after the lock is released, so neither happens under
    // m_lock.
    if (dropped) omsg_post("/ui/slave/device", nullptr);
    if (ask) g_orvik_multicast.slave_request();
    heartbeat();
}

void SlaveLink::heartbeat() {
    char to[sizeof m_host_url];
    {
        MutexLock lock(m_lock);
        time_t now = m_clock();
        // m_missed rises before sending, so a failed send still counts as missed until
        // heartbeat_answered clears it.
        if (!m_known || distance(now, m_last_heartbeat) < kHeartbeatSec) return;
        memcpy(to, m_host_url, sizeof to);
        m_last_heartbeat = now;
        ++m_missed;
    }
    xml_doc doc;
    doc.set_text("/params/app", "slave");
    doc.set_text("/params/event", "heartbeat");
    doc.set_text("/params/event_url", "/slave/heartbeat");
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    doc.set_int("/params/dcode", cfg->talk_dcode);
    doc.set_text("/params/sync", cfg->talk_sync);
    g_msg_router.send_message(to, doc.text());
}

void SlaveLink::send(xml_doc& doc) {
    if (g_sys_config.snapshot()->talk_dcode == 0) return;
    char to[sizeof m_host_url];
    {
        MutexLock lock(m_lock);
        if (!m_known) return;
        memcpy(to, m_host_url, sizeof to);
    }
    g_msg_router.send_message(to, doc.text());
}

int SlaveLink::take_host(const char* url) {
    // The URL plus its terminator must fit m_host_url, so at most 127 characters are taken.
    if (g_sys_config.snapshot()->talk_dcode == 0 || !url || !*url || strlen(url) >= sizeof m_host_url) return -1;
    MutexLock lock(m_lock);
    // An answer nobody asked for, or a second host, could steer our heartbeats elsewhere.
    if (m_known || !m_requested) return -1;
    memcpy(m_host_url, url, strlen(url) + 1);
    // Cached in an atomic so host_address can check requests without the lock.
    m_host_addr = sip_host_address(m_host_url);
    m_known = 1;
    m_requested = 0;
    return 0;
}

int SlaveLink::heartbeat_answered(const char* peer_uri) {
    MutexLock lock(m_lock);
    // Answers from any other address leave m_missed climbing toward a drop.
    if (!m_known || !peer_uri || !sip_same_address(m_host_url, peer_uri)) return 0;
    m_missed = 0;
    return 1;
}

bool SlaveLink::from_host(const char* peer_uri, const char* source) {
    if (g_sys_config.snapshot()->talk_dcode == 0) return false;
    MutexLock lock(m_lock);
    return m_known && sent_by(m_host_url, peer_uri, source);
}

bool SlaveLink::known() {
    MutexLock lock(m_lock);
    return m_known != 0;
}

std::string SlaveLink::host_url() {
    MutexLock lock(m_lock);
    return m_host_url;
}

int SlaveLink::missed() {
    MutexLock lock(m_lock);
    return m_missed;
}
