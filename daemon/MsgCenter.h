// The client of the talk server's message centre: a heartbeat MESSAGE every 20 s, the look-up
// of the addresses that answer for a call target, and a notice of each outgoing call. The
// periodic task also drives the snapshot upload queue (OSG).
#pragma once

#include <ctime>
#include <mutex>

class SipAgent;
#include "base/Mutex.h"

class MsgCenter {
public:
    static constexpr int kHeartbeatSec = 20;

    explicit MsgCenter(SipAgent& agent);
    MsgCenter(const MsgCenter&) = delete;
    MsgCenter& operator=(const MsgCenter&) = delete;

    // The centre's URL from /sys/talk/server (port 9062 for the brimol and nalvo variants).
    void set_url();
    void process();
    void heartbeat();
    void talk_query(const char* to);
    void talk_push(const char* url);
    // The unit's own document to the centre ("/talk/center/to").
    void send(const char* body);
    void get_url(char* out, size_t size);

    void set_clock(time_t (*clock)()) { m_clock = clock ? clock : &time_now; }

    int last_heartbeat = 0;
    char url[128] GUARDED_BY(m_lock) = {};

private:
    static time_t time_now() { return time(nullptr); }
    SipAgent& m_agent;
    Mutex m_lock;  // url: written by configuration loads, read by three threads
    time_t (*m_clock)() = &time_now;
};

extern MsgCenter g_msg_center;
