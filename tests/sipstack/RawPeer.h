// A bare UDP socket that speaks SIP by hand, so tests can shape exactly what our context
// receives (forks, late answers, missing ACKs) and see exactly what it sends.
#pragma once

#include "tests/sipstack/SipPeer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace orvik::sip::test {

// `ip`: another loopback address is another peer to the unit.
inline sockaddr_in loopback(int port, const char* ip = "127.0.0.1") {
    // The struct is zeroed first so unused fields such as sin_zero are clear; the port goes to
    // network order and the address is parsed from dotted text.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

class RawPeer {
public:
    explicit RawPeer(const char* ip = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0, ip);
        // Port 0 lets the kernel choose a free port; getsockname below reads back the one it
        // picked, so several peers can run side by side without fixed ports.
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawPeer() { close(fd_); }
    int port() const { return port_; }
    std::string uri(const char* user = "raw") const {
        return std::string("sip:") + user + "@127.0.0.1:" + std::to_string(port_);
    }

    void send_to(int port, const std::string& text) {
        sockaddr_in a = loopback(port);
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    // Pumps `us` until a datagram whose first line starts with `start` arrives; "" on time-out.
    std::string wait_for(SipPeer& us, const std::string& start, int timeout_ms = 3000) {
        // Time is counted in 5 ms poll rounds, not read from a clock, so time spent inside pump or
        // recv is not counted; a 3000 ms limit means at most 600 rounds.
        for (int waited = 0; waited < timeout_ms; waited += 5) {
            // The context under test gets a turn each round so it keeps sending and answering
            // while this socket waits.
            us.pump(0);
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            char buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::string text(buf, static_cast<size_t>(n));
            // Every datagram read is logged here, including those that do not match, so
            // non-matching ones are used up rather than left queued for a later call.
            received.push_back(text);
            // This is a prefix test on the whole text; an empty `start` matches the first
            // datagram.
            if (text.compare(0, start.size(), start) == 0) return text;
        }
        return {};
    }

    // Counts the datagrams starting with `start` seen while pumping `us` for `ms`.
    int count_for(SipPeer& us, const std::string& start, int ms) {
        int n = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // wait_for is called again until the deadline, and each match counts once, so
        // retransmissions of the same message are counted separately.
        while (std::chrono::steady_clock::now() < end) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now()).count());
            // The remaining time is clamped to at least 1 ms so the last call still runs one poll
            // round.
            if (!wait_for(us, start, left > 0 ? left : 1).empty()) ++n;
        }
        return n;
    }

    // The datagrams that came within `timeout_ms`, without pumping anything.
    std::vector<std::string> take(int timeout_ms) {
        std::vector<std::string> got;
        pollfd p{fd_, POLLIN, 0};
        // Only the first datagram is waited for; the loop below then drains whatever is already
        // queued without blocking. Nothing is added to `received`.
        if (::poll(&p, 1, timeout_ms) <= 0) return got;
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.emplace_back(buf, static_cast<size_t>(n));
        return got;
    }

    // Filled only by wait_for, in arrival order.
    std::vector<std::string> received;

private:
    int fd_ = -1;
    int port_ = 0;
};

