// A host unit's table of its extension units (device codes 1 to 9, sharing the host's unit id
// and pairing code). An extension unit enters through the LAN slave request or a
// "/slave/register" MESSAGE, stays while its heartbeats come less than 40 s apart, and is
// announced to the user interface, in discovery answers and in each heartbeat answer.
// The table is read and written by the SIP loop, the discovery thread and the "/talk" thread:
// every access goes through m_lock, and nothing is sent while it is held.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "daemon/sip/SipAgent.h"
#include "base/Mutex.h"

class xml_doc;

struct SlaveSlot {
    int used;
    time_t last_seen;
    char url[128];
    sockaddr_in addr;
    int has_eurl;
    char eurl[128];
    int mapped;
    char mapped_url[128];
    int has_addr;
    // The target of the port-forwarding rules added for this slot ("" none).
    char fwd_host[16];
    int fwd_port;
};

class OrvikHost {
public:
    static constexpr int kSlots = 9;
    static constexpr int kExpireSec = 40;
    static constexpr int kUrlSize = 128;

    explicit OrvikHost(SipAgentAccess agent);
    OrvikHost(const OrvikHost&) = delete;
    OrvikHost& operator=(const OrvikHost&) = delete;

    // A "/slave/heartbeat" request: peer_uri is the From URI, source the address the request
    // came from as a SIP URI ("sip:x@ip:port"). 0 with the answer in reply, -1 refused.
    int heartBeat(const char* peer_uri, const char* source, xml_doc& req, char* reply);
    // Whether a request with From peer_uri, come from source, is from a registered extension
    // unit (on a host unit; never on an extension unit).
    bool from_slave(const char* peer_uri, const char* source);
    // A "/slave/register" request; the URL's host must be the sender's. 0, -1 refused.
    int register_slave(const char* peer_uri, const char* source, xml_doc& req, char* reply);
    // Fills the slot of device code d. A live slot held by another address is kept: -1.
    int add_slave(const char* url, int d, const sockaddr_in* addr);
    void expire();
    // Tells the user interface the table, and renews the addresses slave_address() reads.
    void publish();
    // Whether ipv4 (network order) is the address of a registered extension unit. Any thread;
    // takes no lock (the SIP loop asks it for each request it receives).
    bool slave_address(uint32_t ipv4) const;
    void send_to_slaves(xml_doc& doc);
    void request_reset() { m_reset = 1; }
    int slave_count();

    // The URL under which slot i is announced on the LAN, "" when free.
    void announced_url(int i, char* out, size_t size);
    // Forwards the host's eth0 ports to the extension unit of device code d at host:port
    // (the rules of a previous address of the slot are removed). Writes the forwarded ports;
    // -1 with no rule touched when host is not a dotted IPv4 address or port not 1-65535.
    int forward_ports(int d, const char* host, const char* port, const char* eth0_ip, int* sport, int* vport);

    // A copy of slot i, for tests and diagnostics.
    SlaveSlot slot(int i);
    // Seconds of the wall clock; tests move it.
    void set_clock(time_t (*clock)()) { m_clock = clock ? clock : &time_now; }

private:
    static time_t time_now() { return time(nullptr); }
    void free_slot_rules(SlaveSlot& s, char* host, int* port);

    SipAgentAccess m_agent;
    Mutex m_lock;
    SlaveSlot m_slots[kSlots];
    std::atomic<int> m_reset{0};
    time_t (*m_clock)() = &time_now;
    // The used slots' hosts as addresses (0 none), as publish() last saw them.
    std::atomic<uint32_t> m_slot_addr[kSlots] = {};
};

// Whether the unit at url sent a request with From peer_uri that came from source: a From
// header alone is anybody's to forge, so the From must name url's address and the request
// must come from url's host (on any port).
bool sent_by(const char* url, const char* peer_uri, const char* source);

// Runs iptables with an argument vector (no shell); its exit status, -1 when it cannot run.
int run_iptables(const char* const* args);
// Whether text is a dotted IPv4 address, and a decimal port 1-65535 (its value, else -1).
bool is_dotted_ipv4(const char* text);
int decimal_port(const char* text);

extern OrvikHost g_orvik_host;
