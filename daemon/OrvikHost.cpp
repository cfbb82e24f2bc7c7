/*
 * Keeps a host unit's table of extension units in nine slots indexed by device code minus one, and
 * drives the iptables NAT rules that forward the host's eth0 ports to units reached over another
 * interface. Units enter through register_slave() or add_slave(), stay fresh through heartBeat(),
 * and leave through expire() after 40 s of silence or a requested reset. Each change ends in
 * publish(), which posts the table to the user interface and refreshes the lock-free address cache
 * that slave_address() reads. Slots are copied out under m_lock; messages and iptables runs happen
 * after it is released.
 */
#include "daemon/OrvikHost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/NetSelect.h"
#include "base/omsg.h"
#include "base/xml_doc.h"
#include "daemon/Globals.h"

namespace {

// Copies a text that must fit whole: a cut URL would name another unit.
bool copy_whole(char* out, size_t size, const char* text) {
    // Refuses a text of size characters or more instead of cutting it.
    if (!text || strlen(text) >= size) return false;
    memcpy(out, text, strlen(text) + 1);
    return true;
}

const char* const kIptablesPaths[] = {"/usr/sbin/iptables", "/sbin/iptables", "/usr/bin/iptables"};

// Builds one DNAT rule for UDP arriving on eth0 at dport, sent on to the ip:port in to; op is -C
// (check), -A (append) or -D (delete).
void rule_args(std::vector<std::string>& a, const char* op, int dport, const char* to) {
    a = {"iptables", "-t", "nat", op, "PREROUTING", "-p", "udp", "-i", "eth0", "--dport",
         std::to_string(dport), "-j", "DNAT", "--to", to};
}

// The strings in a must outlive the call, since argv only points into them.
int run_rule(const char* op, int dport, const char* to) {
    std::vector<std::string> a;
    rule_args(a, op, dport, to);
    std::vector<const char*> argv;
    for (const std::string& s : a) argv.push_back(s.c_str());
    argv.push_back(nullptr);
    return run_iptables(argv.data());
}

// Appends a rule unless the table has it already.
void add_rule(int dport, const char* to) {
    // iptables -C exits 0 when the rule exists, so a repeated call adds no duplicate.
    if (run_rule("-C", dport, to) == 0) return;
    run_rule("-A", dport, to);
}

// Stops at the first failing delete, after at most eight.
void remove_rule(int dport, const char* to) {
    // -D removes one copy; an older daemon may have left several.
    for (int i = 0; i < 8 && run_rule("-D", dport, to) == 0; ++i) {
    }
}

}  // namespace

// The child sends the tool's output to /dev/null, tries args[0] on PATH and then each fixed path,
// and exits 127 when none runs; the parent waits through EINTR and gives -1 when the child ended
// by a signal.
int run_iptables(const char* const* args) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        char* const* argv = const_cast<char* const*>(args);
        execvp(args[0], argv);
        for (const char* path : kIptablesPaths) execv(path, argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool is_dotted_ipv4(const char* text) {
    in_addr a{};
    // Sixteen or more characters cannot be a dotted address, whose longest form has 15.
    return text && strlen(text) < 16 && inet_pton(AF_INET, text, &a) == 1;
}

int decimal_port(const char* text) {
    // At most five digits, so the value cannot overflow before the range check: "0" and "70000"
    // give -1, "080" gives 80.
    if (!text || !*text || strlen(text) > 5) return -1;
    int v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
    }
    return v >= 1 && v <= 65535 ? v : -1;
}

// The From names the unit's URL; the request came from its address, on whatever port and
// transport (a connection's port is nobody's listener).
bool sent_by(const char* url, const char* peer_uri, const char* source) {
    return url && peer_uri && source && sip_same_address(url, peer_uri) && sip_same_host(url, source);
}

// Every slot starts free, with no forwarding target.
OrvikHost::OrvikHost(SipAgentAccess agent) : m_agent(agent) { memset(m_slots, 0, sizeof m_slots); }

