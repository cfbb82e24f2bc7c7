/*
 * Queries one network interface at a time through ioctls on a short-lived socket, reads eth0's
 * cable state from sysfs, and picks the local IPv4 address from eth0 or wlan0 by that state. Each
 * query opens its own socket and closes it before returning, so the functions share no state.
 * mkdir_for_file walks a path's components and creates each missing directory in turn.
 */
#include "base/net_util.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

static const char kCarrierFile[] = "/sys/class/net/eth0/carrier";

static void set_ifname(ifreq* ifr, const char* ifname) {
    // strncpy leaves no terminator when the name fills the field, so the last byte is set by hand;
    // a name longer than IFNAMSIZ - 1 characters is cut.
    strncpy(ifr->ifr_name, ifname, IFNAMSIZ - 1);
    ifr->ifr_name[IFNAMSIZ - 1] = '\0';
}

int net_if_addr(const char* ifname, sockaddr_in* out) {
    if (!ifname) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        fprintf(stderr, "Could not open socket\n");
        return -1;
    }
    ifreq ifr{};
    set_ifname(&ifr, ifname);
    ifr.ifr_addr.sa_family = AF_INET;
    int rc = ioctl(fd, SIOCGIFADDR, &ifr);
    close(fd);
    if (rc != 0) return -1;
    if (out) out->sin_addr = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr;
    return 0;
}

int net_if_hwaddr_mask(const char* ifname, uint8_t* mac, uint8_t* mask) {
    if (!ifname) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    ifreq ifr{};
    if (mac) {
        set_ifname(&ifr, ifname);
        if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) {
            close(fd);
            return -1;
        }
        memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    }
    if (mask) {
        // The request left by the hardware-address query is zeroed so none of its bytes reach the
        // netmask query.
        ifr = ifreq{};
        set_ifname(&ifr, ifname);
        if (ioctl(fd, SIOCGIFNETMASK, &ifr) != 0) {
            close(fd);
            return -1;
        }
        memcpy(mask, &reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask)->sin_addr, 4);
    }
    close(fd);
    return 0;
}

int net_eth0_carrier() {
    FILE* fp = fopen(kCarrierFile, "r");
    // A missing file and a file with no number both read as 0, which net_local_addr takes as no
    // cable.
    if (!fp) return 0;
    int carrier = 0;
    if (fscanf(fp, "%d", &carrier) != 1) carrier = 0;
    fclose(fp);
    return carrier;
}

int net_local_addr(sockaddr_in* out) {
    if (net_eth0_carrier() == 0) return net_if_addr("wlan0", out);
    if (net_if_addr("eth0", out) == 0) return 0;
    return net_if_addr("wlan0", out);
}

static void make_dir(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) (void)mkdir(dir.c_str(), 0755);
}

void mkdir_for_file(const char* path) {
    char buf[1024];
    if (!path) return;
    size_t len = strlen(path);
    // A cut path would create directories nobody asked for.
    if (len >= sizeof(buf)) return;
    memcpy(buf, path, len + 1);
    char* save = nullptr;
    char* comp = strtok_r(buf, "/", &save);
    if (!comp) return;
    // Components are joined onto "/", so the path is treated as absolute.
    std::string dir = std::string("/") + comp;
    make_dir(dir);
    // For "/data/log/app.txt" this makes /data, then /data/log, and stops at app.txt; any
    // component holding a dot ends the walk the same way.
    while ((comp = strtok_r(nullptr, "/", &save)) != nullptr) {
        if (strchr(comp, '.')) break;  // the file name
        dir += "/";
        dir += comp;
        make_dir(dir);
    }
}
