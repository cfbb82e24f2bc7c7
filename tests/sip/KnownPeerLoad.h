// A unit on a private LAN whose talk server sends it MESSAGE and OPTIONS at a steady rate, as a
// busy server does, optionally beside strangers on many addresses flooding big MESSAGEs and
// new callers' INVITEs from addresses the unit does not know. Every sender answers nothing
// itself; the server and the callers resend over UDP as a UA does until a final answer (the
// unit's socket drops datagrams when the flood outruns it). Used by the load test and by
// bench/sip_known_peer_bench (figures). Needs root.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/TestSupport.h"
#include "tests/harness/Unit.h"
#include "tests/harness/UnitPeerLan.h"
#include "tools/sandbox_unit.h"

namespace orvik::test::load {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kNet = "10.84.0";
constexpr const char* kUnitIp = "10.84.0.2";
constexpr const char* kServerIp = "10.84.0.3";
constexpr int kStrangerBase = 100;  // strangers at .100 and up
constexpr int kCallerBase = 200;    // new callers at .200 and up

constexpr const char* kSecondServerIp = "10.84.0.4";  // the server's name's second address
constexpr const char* kDnsIp = "10.84.0.53";
constexpr const char* kServerName = "talk.test";
constexpr int kFarEnd = 50;    // the far end of a call, or a ringing caller
constexpr int kNextCall = 51;  // the call after it
constexpr int kSpecialBase = 150;  // small "/special/..." MESSAGEs from .150 and up

// What the far end at .50 does once its INVITE rings the unit.
enum class Far {
    none,
    in_dialog,      // its call is answered; it sends MESSAGEs inside it
    out_of_dialog,  // its call is answered; it sends MESSAGEs outside it
    ringing,        // its call rings on; it sends OPTIONS
};
// What befalls the server's name once the unit has learned its address.
enum class Dns { none, silent, nxdomain };

struct Options {
    int seconds = 20;     // of the server's requests
    int rate = 40;        // the server's requests per second
    int strangers = 0;    // addresses flooding (0: the server alone)
    int flood_rate = 4;   // big MESSAGEs per second from each
    size_t flood_size = 60000;
    int callers = 0;      // new callers, spread over the run
    std::string program = "daemon/voipd";
    Far far = Far::none;
    int far_rate = 0;     // its requests per second (0: as fast as its socket takes them)
    size_t far_size = 60000;
    int specials = 0;     // addresses sending small "/special/..." MESSAGEs
    int special_rate = 10;  // per second from each
    int ui_delay_ms = 0;  // the user interface's time for each of them
    bool by_name = false; // the unit knows its talk server as kServerName, served by a dnsmasq
    bool two_addresses = false;  // ... which has kSecondServerIp too; the server sends from both
    Dns dns = Dns::none;
};

struct Figures {
    int server_sent = 0, server_ok = 0, server_busy = 0, server_refused = 0, server_other = 0, server_unanswered = 0;
    int callers = 0, callers_answered = 0, callers_busy = 0, callers_unanswered = 0;
    std::atomic<int> flood_sent{0}, flood_ok{0}, flood_busy{0};
    std::atomic<int> far_sent{0};
    bool far_call_up = false;  // the far end's call rang, and was answered if the row wants it
    bool next_call_taken = false;  // a call after it rang the unit
    int dns_asked_in_trouble = 0;  // queries for the server's name the troubled DNS got
    long rss_idle_kb = 0, rss_peak_kb = 0;
    bool unit_lived = false;
};

// The rows of the system test and of the benchmark: what goes on beside the talk server.
struct Row {
    std::string name;
    Options options;
};
inline void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

inline std::vector<Row> rows() {
    auto row = [](const char* name, int seconds, int rate, auto set) {
        Row r{name, {}};
        r.options.seconds = seconds;
        r.options.rate = rate;
        set(r.options);
        return r;
    };
    return {
        row("FarEndInDialogAtFullSpeed", 4, 40, [](Options& o) { o.far = Far::in_dialog; }),
        row("FarEndInDialogAt20PerSecond", 4, 40,
            [](Options& o) {
                o.far = Far::in_dialog;
                o.far_rate = 20;
            }),
        row("RingingCallersOptionsBeside8Strangers", 5, 40,
            [](Options& o) {
                o.far = Far::ringing;
                o.far_rate = 150;
                o.strangers = 8;
                o.flood_rate = 25;
                o.callers = 2;
            }),
        row("FarEndOutOfDialogDuringTheCall", 4, 40, [](Options& o) { o.far = Far::out_of_dialog; }),
        row("SmallMessagesHeldByASlowUserInterface", 4, 40,
            [](Options& o) {
                o.specials = 4;
                o.ui_delay_ms = 50;
            }),
        row("DnsSilentAfterTheAddressWasLearned", 9, 10,
            [](Options& o) {
                o.by_name = true;
                o.dns = Dns::silent;
            }),
        row("NxdomainAfterTheAddressWasLearned", 9, 10,
            [](Options& o) {
                o.by_name = true;
                o.dns = Dns::nxdomain;
            }),
        row("ANameWithTwoAddresses", 4, 20,
            [](Options& o) {
                o.by_name = true;
                o.two_addresses = true;
            }),
    };
}

inline std::string ip_of(int host) { return std::string(kNet) + "." + std::to_string(host); }

inline int status_of(const std::string& m) { return m.compare(0, 8, "SIP/2.0 ") == 0 ? atoi(m.c_str() + 8) : 0; }

inline std::string call_id_of(const std::string& m) {
    size_t at = m.find("\r\nCall-ID: ");
    if (at == std::string::npos) return "";
    at += 11;
    return m.substr(at, m.find("\r\n", at) - at);
}

// A UDP socket bound to `ip` (of the calling thread's namespace), any port; -1 on failure.
inline int bound_socket(const std::string& ip, int& port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A socket on each of `count` hosts from `base` up, and its port. False when none could be had.
inline bool bind_hosts(int base, int count, std::vector<int>& fds, std::vector<int>& ports) {
    for (int i = 0; i < count; ++i) {
        int port = 0;
        int fd = bound_socket(ip_of(base + i), port);
        if (fd < 0) continue;
        fds.push_back(fd);
        ports.push_back(port);
    }
    return !fds.empty();
}

inline void send_to_unit(int fd, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5060);
    inet_pton(AF_INET, kUnitIp, &to.sin_addr);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The datagrams waiting on `fd`, after up to wait_ms for the first.
inline std::vector<std::string> receive(int fd, int wait_ms) {
    std::vector<std::string> out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return out;
    static thread_local char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
}

inline std::string request(const std::string& method, const std::string& from_ip, int port, const std::string& id,
                           const std::string& from_uri, const std::string& type, const std::string& body) {
    return method + " sip:1011111@" + kUnitIp + " SIP/2.0\r\nVia: SIP/2.0/UDP " + from_ip + ":" + std::to_string(port) +
           ";rport;branch=z9hG4bK" + id + "\r\nFrom: <" + from_uri + ">;tag=" + id + "\r\nTo: <sip:1011111@" +
           kUnitIp + ">\r\nCall-ID: " + id + "@load\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\nContact: <" +
           from_uri + ">\r\n" + (body.empty() ? "" : "Content-Type: " + type + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Requests not finally answered yet, resent as a UA does: T1, doubling up to T2 (an INVITE
// until anything is heard).
struct Outstanding {
    struct Sent {
        std::string text;
        Clock::time_point first, next;
        std::chrono::milliseconds interval;
    };
    std::map<std::string, Sent> by_call_id;

    void sent(int fd, const std::string& id, const std::string& text) {
        send_to_unit(fd, text);
        auto now = Clock::now();
        by_call_id[id + "@load"] = {text, now, now + 500ms, 500ms};
    }
    // Resends what is due; what is unanswered after 32 s is given up (counted in `lost`).
    void resend(int fd, int& lost) {
        auto now = Clock::now();
        for (auto it = by_call_id.begin(); it != by_call_id.end();) {
            Sent& s = it->second;
            if (now - s.first > 32s) {
                ++lost;
                it = by_call_id.erase(it);
                continue;
            }
            if (now >= s.next) {
                send_to_unit(fd, s.text);
                s.interval = std::min<std::chrono::milliseconds>(s.interval * 2, 4000ms);
                s.next = now + s.interval;
            }
            ++it;
        }
    }
};

inline void talk_server(const std::string& ns, const Options& o, Figures& f) {
    if (!enter_named_network(ns)) return;
    struct Sender {
        int fd = -1, port = 0;
        std::string ip, from;
        Outstanding out;
    };
    std::vector<Sender> senders(o.two_addresses ? 2 : 1);
    for (size_t i = 0; i < senders.size(); ++i) {
        Sender& s = senders[i];
        s.ip = i == 0 ? kServerIp : kSecondServerIp;
        s.fd = bound_socket(s.ip, s.port);
        if (s.fd < 0) return;
        s.from = "sip:msg@" + s.ip + ":" + std::to_string(s.port);
    }
    const std::string event = "<params><event_url>/msg/push/text</event_url><text>news</text></params>";
    auto start = Clock::now();
    const int total = o.seconds * o.rate;
    auto outstanding = [&] {
        for (const Sender& s : senders)
            if (!s.out.by_call_id.empty()) return true;
        return false;
    };
    while (f.server_sent < total || (outstanding() && Clock::now() - start < std::chrono::seconds(o.seconds) + 40s)) {
        if (f.server_sent < total && Clock::now() >= start + std::chrono::microseconds(1000000LL * f.server_sent / o.rate)) {
            std::string id = "s" + std::to_string(f.server_sent);
            // MESSAGE and OPTIONS in turn, from each address in turn.
            Sender& s = senders[static_cast<size_t>(f.server_sent / 2) % senders.size()];
            bool message = f.server_sent % 2 == 0;
            s.out.sent(s.fd, id, request(message ? "MESSAGE" : "OPTIONS", s.ip, s.port, id, s.from, "text/xml", message ? event : ""));
            ++f.server_sent;
        }
        for (Sender& s : senders) {
            for (const std::string& m : receive(s.fd, senders.size() == 1 ? 2 : 1)) {
                int status = status_of(m);
                if (status < 200 || !s.out.by_call_id.erase(call_id_of(m))) continue;
                ++(status == 200 ? f.server_ok : status == 503 ? f.server_busy : status == 480 ? f.server_refused : f.server_other);
            }
            s.out.resend(s.fd, f.server_unanswered);
        }
    }
    for (Sender& s : senders) {
        f.server_unanswered += static_cast<int>(s.out.by_call_id.size());
        close(s.fd);
    }
}

inline void flood(const std::string& ns, const Options& o, Figures& f, const std::atomic<bool>& quit) {
    if (!enter_named_network(ns)) return;
    std::vector<int> fds, ports;
    if (!bind_hosts(kStrangerBase, o.strangers, fds, ports)) return;
    const std::string body(o.flood_size - 600, 'x');
    const int rate = o.flood_rate * static_cast<int>(fds.size());
    auto start = Clock::now();
    while (!quit) {
        int n = f.flood_sent;
        if (Clock::now() >= start + std::chrono::microseconds(1000000LL * n / rate)) {
            size_t i = static_cast<size_t>(n) % fds.size();
            std::string ip = ip_of(kStrangerBase + static_cast<int>(i));
            std::string id = "f" + std::to_string(n);
            send_to_unit(fds[i], request("MESSAGE", ip, ports[i], id, "sip:x@" + ip, "text/plain", body));
            ++f.flood_sent;
        } else {
            std::this_thread::sleep_for(200us);
        }
        if (n % 16 == 0)
            for (int fd : fds)
                for (const std::string& m : receive(fd, 0)) {
                    int status = status_of(m);
                    if (status == 200) ++f.flood_ok;
                    else if (status == 503) ++f.flood_busy;
                }
    }
    for (int fd : fds) close(fd);
}

// One INVITE from each of `o.callers` addresses, spread over the run. A caller from another
// network is no call for the unit: any answer but 503 (100 Trying, 486) shows it was taken.
inline void callers(const std::string& ns, const Options& o, Figures& f) {
    if (!enter_named_network(ns)) return;
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                            "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    for (int k = 0; k < o.callers; ++k) {
        auto due = Clock::now() + std::chrono::milliseconds(1000LL * o.seconds / std::max(1, o.callers));
        std::string ip = ip_of(kCallerBase + k);
        int port = 0;
        int fd = bound_socket(ip, port);
        if (fd < 0) continue;
        ++f.callers;
        std::string id = "c" + std::to_string(k);
        std::string text = request("INVITE", ip, port, id, "sip:caller@192.0.2.1", "application/sdp", sdp);
        Outstanding out;
        out.sent(fd, id, text);
        int status = 0, lost = 0;
        auto give_up = Clock::now() + 8s;
        while (!status && Clock::now() < give_up) {
            for (const std::string& m : receive(fd, 20))
                if (call_id_of(m) == id + "@load" && status_of(m) >= 100) status = status_of(m);
            out.resend(fd, lost);
        }
        ++(status == 503 ? f.callers_busy : status ? f.callers_answered : f.callers_unanswered);
        close(fd);
        std::this_thread::sleep_until(std::max(due, Clock::now()));
    }
}

inline long status_kb(pid_t pid, const char* field) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find(field);
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
}

inline std::string header_of(const std::string& m, const std::string& name) {
    size_t at = m.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return m.substr(at, m.find("\r\n", at) - at);
}

// Small "/special/..." MESSAGEs from `o.specials` addresses, which the unit hands to its user
// interface one by one.
inline void specials(const std::string& ns, const Options& o, const std::atomic<bool>& quit) {
    if (!enter_named_network(ns)) return;
    std::vector<int> fds, ports;
    if (!bind_hosts(kSpecialBase, o.specials, fds, ports)) return;
    const std::string body = "<params><event_url>/special/door</event_url><state>1</state></params>";
    const int rate = o.special_rate * static_cast<int>(fds.size());
    auto start = Clock::now();
    for (int n = 0; !quit; ++n) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * n / rate));
        size_t i = static_cast<size_t>(n) % fds.size();
        std::string ip = ip_of(kSpecialBase + static_cast<int>(i));
        send_to_unit(fds[i], request("MESSAGE", ip, ports[i], "p" + std::to_string(n), "sip:x@" + ip, "text/xml", body));
        receive(fds[i], 0);
    }
    for (int fd : fds) close(fd);
}

