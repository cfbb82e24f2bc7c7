// A plain UDP socket on loopback that plays an RTP peer in the media tests, and the RTP and
// RTCP packets such a peer sends.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

namespace media_test {

struct RtpHeader {
    int payload_type = -1;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
};

inline RtpHeader parse_rtp(const std::vector<uint8_t>& p) {
    RtpHeader h;
    if (p.size() < 12 || (p[0] >> 6) != 2) return h;
    h.marker = (p[1] & 0x80) != 0;
    h.payload_type = p[1] & 0x7f;
    h.seq = uint16_t(p[2] << 8 | p[3]);
    h.ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    h.ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
    return h;
}

class UdpPeer {
public:
    // Bound on `ip` (another loopback address plays another host); sends to 127.0.0.1.
    explicit UdpPeer(int port, const char* ip = "127.0.0.1") : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int on = 1;
        if (ok_) ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    ~UdpPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool ok() const { return ok_; }
    int port() const { return port_; }

    // One datagram, or empty after timeout_ms.
    std::vector<uint8_t> receive(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return {};
        std::vector<uint8_t> buf(2048);
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }
    // One datagram and when the kernel took it in (ns, CLOCK_REALTIME), or empty after
    // timeout_ms: the reader's own delays on a loaded machine do not show in the time.
    std::vector<uint8_t> receive_stamped(int timeout_ms, int64_t* arrival_ns) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return {};
        std::vector<uint8_t> buf(2048);
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd_, &msg, 0);
        buf.resize(n > 0 ? size_t(n) : 0);
        *arrival_ns = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            *arrival_ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        }
        return buf;
    }
    // Everything that arrives until the line is quiet for quiet_ms.
    std::vector<std::vector<uint8_t>> drain(int quiet_ms) {
        std::vector<std::vector<uint8_t>> all;
        for (;;) {
            auto p = receive(quiet_ms);
            if (p.empty()) return all;
            all.push_back(std::move(p));
        }
    }
    void send_to(int port, const std::vector<uint8_t>& data) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

private:
    int fd_ = -1;
    int port_;
    bool ok_ = false;
};

inline std::vector<uint8_t> make_rtp(int pt, uint16_t seq, uint32_t ts, uint32_t ssrc,
                                     const std::vector<uint8_t>& payload, bool marker = false) {
    std::vector<uint8_t> p = {0x80, uint8_t(pt | (marker ? 0x80 : 0)), uint8_t(seq >> 8), uint8_t(seq),
                              uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
                              uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// One RTCP packet of a kind, as a far end (or anyone who knows the port) may send it.
struct RtcpSample {
    const char* name;
    std::vector<uint8_t> bytes;
};

inline void PrintTo(const RtcpSample& c, std::ostream* os) { *os << c.name; }

inline void put32(std::vector<uint8_t>& p, uint32_t v) {
    p.insert(p.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// Sender report from `ssrc` with one report block about `about` whose fraction lost is
// `fraction` (52 bytes).
inline std::vector<uint8_t> rtcp_sender_report(uint8_t fraction, uint32_t ssrc = 0x1234, uint32_t about = 0) {
    std::vector<uint8_t> p = {0x81, 200, 0, 12};
    put32(p, ssrc);
    p.resize(28, 0);  // sender info
    std::vector<uint8_t> block;
    put32(block, about);
    block.resize(24, 0);
    block[4] = fraction;
    p.insert(p.end(), block.begin(), block.end());
    return p;
}

// Every kind of RTCP packet from `ssrc`, reports announcing no loss, feedback about `media`.
inline std::vector<RtcpSample> rtcp_samples(uint32_t ssrc, uint32_t media) {
    auto packet = [&](uint8_t first, uint8_t type, const std::vector<uint8_t>& body) {
        // Length in 32-bit words less one: the header and the sender's SSRC make two.
        std::vector<uint8_t> p = {first, type, 0, uint8_t(body.size() / 4 + 1)};
        put32(p, ssrc);
        p.insert(p.end(), body.begin(), body.end());
        return p;
    };
    std::vector<uint8_t> media_ssrc;
    put32(media_ssrc, media);
    std::vector<uint8_t> block = media_ssrc;
    block.resize(24, 0);
    std::vector<uint8_t> sdes = packet(0x81, 202, {1, 8, 's', 't', 'r', 'a', 'n', 'g', 'e', 'r', 0, 0});
    std::vector<uint8_t> nack = media_ssrc;
    nack.insert(nack.end(), {0x00, 0x05, 0x00, 0x03});  // packet 5 and the two after it
    std::vector<uint8_t> compound = packet(0x80, 201, {});
    compound.insert(compound.end(), sdes.begin(), sdes.end());
    return {
        {"sender_report", rtcp_sender_report(0, ssrc)},
        {"receiver_report", packet(0x81, 201, block)},
        {"source_description", sdes},
        {"goodbye", packet(0x81, 203, {})},
        {"application", packet(0x80, 204, {'O', 'R', 'V', 'K', 0, 0, 0, 1})},
        {"generic_nack", packet(0x81, 205, nack)},
        {"picture_loss", packet(0x81, 206, media_ssrc)},
        {"extended_report", packet(0x80, 207, {4, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2})},
        {"receiver_report_and_description", compound},
    };
}

// Starts each host of `starts` (ms after `from`, host) at its time, in the order of those times.
template <class Host, class Start>
void start_in_order(std::chrono::steady_clock::time_point from, std::vector<std::pair<int, Host*>> starts,
                    Start start) {
    std::sort(starts.begin(), starts.end());
    for (auto& [at_ms, host] : starts) {
        std::this_thread::sleep_until(from + std::chrono::milliseconds(at_ms));
        start(host);
    }
}

}  // namespace media_test
