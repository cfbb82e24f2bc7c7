// A unit's SIP thread in miniature: a UDP context and a stream context (TCP or TLS) served in
// turn by one thread, one event each per pass, as the daemon's loop does. Requests are answered
// 200, calls refused 486. With the requests its peers send it, and a UDP peer that times the
// answers to its OPTIONS.
#pragma once

#include "tests/sipstack/RawPeer.h"

#include "sipstack/SipContext.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace orvik::sip::test {

// A request from 127.0.0.1 whose answers go back on its connection, or while that is open
// (the Via names port 9, or `via_port`) to that port; about `size` bytes long when given.
inline std::string request(const char* method, const char* transport, int port, const std::string& id,
                           int via_port = 9, size_t size = 0) {
    std::string text = std::string(method) + " sip:1011111@127.0.0.1:" + std::to_string(port) +
                       " SIP/2.0\r\nVia: SIP/2.0/" + transport + " 127.0.0.1:" + std::to_string(via_port) +
                       ";rport;branch=z9hG4bK" + id + "\r\nFrom: <sip:p@127.0.0.1>;tag=" + id +
                       "\r\nTo: <sip:1011111@127.0.0.1>\r\nCall-ID: " + id + "@peer\r\nCSeq: 1 " + method +
                       "\r\nContact: <sip:p@127.0.0.1:9>\r\nMax-Forwards: 70\r\n";
    // Padded with Vias of proxies on the way, which every answer carries back as well.
    const std::string end = "Content-Length: 0\r\n\r\n";
    for (int hop = 0; text.size() + end.size() + 64 < size; ++hop) {
        size_t pad = std::min<size_t>(1000, size - text.size() - end.size() - 64);
        text += "Via: SIP/2.0/TCP 192.0.2.1:5060;branch=z9hG4bKhop" + std::to_string(hop) + std::string(pad, 'p') + "\r\n";
    }
    return text + end;
}

// A TCP connection to `port` from the loopback address `from` (127.0.0.1 is one host,
// 127.0.0.2 another); -1 when it fails.
inline int connect_from(const char* from, int port, bool nonblocking = false, int receive_buffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    // Small, so what the peer does not read waits in the unit's queue rather than here.
    if (receive_buffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in self = loopback(0);
    inet_pton(AF_INET, from, &self.sin_addr);
    sockaddr_in to = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Peers that write OPTIONS (of `size` bytes) as fast as the unit takes them and never read,
// from the loopback addresses 127.0.0.1 up to 127.0.0.<addresses>; one cut off connects again.
class RawSlowReaders {
public:
    RawSlowReaders(int port, int n, size_t size = 0, int addresses = 1)
        : port_(port), size_(size), addresses_(addresses), fds_(n, -1) {
        thread_ = std::thread([this] { run(); });
    }
    ~RawSlowReaders() { stop(); }
    void stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        for (int& fd : fds_)
            if (fd >= 0) close(fd);
        fds_.assign(fds_.size(), -1);
    }
    unsigned long reconnects() const { return reconnects_; }

private:
    void run() {
        std::vector<std::string> pending(fds_.size());
        unsigned serial = 0;
        while (!quit_) {
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0) {
                    std::string from = "127.0.0." + std::to_string(1 + i % addresses_);
                    fds_[i] = connect_from(from.c_str(), port_, true, 4096);
                    pending[i].clear();
                    ++reconnects_;
                    if (fds_[i] < 0) continue;
                }
                for (int k = 0; k < 64; ++k) {
                    if (pending[i].empty())
                        for (int m = 0; m < 16; ++m)
                            pending[i] += request("OPTIONS", "TCP", port_,
                                                  "s" + std::to_string(i) + "x" + std::to_string(++serial), 9, size_);
                    ssize_t r = ::send(fds_[i], pending[i].data(), pending[i].size(), MSG_NOSIGNAL);
                    if (r > 0) {
                        pending[i].erase(0, static_cast<size_t>(r));
                        continue;
                    }
                    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)) break;
                    close(fds_[i]);
                    fds_[i] = -1;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    int port_;
    size_t size_;
    int addresses_;
    std::vector<int> fds_;
    std::atomic<bool> quit_{false};
    std::atomic<unsigned long> reconnects_{0};
    std::thread thread_;
};

// A host that makes the unit open connections to it: each request names in its Via a port
// where this peer listens and ends its connection at once, so the unit answers on a new
// connection of its own, which this peer accepts and holds.
class AnswerTaker {
public:
    explicit AnswerTaker(int listeners) {
        for (int i = 0; i < listeners; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a = loopback(0);
            socklen_t len = sizeof a;
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 64) < 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
                close(fd);
                continue;
            }
            listeners_.push_back(fd);
            ports_.push_back(ntohs(a.sin_port));
        }
    }
    ~AnswerTaker() {
        for (int fd : listeners_) close(fd);
        for (int fd : held_) close(fd);
    }
    AnswerTaker(const AnswerTaker&) = delete;
    AnswerTaker& operator=(const AnswerTaker&) = delete;

    // One request to the unit's TCP `port`, its Via naming the next of our ports, and FIN right
    // behind it; waits (up to 5 s) until the unit has closed that connection. False if it did not.
    bool cycle(int port) {
        int fd = connect_from("127.0.0.1", port);
        if (fd < 0) return false;
        std::string text = request("OPTIONS", "TCP", port, "a" + std::to_string(cycles_), ports_[cycles_ % ports_.size()]);
        ++cycles_;
        bool ended = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()) &&
                     shutdown(fd, SHUT_WR) == 0;
        char buf[4096];
        for (int waited = 0; ended && waited < 5000; waited += 10) {
            take();
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN)) break;
        }
        close(fd);
        take();
        return ended;
    }
    // Accepts and holds what the unit connected.
    void take() {
        for (int l : listeners_)
            for (int fd; (fd = accept(l, nullptr, nullptr)) >= 0;) held_.push_back(fd);
    }
    // The unit's connections to us still open.
    size_t open() {
        take();
        size_t n = 0;
        char c[4096];
        for (int fd : held_) {
            ssize_t r;
            while ((r = recv(fd, c, sizeof c, MSG_DONTWAIT)) > 0) {
            }
            if (r < 0 && errno == EAGAIN) ++n;
        }
        return n;
    }
    int cycles() const { return cycles_; }

private:
    std::vector<int> listeners_;
    std::vector<int> ports_;
    std::vector<int> held_;
    int cycles_ = 0;
};

// Whether an OPTIONS over TCP from `from` is answered 200 within 5 s.
inline bool tcp_caller_answered(const char* from, int port) {
    int fd = connect_from(from, port);
    if (fd < 0) return false;
    std::string text = request("OPTIONS", "TCP", port, std::string("caller-") + from);
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    bool answered = ::poll(&p, 1, 5000) > 0 && recv(fd, buf, sizeof buf, 0) >= 12 &&
                    std::string(buf, 12) == "SIP/2.0 200 ";
    close(fd);
    return answered;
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
