// Which interface (eth0 or wlan0) the unit speaks through, and subnet tests.
#pragma once

#include <netinet/in.h>

// Writes the local address to use into out->sin_addr: 1 for wlan0, 0 for eth0.
// dest (dotted decimal, may be NULL) picks the interface whose subnet holds it.
int select_net_interface(const char* dest, sockaddr_in* out);
// 1 when an interface named ifname has an address whose subnet holds dest, else 0.
int same_subnet(const char* ifname, const char* dest);
// Sends text as one broadcast datagram to dest port 8400, leaving through ifname only.
int broadcast_on_interface(const char* ifname, const char* dest, const char* text);