// A request of the far end's call, or (no `to_tag`) a new one of its own.
inline std::string far_request(const std::string& method, int port, int n, const std::string& to_tag,
                               const std::string& call_id, const std::string& type, const std::string& body,
                               const std::string& from_ip = ip_of(kFarEnd)) {
    std::string branch = "z9hG4bK" + call_id + "-" + std::to_string(n) + (method == "ACK" ? "a" : "");
    return method + " sip:1011111@" + kUnitIp + " SIP/2.0\r\nVia: SIP/2.0/UDP " + from_ip + ":" + std::to_string(port) +
           ";rport;branch=" + branch + "\r\nFrom: <sip:door@" + from_ip + ">;tag=" + call_id + "\r\nTo: <sip:1011111@" +
           kUnitIp + ">" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\nCall-ID: " + call_id +
           "@load\r\nCSeq: " + std::to_string(n) + " " + method +
           "\r\nMax-Forwards: 70\r\nContact: <sip:door@" + from_ip + ":" + std::to_string(port) + ">\r\n" +
           (body.empty() ? "" : "Content-Type: " + type + "\r\n") + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

inline std::string offer(const std::string& ip) {
    return "v=0\r\no=- 1 1 IN IP4 " + ip + "\r\ns=-\r\nc=IN IP4 " + ip + "\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
           "a=rtpmap:0 PCMU/8000\r\n";
}

// Sends `invite` until the unit answers with a status in [low, high] (resending it as a UA
// does until anything is heard); that answer, or "" after `wait`.
inline std::string invite_until(int fd, const std::string& invite, int low, int high, std::chrono::milliseconds wait) {
    auto end = Clock::now() + wait;
    auto next = Clock::now();
    bool heard = false;
    while (Clock::now() < end) {
        if (!heard && Clock::now() >= next) {
            send_to_unit(fd, invite);
            next = Clock::now() + 500ms;
        }
        for (const std::string& m : receive(fd, 20)) {
            int status = status_of(m);
            if (status >= 100 && header_of(m, "CSeq").find("INVITE") != std::string::npos) heard = true;
            if (status >= low && status <= high) return m;
        }
    }
    return "";
}

// The far end at .50: its INVITE rings the unit (`stage` 1); a row that wants the call
// answered waits for the unit's 200 and ACKs it (`stage` 2). Then it sends its requests until
// `quit`, and ends its call. Last, another caller at .51 calls, and is taken when it rings.
inline void far_end(const std::string& ns, const Options& o, Figures& f, std::atomic<int>& stage,
                    const std::atomic<bool>& quit) {
    if (!enter_named_network(ns)) return;
    int port = 0;
    int fd = bound_socket(ip_of(kFarEnd), port);
    if (fd < 0) return;
    const bool answered = o.far != Far::ringing;
    std::string invite = far_request("INVITE", port, 1, "", "far", "application/sdp", offer(ip_of(kFarEnd)));
    if (invite_until(fd, invite, 180, 183, 10s).empty()) {
        stage = -1;
        close(fd);
        return;
    }
    stage = 1;
    std::string to_tag;
    if (answered) {
        std::string ok = invite_until(fd, invite, 200, 200, 15s);
        std::string to = header_of(ok, "To");
        size_t at = to.find(";tag=");
        if (at == std::string::npos) {
            stage = -1;
            close(fd);
            return;
        }
        to_tag = to.substr(at + 5);
        send_to_unit(fd, far_request("ACK", port, 1, to_tag, "far", "", ""));
    }
    f.far_call_up = true;
    stage = 2;
    const bool big = o.far != Far::ringing;
    const std::string body = big ? std::string(o.far_size - 700, 'x') : "";
    auto start = Clock::now();
    for (int n = 2; !quit; ++n) {
        if (o.far_rate) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * (n - 2) / o.far_rate));
        std::string text = o.far == Far::in_dialog ? far_request("MESSAGE", port, n, to_tag, "far", "text/plain", body)
                           : o.far == Far::out_of_dialog
                               ? far_request("MESSAGE", port, 1, "", "fm" + std::to_string(n), "text/plain", body)
                               : far_request("OPTIONS", port, 1, "", "fo" + std::to_string(n), "", "");
        // Without a rate, as fast as its socket takes them.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5060);
        inet_pton(AF_INET, kUnitIp, &to.sin_addr);
        while (!quit && sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
        ++f.far_sent;
        if (n % 16 == 0) receive(fd, 0);
    }
    send_to_unit(fd, answered ? far_request("BYE", port, 1000000, to_tag, "far", "", "")
                              : far_request("CANCEL", port, 1, "", "far", "", ""));
    receive(fd, 200);
    close(fd);
    // The next call.
    fd = bound_socket(ip_of(kNextCall), port);
    if (fd < 0) return;
    std::string next = far_request("INVITE", port, 1, "", "next", "application/sdp", offer(ip_of(kNextCall)), ip_of(kNextCall));
    f.next_call_taken = !invite_until(fd, next, 180, 183, 15s).empty();
    send_to_unit(fd, far_request("CANCEL", port, 1, "", "next", "", "", ip_of(kNextCall)));
    receive(fd, 200);
    close(fd);
}

