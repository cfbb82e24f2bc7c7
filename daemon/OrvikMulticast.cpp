/*
 * Runs LAN discovery between units over UDP on kPort, sent to the kGroup multicast group or to
 * broadcast addresses. One detached thread binds the socket, keeps group membership in step with
 * the unit's address, and hands each datagram to the handler registered for its /event/active and
 * /event/type pair; the handlers answer search and discover requests, admit extension units into
 * OrvikHost and relay other events to the user interface. Senders called from other threads share
 * m_mutex with the handlers, since both use m_peer and m_pending_id. A discover answer for the
 * pending id fills g_forward_urls under g_forward_lock, once per look-up.
 */
#include "daemon/OrvikMulticast.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Thread.h"
#include "base/net_util.h"
#include "base/omsg.h"
#include "base/xml_doc.h"
#include "daemon/Globals.h"
#include "daemon/Supervisor.h"
#include "base/NetSelect.h"
#include "daemon/OrvikHost.h"
#include "daemon/SlaveLink.h"
#include "sipstack/SipMessage.h"

namespace {

constexpr int kUrlSize = 64;  // a discovered URL holds at most 63 characters
constexpr int kSlaveSlots = 9;

// A fresh copy of the agent's talk id on each call.
std::string own_id() { return g_orvik_multicast.agent().talk_id(); }

int own_sip_port() { return SipAgent::kSipPort; }

void addr_text(in_addr a, char* out, size_t size) {
    if (!inet_ntop(AF_INET, &a, out, size)) snprintf(out, size, "0.0.0.0");
}

// Gives "sip:<id>@<ip>:<SIP port>" for the given address.
void unit_url(in_addr a, char* out, size_t size) {
    char ip[INET_ADDRSTRLEN];
    addr_text(a, ip, sizeof ip);
    snprintf(out, size, "sip:%s@%s:%d", own_id().c_str(), ip, own_sip_port());
}

// Our URL at the address the unit has on the LAN now.
void local_unit_url(char* out, size_t size) {
    sockaddr_in local{};
    net_local_addr(&local);
    unit_url(local.sin_addr, out, size);
}

// A message of a unit without our customer marker is not ours to take or answer.
bool brand_rejects(const xml_doc& doc) {
    // Each enabled marker flag requires its matching element to be nonzero; with neither flag set
    // nothing is refused.
    if (g_brimol && doc.get_int("/event/brimol", 0) == 0) return true;
    if (g_nalvo && doc.get_int("/event/nalvo", 0) == 0) return true;
    return false;
}

void add_brand(xml_doc& doc) {
    if (g_brimol) doc.set_int("/event/brimol", 1);
    if (g_nalvo) doc.set_int("/event/nalvo", 1);
}

// The extension units of this host, numbered from 0 over the used slots.
void add_slaves(xml_doc& doc) {
    // n counts only the announced slots, so with device codes 2 and 6 registered the document has
    // slave0 and slave1; the device codes are not carried.
    int n = 0;
    for (int i = 0; i < OrvikHost::kSlots; ++i) {
        char url[OrvikHost::kUrlSize];
        g_orvik_host.announced_url(i, url, sizeof url);
        if (!url[0]) continue;
        char path[32];
        snprintf(path, sizeof path, "/event/slave%d", n++);
        doc.set_text(path, url);
    }
}

// Host and port text of a SIP URL (oSIP's parser); false when it does not parse.
bool url_host_port(const char* url, std::string& host, std::string& port) {
    // port is left empty for a URL without one, and the caller chooses the default.
    orvik::sip::UriPtr u = orvik::sip::parse_uri(url);
    if (!u || !u->host) return false;
    host = u->host;
    port = u->port ? u->port : "";
    return true;
}

// The user part of a SIP URL ("sip:USER@host:port"), or false when it has none.
bool url_user(const char* url, char* out, size_t size) {
    // The scheme is optional and case-insensitive: "SIP:1001@host" and "1001@host" both give 1001;
    // an empty user or one that does not fit in size fails.
    const char* p = url;
    if (strncasecmp(p, "sip:", 4) == 0)
        p += 4;
    else if (strncasecmp(p, "sips:", 5) == 0)
        p += 5;
    const char* at = strchr(p, '@');
    if (!at || at == p || size_t(at - p) >= size) return false;
    memcpy(out, p, at - p);
    out[at - p] = 0;
    return true;
}

// Whether a URL answers the discover for `wanted`: its user is that id, in either form.
bool url_is_for(const char* url, const char* wanted) {
    // An empty wanted id matches nothing, which is how a cleared look-up refuses late answers.
    char user[kUrlSize];
    if (!wanted[0] || !url_user(url, user, sizeof user)) return false;
    if (strcmp(user, wanted) == 0) return true;
    char other[kUrlSize];
    // Each conversion yields "" when wanted has the wrong length, and "" is then skipped.
    unit_id_legacy(wanted, other, sizeof other);
    if (other[0] && strcmp(user, other) == 0) return true;
    unit_id_current(wanted, other, sizeof other);
    return other[0] && strcmp(user, other) == 0;
}

// Fills the discovered-target record from an answer. Called with m_mutex held.
void take_discover_answer(xml_doc& doc) {
    const char* url = doc.get_text("/event/url");
    if (brand_rejects(doc) || !url) return;
    OrvikMulticast& m = g_orvik_multicast;
    // Only an answer to our own pending look-up may become a call target.
    if (!url_is_for(url, m.pending_id()) || strlen(url) >= kUrlSize) return;
    {
        MutexLock lock(g_forward_lock);
        // The first accepted answer wins until discover() clears the record.
        if (g_forward_urls.found) return;
        g_forward_urls.found = 1;
        g_forward_urls.count = 0;
        snprintf(g_forward_urls.url, sizeof g_forward_urls.url, "%s", url);
        // slave0 to slave8 are read; missing or over-long entries are skipped and the rest packed
        // from index 0.
        for (int k = 0; k < kSlaveSlots; ++k) {
            char path[32];
            snprintf(path, sizeof path, "/event/slave%d", k);
            const char* s = doc.get_text(path);
            if (!s || strlen(s) >= kUrlSize) continue;
            snprintf(g_forward_urls.slave_urls[g_forward_urls.count], kUrlSize, "%s", s);
            ++g_forward_urls.count;
        }
    }
    // Clearing the pending id makes url_is_for() refuse any later answer to the same look-up.
    m.clear_pending();
    xml_doc notice;
    notice.set_text("/params/url", url);
    omsg_post("/ui/sip/query", notice.text());
}

// Passes a received document on to the user interface, printed anew.
void forward_to_ui(const char* path, xml_doc& doc) { omsg_post(path, doc.text()); }

}  // namespace