int OrvikHost::heartBeat(const char* peer_uri, const char* source, xml_doc& req, char* reply) {
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    // Only a host unit (device code 0) answers heartbeats.
    if (cfg->talk_dcode != 0) return -1;
    const char* sync = req.get_text("/params/sync");
    int d = req.get_int("/params/dcode", 0);
    if (d < 1 || d > kSlots) return -1;
    if (!sync || strcmp(sync, cfg->talk_sync) != 0) {
        // The pairing code is a secret: neither the received nor our own is printed.
        fprintf(stderr, "OrvikHost::heartBeat err, sync mismatch (dcode %d)\n", d);
        return -1;
    }
    // URLs are copied under the lock so that the answer is built after it is released.
    char urls[kSlots][kUrlSize] = {};
    {
        MutexLock lock(m_lock);
        SlaveSlot& s = m_slots[d - 1];
        if (!s.used || !sent_by(s.url, peer_uri, source)) {
            fprintf(stderr, "OrvikHost::heartBeat err %s.\n", peer_uri ? peer_uri : "");
            return -1;
        }
        const char* eurl = req.get_text("/params/eUrl");
        // A heartbeat without an eUrl, or with one that does not fit whole, clears has_eurl, so
        // announced_url() falls back to the registered URL.
        s.has_eurl = eurl && copy_whole(s.eurl, sizeof s.eurl, eurl) ? 1 : 0;
        s.last_seen = m_clock();
        for (int i = 0; i < kSlots; ++i)
            if (m_slots[i].used) memcpy(urls[i], m_slots[i].url, kUrlSize);
    }

    SipAgent& a = m_agent();
    char own[256];
    // Our URL as the peer knows us: at the talk domain for the talk server, the SIP account for
    // the SIP server, else the LAN address and SIP port.
    if (a.is_talk_server(peer_uri)) {
        snprintf(own, sizeof own, "sip:%s@%s", a.talk_id().c_str(), a.talk_domain().c_str());
    } else if (cfg->sip_enable && a.is_sip_server(peer_uri)) {
        snprintf(own, sizeof own, "%s", a.sip_account_uri(false).c_str());
    } else {
        sockaddr_in local{};
        select_net_interface(nullptr, &local);
        char ip[INET_ADDRSTRLEN] = "0.0.0.0";
        inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
        snprintf(own, sizeof own, "sip:%s@%s:%d", a.talk_id().c_str(), ip, SipAgent::kSipPort);
    }
    xml_doc answer;
    answer.set_text("/params/url0", own);
    // Slot i goes under url(i+1), so gaps remain: with only slots 0 and 4 used the answer has
    // url0, url1 and url5.
    for (int i = 0; i < kSlots; ++i) {
        if (!urls[i][0]) continue;
        char path[32];
        snprintf(path, sizeof path, "/params/url%d", i + 1);
        answer.set_text(path, urls[i]);
    }
    // A document longer than the reply buffer is cut to kReplySize - 1 characters.
    snprintf(reply, MsgRouter::kReplySize, "%s", answer.text());
    return 0;
}

bool OrvikHost::from_slave(const char* peer_uri, const char* source) {
    // An extension unit has no slaves, so nothing counts as one.
    if (g_sys_config.snapshot()->talk_dcode != 0) return false;
    MutexLock lock(m_lock);
    for (const SlaveSlot& s : m_slots)
        if (s.used && sent_by(s.url, peer_uri, source)) return true;
    return false;
}

int OrvikHost::register_slave(const char* peer_uri, const char* source, xml_doc& req, char* reply) {
    (void)peer_uri;
    (void)reply;
    const SysConfig::Snapshot cfg = g_sys_config.snapshot();
    if (cfg->talk_dcode != 0) return -1;
    const char* id = req.get_text("/params/id");
    const char* sync = req.get_text("/params/sync");
    if (!id || id != m_agent().talk_id() || !sync || strcmp(sync, cfg->talk_sync) != 0) return -1;
    const char* dtext = req.get_text("/params/dcode");
    const char* url = req.get_text("/params/url");
    // The device code must be pure decimal text, so "3x" is refused rather than read as 3.
    int d = dtext ? decimal_port(dtext) : -1;
    if (d < 1 || d > kSlots || !url || strlen(url) >= size_t(kUrlSize)) return -1;
    // A unit registers itself: the URL must be at the address the request came from.
    if (!source || !sip_same_host(url, source)) return -1;
    {
        MutexLock lock(m_lock);
        const SlaveSlot& s = m_slots[d - 1];
        // A used slot is re-registered only by the same URL; add_slave() then clears and refills
        // it.
        if (s.used && strcmp(s.url, url) != 0) return -1;
    }
    return add_slave(url, d, nullptr);
}