// dnsmasq in the peer's namespace at kDnsIp, serving the server's name for a second or two
// (`records`), or saying it does not exist (none).
inline bool start_dns(UnitPeerLan& lan, const Options& o, const std::string& dir, bool records, Process*& dns) {
    std::vector<std::string> argv{"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
                                  std::string("--listen-address=") + kDnsIp, "--bind-interfaces", "--port=53",
                                  "--log-queries", "--log-facility=" + dir + "/dnsmasq.log"};
    if (records) {
        argv.push_back(std::string("--host-record=") + kServerName + "," + kServerIp + ",1");
        if (o.two_addresses) argv.push_back(std::string("--host-record=") + kServerName + "," + kSecondServerIp + ",1");
    } else {
        argv.push_back(std::string("--local=/") + kServerName + "/");
    }
    dns = &lan.in_peer(argv, dir + "/dnsmasq.out");
    return wait_until([&] { return read_file(dir + "/dnsmasq.log").find("started") != std::string::npos; }, 5000ms);
}

inline size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Starts a unit whose talk server is the peer, and runs the senders. False when the unit or
// the addresses could not be set up (`error` says why).
inline bool run(UnitPeerLan& lan, const Options& o, Figures& f, std::string* error = nullptr) {
    using orvik::sandbox::run_command;
    std::vector<std::string> ips;
    for (int i = 0; i < o.strangers; ++i) ips.push_back(ip_of(kStrangerBase + i));
    for (int k = 0; k < o.callers; ++k) ips.push_back(ip_of(kCallerBase + k));
    for (int i = 0; i < o.specials; ++i) ips.push_back(ip_of(kSpecialBase + i));
    if (o.far != Far::none) ips.insert(ips.end(), {ip_of(kFarEnd), ip_of(kNextCall)});
    if (o.by_name) ips.push_back(kDnsIp);
    if (o.two_addresses) ips.push_back(kSecondServerIp);
    for (const std::string& ip : ips)
        if (run_command({"ip", "-n", lan.peer_ns, "addr", "add", ip + "/24", "dev", "eth0"}) != 0) {
            if (error) *error = "cannot add " + ip;
            return false;
        }
    TempDir dir;
    Process* dns = nullptr;
    if (o.by_name && !start_dns(lan, o, dir.path(), true, dns)) {
        if (error) *error = "dnsmasq did not start";
        return false;
    }
    UnitConfig cfg;
    cfg.netns = lan.unit_ns;
    cfg.program = o.program;
    cfg.sys_xml = std::string("<sys><talk><server>") + (o.by_name ? kServerName : kServerIp) + "</server></talk></sys>";
    if (o.by_name) cfg.resolv_conf = std::string("nameserver ") + kDnsIp + "\noptions timeout:1 attempts:1\n";
    if (o.ui_delay_ms) cfg.ui_script = "/ui/msg/special/req 200 delay=" + std::to_string(o.ui_delay_ms) + "\n";
    Unit unit(cfg);
    if (!unit.start() || !wait_until([&] { return unit.sip_loop_runs(); }, 20000ms)) {
        if (error) *error = unit.output();
        return false;
    }
    // The server's name is known before it speaks.
    if (o.by_name && !wait_until([&] { return unit.output().find(std::string("talk server ") + kServerName + " is at") !=
                                               std::string::npos; },
                                 20000ms)) {
        if (error) *error = "the name was never learned\n" + unit.output();
        return false;
    }
    f.rss_idle_kb = f.rss_peak_kb = status_kb(unit.pid(), "RssAnon:");
    std::atomic<bool> quit{false}, sampled{false};
    std::thread sampler([&] {
        while (!sampled) {
            f.rss_peak_kb = std::max(f.rss_peak_kb, status_kb(unit.pid(), "RssAnon:"));
            std::this_thread::sleep_for(50ms);
        }
    });
    std::atomic<int> stage{0};
    std::thread far;
    if (o.far != Far::none) {
        far = std::thread([&] { far_end(lan.peer_ns, o, f, stage, quit); });
        // Rings; answered by the user interface when the row wants it.
        bool rang = wait_until([&] { return stage != 0; }, 15000ms) && stage > 0;
        if (rang && o.far != Far::ringing) unit.send("/talk/start");
        if (!rang || !wait_until([&] { return stage != 1; }, 15000ms) || stage < 0) {
            quit = true;
            far.join();
            sampled = true;
            sampler.join();
            if (error) *error = "the far end's call did not come up\n" + unit.output();
            return false;
        }
    }
    // DNS in trouble from now on: a silent server in dnsmasq's place, or one that denies the name.
    std::atomic<int> silent_queries{0};
    std::thread silence;
    if (o.dns != Dns::none) {
        dns->stop();
        if (o.dns == Dns::nxdomain) {
            run_command({"mkdir", "-p", dir.path() + "/nx"});
            start_dns(lan, o, dir.path() + "/nx", false, dns);
        } else {
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(53);
            inet_pton(AF_INET, kDnsIp, &at.sin_addr);
            // In dnsmasq's place: reads every query and answers none.
            silence = std::thread([&, at] {
                if (!enter_named_network(lan.peer_ns)) return;
                int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                // dnsmasq's port, once it has let go of it.
                if (fd < 0 || !wait_until([&] { return bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0; }, 5000ms)) {
                    if (fd >= 0) close(fd);
                    return;
                }
                while (!quit) {
                    for (const std::string& q : receive(fd, 50)) {
                        (void)q;
                        ++silent_queries;
                    }
                }
                close(fd);
            });
        }
    }
    std::thread flooder, special;
    if (o.strangers) flooder = std::thread([&] { flood(lan.peer_ns, o, f, quit); });
    if (o.specials) special = std::thread([&] { specials(lan.peer_ns, o, quit); });
    std::thread caller([&] { callers(lan.peer_ns, o, f); });
    std::thread server([&] { talk_server(lan.peer_ns, o, f); });
    server.join();
    caller.join();
    quit = true;
    if (flooder.joinable()) flooder.join();
    if (special.joinable()) special.join();
    if (far.joinable()) far.join();
    if (silence.joinable()) silence.join();
    if (o.dns == Dns::nxdomain) f.dns_asked_in_trouble = static_cast<int>(count_of(read_file(dir.path() + "/nx/dnsmasq.log"), std::string("query[A] ") + kServerName));
    if (o.dns == Dns::silent) f.dns_asked_in_trouble = silent_queries;
    sampled = true;
    sampler.join();
    f.unit_lived = unit.running() && unit.output().find("force exit") == std::string::npos;
    if (error) *error = unit.output();
    return true;
}

}  // namespace orvik::test::load
