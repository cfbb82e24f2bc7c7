/*
 * Picks the local address, eth0's or wlan0's, that the unit uses toward a destination, tests
 * whether an interface's subnet holds an address, and sends single broadcast datagrams bound to
 * one interface. select_net_interface reads both interface addresses. Only when both exist does it
 * ask same_subnet about wlan0 and then eth0, falling back on the configured talk_net. Each
 * function opens and closes its own datagram socket, so nothing is kept between calls.
 */
#include "base/NetSelect.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/net_util.h"
#include "base/SysConfig.h"

namespace {
constexpr int kMaxListed = 8;  // SIOCGIFCONF sees at most this many interfaces
constexpr int kDiscoveryPort = 8400;
}  // namespace

int select_net_interface(const char* dest, sockaddr_in* out, const SysConfig& config) {
    sockaddr_in eth{}, wlan{};
    bool has_eth = net_if_addr("eth0", &eth) == 0;
    bool has_wlan = net_if_addr("wlan0", &wlan) == 0;
    // Without a wlan0 address, eth0 is chosen with no further test; without eth0, wlan0 is chosen.
    if (!has_wlan) {
        out->sin_addr = eth.sin_addr;
        return 0;
    }
    if (!has_eth) {
        out->sin_addr = wlan.sin_addr;
        return 1;
    }
    // wlan0 is tested first, so when dest lies in both subnets wlan0 wins.
    if (dest) {
        if (same_subnet("wlan0", dest) == 1) {
            out->sin_addr = wlan.sin_addr;
            return 1;
        }
        if (same_subnet("eth0", dest) == 1) {
            out->sin_addr = eth.sin_addr;
            return 0;
        }
    }
    // talk_net 1 means wlan0; any other value, 0 included, gives eth0.
    if (config.snapshot()->talk_net == 1) {
        out->sin_addr = wlan.sin_addr;
        return 1;
    }
    out->sin_addr = eth.sin_addr;
    return 0;
}

int same_subnet(const char* ifname, const char* dest) {
    if (!ifname || !dest) return 0;
    in_addr d{};
    if (inet_aton(dest, &d) == 0) return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    ifreq list[kMaxListed];
    ifconf conf{};
    // The kernel fills at most kMaxListed entries and shrinks ifc_len to the bytes it wrote, which
    // gives n below.
    conf.ifc_len = sizeof(list);
    conf.ifc_req = list;
    if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
        close(fd);
        return 0;
    }
    int n = conf.ifc_len / (int)sizeof(ifreq);
    for (int i = 0; i < n; ++i) {
        char name[IFNAMSIZ + 1] = {};
        memcpy(name, list[i].ifr_name, IFNAMSIZ);
        if (strncasecmp(name, ifname, strlen(name)) != 0) continue;
        ifreq req{};
        memcpy(req.ifr_name, name, IFNAMSIZ);
        // Loopback interfaces are skipped even when their name matches.
        if (ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_LOOPBACK)) continue;
        uint32_t addr = 0xffffffffu, mask = 0xffffffffu;
        memset(&req.ifr_addr, 0, sizeof(req.ifr_addr));
        req.ifr_addr.sa_family = AF_INET;
        if (ioctl(fd, SIOCGIFADDR, &req) == 0)
            addr = reinterpret_cast<sockaddr_in*>(&req.ifr_addr)->sin_addr.s_addr;
        memset(&req.ifr_addr, 0, sizeof(req.ifr_addr));
        req.ifr_addr.sa_family = AF_INET;
        if (ioctl(fd, SIOCGIFNETMASK, &req) == 0)
            mask = reinterpret_cast<sockaddr_in*>(&req.ifr_netmask)->sin_addr.s_addr;
        // Both sides are in network byte order, which the AND does not care about; a /24 mask
        // compares the first three bytes of each.
        if ((addr & mask) == (d.s_addr & mask)) {
            close(fd);
            return 1;
        }
    }
    close(fd);
    return 0;
}

int broadcast_on_interface(const char* ifname, const char* dest, const char* text) {
    if (!ifname || !text || !dest) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket create fail");
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        close(fd);
        perror("SO_BROADCAST failed");
        return -1;
    }
    char dev[32] = {};
    snprintf(dev, 17, "%s", ifname);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, sizeof(dev)) < 0) {
        close(fd);
        perror("SO_BINDTODEVICE failed");
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    // The result is 0 once the socket is set up, whatever inet_aton and sendto give.
    inet_aton(dest, &to.sin_addr);
    sendto(fd, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(fd);
    return 0;
}