int OrvikHost::add_slave(const char* url, int d, const sockaddr_in* addr) {
    if (d < 1 || d > kSlots || !url || strlen(url) >= size_t(kUrlSize)) return -1;
    bool replaced = false;
    {
        MutexLock lock(m_lock);
        SlaveSlot& s = m_slots[d - 1];
        if (s.used) {
            // Absolute age, so a clock set back still counts the time since the last heartbeat.
            time_t age = m_clock() - s.last_seen;
            if (age < 0) age = -age;
            // A live slot belongs to its unit until it falls silent.
            if (age < kExpireSec && !sip_same_address(s.url, url)) return -1;
            // The old unit is removed and published before the new one is filled in, so the
            // interface sees a removal followed by an addition.
            s.used = 0;
            replaced = true;
        }
    }
    if (replaced) publish();
    {
        MutexLock lock(m_lock);
        SlaveSlot& s = m_slots[d - 1];
        s.used = 1;
        // fwd_host and fwd_port are left as they were, so forward_ports() can still find and
        // remove the old rules.
        memcpy(s.url, url, strlen(url) + 1);
        if (addr) {
            s.addr = *addr;
            s.has_addr = 1;
        } else {
            s.has_addr = 0;
        }
        s.last_seen = m_clock();
        // Until forward_ports() maps the new entry, announced_url() gives its eUrl or registered
        // URL.
        s.mapped = 0;
    }
    publish();
    return 0;
}

void OrvikHost::expire() {
    if (g_sys_config.snapshot()->talk_dcode != 0) return;
    bool changed = false;
    {
        MutexLock lock(m_lock);
        // The flag is read and cleared in one step, so a reset requested after it is handled on
        // the next pass.
        if (m_reset.exchange(0) == 1) {
            // The rules stay in the kernel: remember their target so that a new address
            // of the same device code replaces them instead of adding beside them.
            for (SlaveSlot& s : m_slots) {
                char host[16];
                int port = s.fwd_port;
                memcpy(host, s.fwd_host, sizeof host);
                memset(&s, 0, sizeof s);
                memcpy(s.fwd_host, host, sizeof host);
                s.fwd_port = port;
            }
            changed = true;
        }
        time_t now = m_clock();
        for (SlaveSlot& s : m_slots) {
            if (!s.used) continue;
            time_t age = now - s.last_seen;
            if (age < 0) age = -age;
            // With kExpireSec 40, a unit last heard 40 s ago is dropped and one heard 39 s ago
            // stays.
            if (age >= kExpireSec) {
                s.used = 0;
                changed = true;
            }
        }
    }
    if (changed) publish();
}

// Hands the previous target to the caller and forgets it; host must hold 16 bytes.
void OrvikHost::free_slot_rules(SlaveSlot& s, char* host, int* port) {
    snprintf(host, 16, "%s", s.fwd_host);
    *port = s.fwd_port;
    s.fwd_host[0] = 0;
    s.fwd_port = 0;
}

void OrvikHost::publish() {
    xml_doc doc;
    {
        MutexLock lock(m_lock);
        int count = 0;
        for (const SlaveSlot& s : m_slots) count += s.used ? 1 : 0;
        doc.set_int("/params/slaves", count);
        for (int i = 0; i < kSlots; ++i) {
            // Free slots store 0, which slave_address() never matches.
            m_slot_addr[i].store(m_slots[i].used ? sip_host_address(m_slots[i].url) : 0, std::memory_order_relaxed);
            if (!m_slots[i].used) continue;
            char path[32];
            snprintf(path, sizeof path, "/params/url%d", i + 1);
            doc.set_text(path, m_slots[i].url);
        }
    }
    omsg_post("/ui/slaves", doc.text());
}

bool OrvikHost::slave_address(uint32_t ipv4) const {
    // 0 is what free slots hold, so it is refused before the scan.
    if (ipv4 == 0) return false;
    for (const std::atomic<uint32_t>& a : m_slot_addr)
        if (a.load(std::memory_order_relaxed) == ipv4) return true;
    return false;
}

