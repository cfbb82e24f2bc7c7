// An extension unit's link to its host unit: a LAN slave request every 10 s until a host
// answers, then a heartbeat MESSAGE every 5 s; five heartbeats without an accepted answer, or
// a reset, drop the link. The host record is written by the discovery thread and read by the
// SIP loop and the "/talk" thread, so it is kept under m_lock; nothing is sent while held.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "base/Mutex.h"

class xml_doc;

class SlaveLink {
public:
    static constexpr int kHeartbeatSec = 5;
    static constexpr int kRequestSec = 10;
    static constexpr int kMaxMissed = 5;

    SlaveLink();
    SlaveLink(const SlaveLink&) = delete;
    SlaveLink& operator=(const SlaveLink&) = delete;

    void process();
    void heartbeat();
    void send(xml_doc& doc);
    void request_reset() { m_reset = 1; }

    // A host's slave answer: taken (0) only while no host is known and our own slave
    // request is outstanding, else refused (-1).
    int take_host(const char* url);
    // An accepted heartbeat answer from peer_uri: counts (1) only when it is our host's.
    int heartbeat_answered(const char* peer_uri);

    // Whether a request with From peer_uri, come from source, is from our host (on an
    // extension unit with a host known).
    bool from_host(const char* peer_uri, const char* source);

    bool known();
    std::string host_url();
    // Whether ipv4 (network order) is our host's address. Any thread; takes no lock (the SIP
    // loop asks it for each request it receives).
    bool host_address(uint32_t ipv4) const { return ipv4 && ipv4 == m_host_addr.load(std::memory_order_relaxed); }
    int missed();
    void set_clock(time_t (*clock)()) { m_clock = clock ? clock : &time_now; }

private:
    static time_t time_now() { return time(nullptr); }

    Mutex m_lock;
    int m_missed GUARDED_BY(m_lock) = 0;
    char m_host_url[128] GUARDED_BY(m_lock) = {};
    time_t m_last_discover GUARDED_BY(m_lock) = 0;
    int m_known GUARDED_BY(m_lock) = 0;
    std::atomic<int> m_reset{0};
    std::atomic<uint32_t> m_host_addr{0};  // the host URL's address while one is known
    time_t m_last_heartbeat = 0;
    int m_requested = 0;  // a slave request is out and no host has answered it
    time_t (*m_clock)() = &time_now;
};

extern SlaveLink g_slave_link;
