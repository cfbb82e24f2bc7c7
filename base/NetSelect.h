// Which interface (eth0 or wlan0) the unit speaks through, and subnet tests.
#pragma once

#include <netinet/in.h>

#include "base/SysConfig.h"

// Writes the local address to use into out->sin_addr: 1 for wlan0, 0 for eth0.
// dest (dotted decimal, may be NULL) picks the interface whose subnet holds it; else config's
// talk_net does.
int select_net_interface(const char* dest, sockaddr_in* out, const SysConfig& config);
// The same on the unit's configuration. Inline, so that the reference to the program's
// g_sys_config lands in the caller and these records link without it.
inline int select_net_interface(const char* dest, sockaddr_in* out) {
    return select_net_interface(dest, out, g_sys_config);
}
// 1 when an interface named ifname has an address whose subnet holds dest, else 0.
int same_subnet(const char* ifname, const char* dest);
// Sends text as one broadcast datagram to dest port 8400, leaving through ifname only.
int broadcast_on_interface(const char* ifname, const char* dest, const char* text);