// Drops the second character of an 11-character id: "10234567890" gives "1234567890". Any other
// length, or size under 11, leaves out empty.
void unit_id_legacy(const char* current, char* out, size_t size) {
    out[0] = 0;
    if (!current || strlen(current) != 11 || size < 11) return;
    out[0] = current[0];
    memcpy(out + 1, current + 2, 10);
}

// Inserts '0' after the first character of a 10-character id: "1234567890" gives "10234567890".
// Any other length, or size under 12, leaves out empty.
void unit_id_current(const char* legacy, char* out, size_t size) {
    out[0] = 0;
    if (!legacy || strlen(legacy) != 10 || size < 12) return;
    out[0] = legacy[0];
    out[1] = '0';
    memcpy(out + 2, legacy + 1, 10);
}

int use_interface_broadcast() {
    for (const char* name : {"wlan0", "eth1", "ppp0", "usb0"})
        if (net_if_addr(name, nullptr) != 0) return 1;
    return 0;
}

// --- the object -------------------------------------------------------------------------------

OrvikMulticast::OrvikMulticast(SipAgentAccess agent) : m_agent(agent) {
    // The interface is set to the unit's address when the group is joined.
    m_mreq.imr_multiaddr.s_addr = inet_addr(kGroup);
    m_mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    // No discovered target or extra URLs until the first look-up.
    memset(&g_forward_urls, 0, sizeof g_forward_urls);
    memset(g_extra_urls, 0, sizeof g_extra_urls);
    // dispatch() calls the first entry whose active and type both match, so each pair is
    // registered once.
    add_handler("search", "req", mcast_search_req);
    add_handler("search", "ack", mcast_search_ack);
    add_handler("discover", "req", mcast_discover_req);
    add_handler("discover", "ack", mcast_discover_ack);
    add_handler("slave", "req", mcast_slave_req);
    add_handler("slave", "ack", mcast_slave_ack);
    add_handler("broadcast_data", "req", mcast_broadcast_data_req);
    add_handler("broadcast_settings", "req", mcast_broadcast_settings_req);
    add_handler("arp_query", "ack", mcast_arp_query_ack);
    add_handler("bank", "req", mcast_bank_req);
}