// One TCP connection spoken by hand: made to a port, or the first one made to a port of its
// own; what it reads is split into messages by their Content-Length.
class RawStream {
public:
    RawStream() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Backlog 1 is enough because only the first connection is accepted, and that happens
        // later in take.
        listen(listen_fd_, 1);
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    explicit RawStream(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        // If the connect fails, port_ stays 0, which shows up in port() and uri().
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return;
        socklen_t len = sizeof a;
        // For an outgoing connection the local port is the one assigned by the kernel.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawStream() {
        if (fd_ >= 0) close(fd_);
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    // Copying is deleted because the destructor closes both descriptors, and a copy would close
    // them twice.
    RawStream(const RawStream&) = delete;
    RawStream& operator=(const RawStream&) = delete;

    int port() const { return port_; }
    std::string uri(const char* user = "raw") const {
        return std::string("sip:") + user + "@127.0.0.1:" + std::to_string(port_) + ";transport=tcp";
    }
    void send(const std::string& text) {
        // MSG_NOSIGNAL makes a write to a connection the other side has closed return an error
        // instead of raising SIGPIPE.
        if (fd_ >= 0) ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    }

    // The messages completed within `timeout_ms`.
    std::vector<std::string> take(int timeout_ms) {
        std::vector<std::string> got;
        // In listening mode, the first take waits for the connection and accepts it. The read that
        // follows uses a zero timeout, so the caller's time is not spent twice.
        if (fd_ < 0 && listen_fd_ >= 0) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return got;
            fd_ = accept(listen_fd_, nullptr, nullptr);
            timeout_ms = 0;
        }
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, timeout_ms) <= 0) return got;
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) buf_.append(buf, static_cast<size_t>(n));
        for (;;) {
            size_t head = buf_.find("\r\n\r\n");
            if (head == std::string::npos) break;
            // A message ends after the blank line plus its Content-Length. Example: the blank line
            // found at 100 with Content-Length 5 gives 100 + 4 + 5 = 109 bytes. With no length
            // header the body counts as empty.
            size_t size = head + 4 + content_length(buf_.substr(0, head));
            // An incomplete message stays buffered for the next call.
            if (buf_.size() < size) break;
            got.push_back(buf_.substr(0, size));
            buf_.erase(0, size);
        }
        return got;
    }

private:
    static size_t content_length(const std::string& head) {
        // The compact form "l:" is tried as well. Requiring a leading CRLF keeps the search off
        // the first line, and the match is case-sensitive.
        for (const char* name : {"\r\nContent-Length:", "\r\nl:"}) {
            size_t at = head.find(name);
            // strtoul skips the spaces after the colon and stops at the CR.
            if (at != std::string::npos) return strtoul(head.c_str() + at + strlen(name), nullptr, 10);
        }
        return 0;
    }

    int listen_fd_ = -1;
    int fd_ = -1;
    int port_ = 0;
    // Bytes received but not yet forming a complete message.
    std::string buf_;
};

// One header line's value ("Call-ID" -> "abc@host"), empty when absent.
inline std::string header_line(const std::string& msg, const std::string& name) {
    // The search stops at the blank line, so body text is never matched. The name must match
    // exactly, including case, with the colon right after it, and spaces after the colon are
    // dropped: "Retry-After: 5" gives "5".
    std::istringstream in(msg);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
            size_t v = name.size() + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            return line.substr(v);
        }
    }
    return {};
}

// A response to `request` built by copying its Via, From, To, Call-ID and CSeq lines.
inline std::string response_to(const std::string& request, int status, const char* reason,
                               const std::string& to_tag, const std::string& contact = "",
                               const std::string& cseq = "") {
    std::ostringstream out;
    out << "SIP/2.0 " << status << " " << reason << "\r\n";
    std::istringstream in(request);
    std::string line;
    // The request line is skipped.
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        // Via, From and Call-ID lines are copied unchanged and in order, so every Via is kept.
        // Matching is a case-sensitive prefix test, so compact header forms are not copied.
        if (line.rfind("Via:", 0) == 0 || line.rfind("From:", 0) == 0 || line.rfind("Call-ID:", 0) == 0) {
            out << line << "\r\n";
        } else if (line.rfind("CSeq:", 0) == 0) {
            // A non-empty `cseq` replaces the whole value, for example "2 INVITE".
            out << (cseq.empty() ? line : "CSeq: " + cseq) << "\r\n";
        } else if (line.rfind("To:", 0) == 0) {
            out << line;
            // A tag is added only when To has none, so a request already inside a dialog keeps its
            // existing tag.
            if (!to_tag.empty() && line.find(";tag=") == std::string::npos) out << ";tag=" << to_tag;
            out << "\r\n";
        }
    }
    if (!contact.empty()) out << "Contact: <" << contact << ">\r\n";
    // Responses built here never carry a body.
    out << "Content-Length: 0\r\n\r\n";
    return out.str();
}

}  // namespace orvik::sip::test
