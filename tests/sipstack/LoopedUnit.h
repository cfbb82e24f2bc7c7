// A unit's SIP thread in miniature: a UDP context and a stream context (TCP or TLS) served in
// turn by one thread, one event each per pass, as the daemon's loop does. Requests are answered
// 200, calls refused 486. With the requests its peers send it, and a UDP peer that times the
// answers to its OPTIONS.
#pragma once

#include "tests/sipstack/RawPeer.h"

#include "sipstack/SipContext.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace orvik::sip::test {

// A request from 127.0.0.1 whose answers go back on its connection (the Via names port 9).
inline std::string request(const char* method, const char* transport, int port, const std::string& id) {
    return std::string(method) + " sip:1011111@127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/" +
           transport + " 127.0.0.1:9;rport;branch=z9hG4bK" + id + "\r\nFrom: <sip:p@127.0.0.1>;tag=" + id +
           "\r\nTo: <sip:1011111@127.0.0.1>\r\nCall-ID: " + id + "@peer\r\nCSeq: 1 " + method +
           "\r\nContact: <sip:p@127.0.0.1:9>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

class LoopedUnit {
public:
    explicit LoopedUnit(SipProtocol stream) {
        SipTlsOptions o;
        o.verify = false;
        streams.set_tls_options(o);
        ok = udp.listen(SipProtocol::udp, "127.0.0.1", 0) == 0 && streams.listen(stream, "127.0.0.1", 0) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~LoopedUnit() {
        quit_ = true;
        thread_.join();
    }
    LoopedUnit(const LoopedUnit&) = delete;
    LoopedUnit& operator=(const LoopedUnit&) = delete;

    SipContext udp, streams;
    bool ok = false;

private:
    void run() {
        SipContext* all[2] = {&udp, &streams};
        while (!quit_) {
            int events = 0;
            for (SipContext* c : all) {
                auto e = c->wait_event(0, 0);
                if (!e && SipContext::wait_any(all, 2, 10) > 0) e = c->wait_event(0, 0);
                if (!e) continue;
                ++events;
                if (e->type == message_new) c->message_send_answer(e->tid, 200, nullptr);
                else if (e->type == call_invite) c->call_send_answer(e->tid, 486, nullptr);
                else c->default_action(*e);
            }
            if (events == 0) SipContext::wait_any(all, 2, 20);
        }
    }
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// A UDP peer that sends OPTIONS to a port and times each answer from its request.
class OptionsProbe {
public:
    using Clock = std::chrono::steady_clock;

    explicit OptionsProbe(int port) : port_(port), to_(loopback(port)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self = loopback(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
    }
    ~OptionsProbe() { close(fd_); }
    OptionsProbe(const OptionsProbe&) = delete;
    OptionsProbe& operator=(const OptionsProbe&) = delete;

    void send() {
        std::string id = "u" + std::to_string(sent++);
        std::string text = request("OPTIONS", "UDP", port_, id);
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        waiting_[id + "@peer"] = Clock::now();
    }
    // Takes at most one answer within `wait_ms`; the longest wait seen goes to worst_ms.
    void receive(int wait_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
        std::string text(buf, static_cast<size_t>(n));
        size_t at = text.find("Call-ID: ");
        if (at == std::string::npos) return;
        auto it = waiting_.find(text.substr(at + 9, text.find("\r\n", at) - at - 9));
        if (it == waiting_.end()) return;
        worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
        waiting_.erase(it);
    }
    // Sent and not answered yet.
    int waiting() const { return static_cast<int>(waiting_.size()); }

    int sent = 0;
    double worst_ms = 0;

private:
    int port_;
    sockaddr_in to_;
    int fd_ = -1;
    std::map<std::string, Clock::time_point> waiting_;
};

}  // namespace orvik::sip::test