// Only on a host unit. A document with /params/slave_url goes to that URL alone; otherwise each
// used slot's URL, copied under the lock, gets its own MESSAGE.
void OrvikHost::send_to_slaves(xml_doc& doc) {
    if (g_sys_config.snapshot()->talk_dcode != 0) return;
    std::string text = doc.text();
    printf("%s\n", text.c_str());
    if (const char* one = doc.get_text("/params/slave_url")) {
        g_msg_router.send_message(one, text.c_str());
        return;
    }
    char urls[kSlots][kUrlSize] = {};
    {
        MutexLock lock(m_lock);
        for (int i = 0; i < kSlots; ++i)
            if (m_slots[i].used) memcpy(urls[i], m_slots[i].url, kUrlSize);
    }
    for (const char* url : urls)
        if (url[0]) g_msg_router.send_message(url, text.c_str());
}

int OrvikHost::slave_count() {
    MutexLock lock(m_lock);
    int count = 0;
    for (const SlaveSlot& s : m_slots) count += s.used ? 1 : 0;
    return count;
}

void OrvikHost::announced_url(int i, char* out, size_t size) {
    out[0] = 0;
    if (i < 0 || i >= kSlots) return;
    MutexLock lock(m_lock);
    const SlaveSlot& s = m_slots[i];
    if (!s.used) return;
    // Priority: the forwarded eth0 URL, then the unit's eUrl, then its registered URL; a URL that
    // does not fit in size leaves out empty.
    const char* url = s.mapped ? s.mapped_url : s.has_eurl ? s.eurl : s.url;
    if (strlen(url) < size) snprintf(out, size, "%s", url);
}

int OrvikHost::forward_ports(int d, const char* host, const char* port, const char* eth0_ip, int* sport_out,
                             int* vport_out) {
    int p = decimal_port(port);
    // Example: port 5060 and device code 3 forward eth0 UDP 5360 to host:5060 and 16500 to
    // host:6200; p + 100*d must stay a valid port.
    if (d < 1 || d > kSlots || !is_dotted_ipv4(host) || p < 0 || p + 100 * d > 65535) return -1;
    int sport = p + 100 * d;
    int vport = 16200 + 100 * d;
    char sip_to[32], video_to[32];
    snprintf(sip_to, sizeof sip_to, "%s:%d", host, p);
    snprintf(video_to, sizeof video_to, "%s:6200", host);

    char old_host[16] = {};
    int old_port = 0;
    {
        MutexLock lock(m_lock);
        SlaveSlot& s = m_slots[d - 1];
        // Rules are replaced only when the target host or port changed; an unchanged target keeps
        // its rules, and add_rule() will not duplicate them.
        if (s.fwd_host[0] && (strcmp(s.fwd_host, host) != 0 || s.fwd_port != p))
            free_slot_rules(s, old_host, &old_port);
    }
    if (old_host[0]) {
        char old_sip[32], old_video[32];
        snprintf(old_sip, sizeof old_sip, "%s:%d", old_host, old_port);
        snprintf(old_video, sizeof old_video, "%s:6200", old_host);
        // The old SIP rule sat at the old port plus 100*d; the video port depends only on d.
        remove_rule(old_port + 100 * d, old_sip);
        remove_rule(vport, old_video);
    }
    add_rule(sport, sip_to);
    add_rule(vport, video_to);
    {
        MutexLock lock(m_lock);
        SlaveSlot& s = m_slots[d - 1];
        // Recorded once the rules are in place, for the next replacement and for expire() to keep
        // across a reset.
        snprintf(s.fwd_host, sizeof s.fwd_host, "%s", host);
        s.fwd_port = p;
        if (eth0_ip) {
            snprintf(s.mapped_url, sizeof s.mapped_url, "sip:%s@%s:%d", m_agent().talk_id().c_str(), eth0_ip, sport);
            s.mapped = 1;
        }
    }
    *sport_out = sport;
    *vport_out = vport;
    return 0;
}

// Returned by value, copied under the lock.
SlaveSlot OrvikHost::slot(int i) {
    MutexLock lock(m_lock);
    return m_slots[i];
}
