// LAN discovery on UDP 8400: units look each other up by unit id, answer searches, and pass
// broadcast data and settings on. One receive thread owns the socket, keeps the membership of
// group 238.9.9.1 in step with the unit's address and dispatches each datagram by the pair
// (/event/active, /event/type); senders on other threads share the socket under m_mutex.
#pragma once

#include <atomic>

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "daemon/sip/SipAgent.h"
#include "base/Mutex.h"

class xml_doc;

typedef void (*mcast_handler)(xml_doc& doc);

class OrvikMulticast {
public:
    static constexpr int kPort = 8400;
    static constexpr const char* kGroup = "238.9.9.1";
    static constexpr int kTtl = 64;
    static constexpr int kBufSize = 8192;  // a datagram holds at most kBufSize - 1 bytes
    static constexpr int kMaxHandlers = 64;
    static constexpr int kKeySize = 64;
    static constexpr int kJoinFailuresTolerated = 16;
    static constexpr int kAddressPauseSec = 5;

    explicit OrvikMulticast(SipAgentAccess agent);
    ~OrvikMulticast();
    OrvikMulticast(const OrvikMulticast&) = delete;
    OrvikMulticast& operator=(const OrvikMulticast&) = delete;

    // Appends a handler; ignored once kMaxHandlers are in use.
    void add_handler(const char* active, const char* type, mcast_handler handler);
    // Starts the receive thread; ends the process with status -1 when it cannot. 0.
    int init();
    // Socket bound to port 8400; ends the process with status -1 on failure. 0.
    int open_socket();
    // The receive loop; never returns.
    void process();

    // Handles one received datagram from `from` as the receive thread does (tests, fuzzing).
    void dispatch(const char* data, size_t len, const sockaddr_in& from);
    // One membership check: address change, pause, re-registration, join.
    void keep_membership();

    // Senders (other threads).
    void discover(const char* id);
    void discover_reply(const char* ip, const char* id);
    void arp_query(const char* ip, int n);
    void broadcast_data(xml_doc& doc);
    void slave_request();

    // The local address facing m_peer: 1 wlan0's, 0 eth0's. Call with m_mutex held.
    int local_addr_for_peer(sockaddr_in* out);

    // For the handlers, which run with m_mutex held.
    int send_text(const char* text, in_addr dest);
    int send_to_peer(const char* text);
    // An interface's subnet broadcast address; 0, or -1 when it has none.
    int if_broadcast(const char* ifname, in_addr* out);
    // The id of the discover in hand, "" when none is pending.
    const char* pending_id() const { return m_pending_id; }
    // Takes the pending discover: the next answer is unsolicited.
    void clear_pending() { m_pending_id[0] = 0; }

    std::atomic<int> m_sock{-1};  // written once by the discovery thread, read by senders
    char m_buf[kBufSize];
    sockaddr_in m_peer{};
    int m_joined = 0;
    uint32_t m_last_addr = 0xffffffffu;
    ip_mreq m_mreq{};
    char m_pending_id[64] = {};
    Mutex m_mutex;
    int m_handler_count = 0;
    struct Handler {
        char active[kKeySize];
        char type[kKeySize];
        mcast_handler handler;
    } m_handlers[kMaxHandlers] = {};

    SipAgent& agent() { return m_agent(); }

private:
    void join_group();
    SipAgentAccess m_agent;
    int m_join_failures = 0;
};

// 1 when one of wlan0, eth1, ppp0, usb0 has no IPv4 address, 0 when all four have one.
int use_interface_broadcast();

// Unit ids: a current id has 11 characters, its legacy form drops the second one.
// Both write "" when the id does not have the length of the form it converts from.
void unit_id_legacy(const char* current, char* out, size_t size);
void unit_id_current(const char* legacy, char* out, size_t size);

void mcast_search_req(xml_doc& doc);
void mcast_search_ack(xml_doc& doc);
void mcast_discover_req(xml_doc& doc);
void mcast_discover_ack(xml_doc& doc);
void mcast_broadcast_data_req(xml_doc& doc);
void mcast_broadcast_settings_req(xml_doc& doc);
void mcast_arp_query_ack(xml_doc& doc);
void mcast_bank_req(xml_doc& doc);
void mcast_slave_req(xml_doc& doc);
void mcast_slave_ack(xml_doc& doc);

extern OrvikMulticast g_orvik_multicast;
