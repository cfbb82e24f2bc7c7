#pragma once
// The test's probe on a virtual LAN of units: UDP sockets opened inside the probe's network
// namespace, sending multicast through its eth0 address.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/harness/TestSupport.h"

namespace orvik::test {

// A UDP socket of namespace `ns` on `port`, its multicast leaving from `iface_ip`; -1 on failure.
// `broadcast` also lets it send to the LAN's broadcast address.
inline int open_probe_socket(const std::string& ns, int port, const char* iface_ip, bool broadcast = false) {
    int fd = -1;
    // A thread of ours joins the namespace, so the socket belongs to it while we stay out.
    std::thread inside([&] {
        if (!enter_named_network(ns)) return;
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        if (broadcast) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        in_addr iface{};
        inet_aton(iface_ip, &iface);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    });
    inside.join();
    return fd;
}

// The next datagram on fd within the wait, "" when none came; its sender to `from` if given.
inline std::string receive(int fd, std::chrono::milliseconds wait, sockaddr_in* from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(wait.count())) <= 0) return "";
    char buf[8192];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (from) *from = a;
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

}  // namespace orvik::test