OrvikMulticast::~OrvikMulticast() = default;

void OrvikMulticast::add_handler(const char* active, const char* type, mcast_handler handler) {
    // Registrations past kMaxHandlers are dropped; names longer than the fields are cut.
    if (m_handler_count >= kMaxHandlers) return;
    Handler& h = m_handlers[m_handler_count];
    snprintf(h.active, sizeof h.active, "%s", active);
    snprintf(h.type, sizeof h.type, "%s", type);
    h.handler = handler;
    ++m_handler_count;
}

int OrvikMulticast::init() {
    // The listener lives as long as the process.
    Thread thread;
    // A thread that cannot start ends the process; the detached thread runs process() for ever.
    if (thread.start("orvik_multicast_thread", [this] { process(); }, registered_in(g_thread_names)) != 0) {
        perror("OrvikMulticast::init pthread_create\n");
        sys_exit();
    }
    thread.detach();
    return 0;
}

int OrvikMulticast::open_socket() {
    // Socket and bind failures end the process, since the listener cannot work without them.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("OrvikMulticast::init socket\n");
        sys_exit();
    }
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Bound to any address on kPort, so group, broadcast and unicast datagrams to that port all
    // arrive here.
    local.sin_port = htons(kPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        perror("OrvikMulticast::init bind\n");
        sys_exit();
    }
    // Not a member yet: the first keep_membership() pass joins.
    m_joined = 0;
    // Other threads send on it from now on: published only once it is bound.
    m_sock.store(fd, std::memory_order_release);
    return 0;
}

void OrvikMulticast::process() {
    open_socket();
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_sock, &readable);
        // At most one second per pass, so membership and address changes are checked even with no
        // traffic.
        timeval wait{1, 0};
        if (select(m_sock + 1, &readable, nullptr, nullptr, &wait) > 0) {
            // Received into a buffer of this thread: m_peer and m_buf change only under the lock.
            char in[kBufSize];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // One byte is kept for the terminator dispatch() adds.
            ssize_t got = recvfrom(m_sock, in, kBufSize - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (got > 0) dispatch(in, size_t(got), from);
        }
        keep_membership();
    }
}

void OrvikMulticast::dispatch(const char* data, size_t len, const sockaddr_in& from) {
    // m_buf and m_peer are filled under m_mutex, which is held through the handler, so the handler
    // never runs beside a sender that takes the same lock, and send_to_peer() answers this
    // datagram's sender.
    if (len == 0) return;
    if (len > size_t(kBufSize - 1)) len = kBufSize - 1;
    MutexLock lock(m_mutex);
    memcpy(m_buf, data, len);
    m_buf[len] = 0;
    m_peer = from;
    xml_doc doc(m_buf);
    const char* active = doc.get_text("/event/active");
    const char* type = doc.get_text("/event/type");
    // A datagram without both fields is ignored, as is one whose pair has no handler.
    if (!active || !type) return;
    int count = m_handler_count;
    for (int i = 0; i < count; ++i) {
        if (strcmp(m_handlers[i].active, active) == 0 && strcmp(m_handlers[i].type, type) == 0) {
            m_handlers[i].handler(doc);
            break;
        }
    }
}

