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

struct Options {
    int seconds = 20;     // of the server's requests
    int rate = 40;        // the server's requests per second
    int strangers = 0;    // addresses flooding (0: the server alone)
    int flood_rate = 4;   // big MESSAGEs per second from each
    size_t flood_size = 60000;
    int callers = 0;      // new callers, spread over the run
    std::string program = "daemon/voipd";
};

struct Figures {
    int server_sent = 0, server_ok = 0, server_busy = 0, server_other = 0, server_unanswered = 0;
    int callers = 0, callers_answered = 0, callers_busy = 0, callers_unanswered = 0;
    std::atomic<int> flood_sent{0}, flood_ok{0}, flood_busy{0};
    bool unit_lived = false;
};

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
    int port = 0;
    int fd = bound_socket(kServerIp, port);
    if (fd < 0) return;
    const std::string from = std::string("sip:msg@") + kServerIp + ":" + std::to_string(port);
    const std::string event = "<params><event_url>/msg/push/text</event_url><text>news</text></params>";
    Outstanding out;
    auto start = Clock::now();
    const int total = o.seconds * o.rate;
    while (f.server_sent < total || (!out.by_call_id.empty() && Clock::now() - start < std::chrono::seconds(o.seconds) + 40s)) {
        if (f.server_sent < total && Clock::now() >= start + std::chrono::microseconds(1000000LL * f.server_sent / o.rate)) {
            std::string id = "s" + std::to_string(f.server_sent);
            bool message = f.server_sent % 2 == 0;
            out.sent(fd, id,
                     request(message ? "MESSAGE" : "OPTIONS", kServerIp, port, id, from, "text/xml", message ? event : ""));
            ++f.server_sent;
        }
        for (const std::string& m : receive(fd, 2)) {
            int status = status_of(m);
            if (status < 200 || !out.by_call_id.erase(call_id_of(m))) continue;
            ++(status == 200 ? f.server_ok : status == 503 ? f.server_busy : f.server_other);
        }
        out.resend(fd, f.server_unanswered);
    }
    f.server_unanswered += static_cast<int>(out.by_call_id.size());
    close(fd);
}

inline void flood(const std::string& ns, const Options& o, Figures& f, const std::atomic<bool>& quit) {
    if (!enter_named_network(ns)) return;
    std::vector<int> fds;
    std::vector<int> ports;
    for (int i = 0; i < o.strangers; ++i) {
        int port = 0;
        int fd = bound_socket(ip_of(kStrangerBase + i), port);
        if (fd < 0) continue;
        fds.push_back(fd);
        ports.push_back(port);
    }
    if (fds.empty()) return;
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

// Starts a unit whose talk server is the peer, and runs the senders. False when the unit or
// the addresses could not be set up.
inline bool run(UnitPeerLan& lan, const Options& o, Figures& f, std::string* error = nullptr) {
    using orvik::sandbox::run_command;
    for (int i = 0; i < o.strangers; ++i)
        if (run_command({"ip", "-n", lan.peer_ns, "addr", "add", ip_of(kStrangerBase + i) + "/24", "dev", "eth0"}) != 0)
            return false;
    for (int k = 0; k < o.callers; ++k)
        if (run_command({"ip", "-n", lan.peer_ns, "addr", "add", ip_of(kCallerBase + k) + "/24", "dev", "eth0"}) != 0)
            return false;
    UnitConfig cfg;
    cfg.netns = lan.unit_ns;
    cfg.program = o.program;
    cfg.sys_xml = std::string("<sys><talk><server>") + kServerIp + "</server></talk></sys>";
    Unit unit(cfg);
    if (!unit.start() || !wait_until([&] { return unit.sip_loop_runs(); }, 20000ms)) {
        if (error) *error = unit.output();
        return false;
    }
    std::atomic<bool> quit{false};
    std::thread flooder;
    if (o.strangers) flooder = std::thread([&] { flood(lan.peer_ns, o, f, quit); });
    std::thread caller([&] { callers(lan.peer_ns, o, f); });
    std::thread server([&] { talk_server(lan.peer_ns, o, f); });
    server.join();
    caller.join();
    quit = true;
    if (flooder.joinable()) flooder.join();
    f.unit_lived = unit.running();
    if (error) *error = unit.output();
    return true;
}

}  // namespace orvik::test::load