// With no local address, membership is dropped and m_last_addr set to all ones so that any later
// address counts as new; on a change the old membership is dropped, the agent restarted and the
// group joined again on the new address.
void OrvikMulticast::keep_membership() {
    sockaddr_in local{};
    if (net_local_addr(&local) != 0) {
        m_last_addr = 0xffffffffu;
        if (m_joined) {
            (void)setsockopt(m_sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m_mreq, sizeof m_mreq);
            m_joined = 0;
        }
        return;
    }
    if (local.sin_addr.s_addr != m_last_addr) {
        m_last_addr = local.sin_addr.s_addr;
        if (m_joined) {
            (void)setsockopt(m_sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m_mreq, sizeof m_mreq);
            m_joined = 0;
        }
        // The pause blocks this thread, so datagrams wait in the socket meanwhile.
        sleep(kAddressPauseSec);
        // Both registrations follow the unit's new address.
        m_agent().start();
    }
    if (!m_joined) join_group();
}

void OrvikMulticast::join_group() {
    // Joined and sent on the unit's own interface: a LAN without a default route has no
    // route for the group, and a join on "any" interface then fails for ever.
    m_mreq.imr_multiaddr.s_addr = inet_addr(kGroup);
    m_mreq.imr_interface.s_addr = m_last_addr;
    // EADDRINUSE means the socket is already a member, which counts as joined.
    if (setsockopt(m_sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m_mreq, sizeof m_mreq) == 0 || errno == EADDRINUSE) {
        m_joined = 1;
        m_join_failures = 0;
        // Loop is off so our own group datagrams are not received back; TTL and outgoing interface
        // follow the joined one.
        unsigned char loop = 0, ttl = kTtl;
        (void)setsockopt(m_sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        (void)setsockopt(m_sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        in_addr iface{};
        iface.s_addr = m_last_addr;
        (void)setsockopt(m_sock, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
        return;
    }
    perror("OrvikMulticast::process IP_ADD_MEMBERSHIP\n");
    // The count is checked before it is raised: with kJoinFailuresTolerated at N, failure N+1 in a
    // row ends the process; a successful join resets it.
    if (m_join_failures >= kJoinFailuresTolerated) {
        m_join_failures = 0;
        sys_exit();
    }
    ++m_join_failures;
}

int OrvikMulticast::send_text(const char* text, in_addr dest) {
    // Any thread: the acquire pairs with the release in open_socket(), so a nonnegative descriptor
    // is already bound.
    int sock = m_sock.load(std::memory_order_acquire);
    if (sock < 0 || !text) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = dest;
    to.sin_port = htons(kPort);
    // Every destination gets kPort; 0 when sendto accepted the datagram.
    return sendto(sock, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ? -1 : 0;
}

int OrvikMulticast::send_to_peer(const char* text) {
    int sock = m_sock.load(std::memory_order_acquire);
    if (sock < 0 || !text) return -1;
    // m_peer is the last datagram's sender or discover_reply()'s target; callers hold m_mutex.
    return sendto(sock, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&m_peer), sizeof m_peer) < 0 ? -1 : 0;
}

int OrvikMulticast::if_broadcast(const char* ifname, in_addr* out) {
    int sock = m_sock.load(std::memory_order_acquire);
    // Uses the bound socket for the ioctl when there is one, else a temporary socket closed right
    // after.
    int fd = sock >= 0 ? sock : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    int rc = ioctl(fd, SIOCGIFBRDADDR, &ifr);
    if (fd != sock) close(fd);
    if (rc != 0) return -1;
    // An interface without a broadcast address reports 0.0.0.0, which is this host itself.
    in_addr b = reinterpret_cast<sockaddr_in*>(&ifr.ifr_broadaddr)->sin_addr;
    if (b.s_addr == htonl(INADDR_ANY)) return -1;
    *out = b;
    return 0;
}

int OrvikMulticast::local_addr_for_peer(sockaddr_in* out) {
    sockaddr_in eth{}, wlan{};
    net_if_addr("eth0", &eth);
    if (net_if_addr("wlan0", &wlan) != 0) {
        out->sin_addr = eth.sin_addr;
        return 0;
    }
    auto score = [this](const char* name, in_addr a) {
        uint8_t mask[4] = {};
        net_if_hwaddr_mask(name, nullptr, mask);
        const uint8_t* mine = reinterpret_cast<const uint8_t*>(&a.s_addr);
        const uint8_t* peer = reinterpret_cast<const uint8_t*>(&m_peer.sin_addr.s_addr);
        int n = 0;
        for (int i = 0; i < 4; ++i)
            if (mask[i] != 0 && ((mine[i] ^ peer[i]) & mask[i]) == 0) ++n;
        return n;
    };
    if (score("wlan0", wlan.sin_addr) > score("eth0", eth.sin_addr)) {
        out->sin_addr = wlan.sin_addr;
        return 1;
    }
    out->sin_addr = eth.sin_addr;
    return 0;
}

// --- senders ----------------------------------------------------------------------------------

void OrvikMulticast::discover(const char* id) {
    // Holds m_mutex for the whole burst, so answers wait in the socket and are dispatched only
    // after the pending id is set.
    if (!id) return;
    MutexLock lock(m_mutex);
    {
        MutexLock forward(g_forward_lock);
        // Forgets the previous target before the new look-up.
        memset(&g_forward_urls, 0, sizeof g_forward_urls);
    }
    snprintf(m_pending_id, sizeof m_pending_id, "%s", id);

    xml_doc legacy;
    char legacy_id[kUrlSize];
    unit_id_legacy(id, legacy_id, sizeof legacy_id);
    // The legacy form exists only for an 11-character id and carries no version element.
    if (legacy_id[0]) {
        legacy.set_text("/event/active", "discover");
        legacy.set_text("/event/type", "req");
        legacy.set_text("/event/id", legacy_id);
        add_brand(legacy);
    }
    xml_doc current;
    current.set_text("/event/active", "discover");
    current.set_text("/event/type", "req");
    current.set_text("/event/id", id);
    current.set_int("/event/version", 1);
    add_brand(current);

    std::string current_text = current.text();
    std::string legacy_text = legacy_id[0] ? legacy.text() : "";
    in_addr group{}, all{};
    group.s_addr = inet_addr(kGroup);
    all.s_addr = htonl(INADDR_BROADCAST);
    for (int round = 0; round < 2; ++round) {
        for (in_addr dest : {group, all}) {
            send_text(current_text.c_str(), dest);
            if (!legacy_text.empty()) send_text(legacy_text.c_str(), dest);
        }
        usleep(10000);
    }
    in_addr subnet{};
    // Plus one to eth0's subnet broadcast, only when use_interface_broadcast() is 1, talk_net is 0
    // and eth0 reports a broadcast address.
    if (use_interface_broadcast() == 1 && g_sys_config.snapshot()->talk_net == 0 && if_broadcast("eth0", &subnet) == 0)
        send_text(current_text.c_str(), subnet);
}

void OrvikMulticast::discover_reply(const char* ip, const char* id) {
    in_addr a{};
    if (!ip || !id || inet_aton(ip, &a) == 0) return;
    MutexLock lock(m_mutex);
    // Sets the target as the sender, then runs the discover handler on a document holding only the
    // id, so any answer goes to ip on kPort.
    m_peer = sockaddr_in{};
    m_peer.sin_family = AF_INET;
    m_peer.sin_addr = a;
    m_peer.sin_port = htons(kPort);
    xml_doc doc;
    doc.set_text("/event/id", id);
    mcast_discover_req(doc);
}

void OrvikMulticast::arp_query(const char* ip, int n) {
    in_addr dest{};
    if (!ip || inet_aton(ip, &dest) == 0) return;
    MutexLock lock(m_mutex);
    const std::string own = own_id();
    const char* id = own.c_str();
    size_t len = strlen(id);
    // The third- and fourth-last characters of the id must be digits.
    if (len < 4 || !isdigit((unsigned char)id[len - 4]) || !isdigit((unsigned char)id[len - 3])) return;
    int k = (id[len - 4] - '0') * 10 + (id[len - 3] - '0');
    // Only one query number in 15 is answered, and only by a host: an id ending 4217 gives 42, and
    // 42 % 15 + 1 = 13.
    if (n != k % 15 + 1 || g_sys_config.snapshot()->talk_dcode != 0) return;
    char url[128];
    local_unit_url(url, sizeof url);
    xml_doc doc;
    doc.set_text("/event/active", "arp_query");
    doc.set_text("/event/type", "ack");
    doc.set_text("/event/arp_id", id);
    doc.set_text("/event/url", url);
    add_slaves(doc);
    send_text(doc.text(), dest);
}

void OrvikMulticast::broadcast_data(xml_doc& doc) {
    MutexLock lock(m_mutex);
    doc.set_text("/event/active", "broadcast_data");
    doc.set_text("/event/type", "req");
    in_addr dest{};
    dest.s_addr = inet_addr(kGroup);
    // The group by default; with use_interface_broadcast() 1, the broadcast address of wlan0 when
    // select_net_interface() returns 1, else of eth0, when that address is found.
    if (use_interface_broadcast() == 1) {
        sockaddr_in chosen{};
        const char* ifname = select_net_interface(nullptr, &chosen) == 1 ? "wlan0" : "eth0";
        in_addr b{};
        if (if_broadcast(ifname, &b) == 0) dest = b;
    }
    send_text(doc.text(), dest);
}

// Gives the host this unit's id, device code, pairing code and LAN URL; mcast_slave_req() on the
// host checks them.
void OrvikMulticast::slave_request() {
    MutexLock lock(m_mutex);
    char url[128];
    local_unit_url(url, sizeof url);
    xml_doc doc;
    doc.set_text("/event/active", "slave");
    doc.set_text("/event/type", "req");
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    doc.set_text("/event/id", own_id().c_str());
    doc.set_int("/event/dcode", cfg->talk_dcode);
    doc.set_text("/event/sync", cfg->talk_sync);
    doc.set_text("/event/url", url);
    in_addr group{};
    group.s_addr = inet_addr(kGroup);
    send_text(doc.text(), group);
}

// --- handlers (m_mutex held) ------------------------------------------------------------------

void mcast_search_req(xml_doc& req) {
    (void)req;
    OrvikMulticast& m = g_orvik_multicast;
    xml_doc ack;
    ack.set_text("/event/active", "search");
    ack.set_text("/event/type", "ack");
    ack.set_text("/event/id", own_id().c_str());
    char requester[INET_ADDRSTRLEN];
    // Answers with the address of the interface select_net_interface() chooses for the requester,
    // and that interface's MAC.
    addr_text(m.m_peer.sin_addr, requester, sizeof requester);
    sockaddr_in chosen{};
    const char* ifname = select_net_interface(requester, &chosen) == 1 ? "wlan0" : "eth0";
    char ip[INET_ADDRSTRLEN];
    addr_text(chosen.sin_addr, ip, sizeof ip);
    ack.set_text("/event/ip", ip);
    uint8_t mac[6] = {};
    net_if_hwaddr_mask(ifname, mac, nullptr);
    char mac_text[18];
    snprintf(mac_text, sizeof mac_text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    ack.set_text("/event/mac", mac_text);
    // Sent as a broadcast on that interface, or to the group otherwise.
    if (use_interface_broadcast() == 1) {
        broadcast_on_interface(ifname, "255.255.255.255", ack.text());
    } else {
        in_addr group{};
        group.s_addr = inet_addr(OrvikMulticast::kGroup);
        m.send_text(ack.text(), group);
    }
}

void mcast_search_ack(xml_doc& doc) { forward_to_ui("/ui/search/result", doc); }

void mcast_discover_req(xml_doc& req) {
    OrvikMulticast& m = g_orvik_multicast;
    const char* id = req.get_text("/event/id");
    if (!id || brand_rejects(req)) return;
    // An id that cannot fit can never be this unit's.
    if (strlen(id) >= kUrlSize) return;
    char wanted[kUrlSize];
    snprintf(wanted, sizeof wanted, "%s", id);
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    // A panel in mode 2 treats a 10-character id from a request without a version as the legacy
    // form and converts it before comparing.
    if (g_panel && cfg->panel_mode == 2 && strlen(wanted) == 10 && req.get_int("/event/version", 0) == 0)
        unit_id_current(id, wanted, sizeof wanted);
    // Only a host unit (device code 0) whose id matches answers.
    if (cfg->talk_dcode != 0 || wanted != own_id()) return;

    xml_doc ack;
    ack.set_text("/event/active", "discover");
    ack.set_text("/event/type", "ack");
    sockaddr_in local{};
    // The URL uses the address of the interface facing the requester.
    m.local_addr_for_peer(&local);
    char url[128];
    unit_url(local.sin_addr, url, sizeof url);
    ack.set_text("/event/url", url);
    add_brand(ack);
    add_slaves(ack);
    m.send_to_peer(ack.text());
    in_addr b{};
    // A second copy goes to eth0's subnet broadcast when wlan0 or ppp0 has an address.
    if ((net_if_addr("wlan0", nullptr) == 0 || net_if_addr("ppp0", nullptr) == 0) && m.if_broadcast("eth0", &b) == 0)
        m.send_text(ack.text(), b);
}

void mcast_discover_ack(xml_doc& doc) { take_discover_answer(doc); }

void mcast_arp_query_ack(xml_doc& doc) {
    const char* arp_id = doc.get_text("/event/arp_id");
    const char* pending = g_orvik_multicast.pending_id();
    // Only an answer to our pending id is taken; its URL is checked again in
    // take_discover_answer().
    if (!arp_id || !pending[0] || strcmp(arp_id, pending) != 0) return;
    take_discover_answer(doc);
}

void mcast_broadcast_data_req(xml_doc& doc) { forward_to_ui("/ui/broadcast/data", doc); }

void mcast_broadcast_settings_req(xml_doc& doc) { forward_to_ui("/ui/broadcast/settings", doc); }

void mcast_bank_req(xml_doc& doc) { forward_to_ui("/ui/bank/broadcast/host", doc); }

void mcast_slave_req(xml_doc& req) {
    OrvikMulticast& m = g_orvik_multicast;
    const char* id = req.get_text("/event/id");
    const char* sync = req.get_text("/event/sync");
    const char* url = req.get_text("/event/url");
    // A missing device code counts as 1.
    int d = req.get_int("/event/dcode", 1);
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    if (cfg->talk_dcode != 0 || !id || !sync || !url) return;
    if (id != own_id() || strcmp(sync, cfg->talk_sync) != 0) return;
    // The unit registers itself: its URL must name the address the request came from.
    std::string host, port;
    char sender[INET_ADDRSTRLEN];
    addr_text(m.m_peer.sin_addr, sender, sizeof sender);
    if (!url_host_port(url, host, port) || host != sender) return;
    // add_slave() refuses a device code held by another live unit, and then no ack is sent.
    if (g_orvik_host.add_slave(url, d, &m.m_peer) != 0) return;

    xml_doc ack;
    ack.set_text("/event/active", "slave");
    ack.set_text("/event/type", "ack");
    sockaddr_in local{};
    int on_wlan = m.local_addr_for_peer(&local);
    char own[128];
    unit_url(local.sin_addr, own, sizeof own);
    ack.set_text("/event/url", own);
    // A unit reached through wlan0 also gets the eth0 mapping: forward_ports() installs the DNAT
    // rules and the ack carries the eth0 address and forwarded ports; a URL without a port counts
    // as 5060.
    if (on_wlan == 1) {
        sockaddr_in eth{};
        char eth_ip[INET_ADDRSTRLEN] = "0.0.0.0";
        if (net_if_addr("eth0", &eth) == 0) addr_text(eth.sin_addr, eth_ip, sizeof eth_ip);
        int sport = 0, vport = 0;
        if (g_orvik_host.forward_ports(d, host.c_str(), port.empty() ? "5060" : port.c_str(), eth_ip, &sport,
                                       &vport) == 0) {
            ack.set_text("/event/map/ip", eth_ip);
            ack.set_int("/event/map/sport", sport);
            ack.set_int("/event/map/vport", vport);
        } else {
            // On failure the ack goes without the map elements.
            fprintf(stderr, "mcast_slave_req: no port forwarding for device code %d\n", d);
        }
    }
    m.send_to_peer(ack.text());
}

void mcast_slave_ack(xml_doc& doc) {
    // An ack without a URL is ignored.
    if (const char* url = doc.get_text("/event/url")) g_slave_link.take_host(url);
}
