// Interface queries over the Linux ioctls and the creation of a file's directories.
#pragma once

#include <netinet/in.h>
#include <cstdint>

// 0 when the interface has an IPv4 address (written to out->sin_addr when out is given).
int net_if_addr(const char* ifname, sockaddr_in* out);
// 6-byte hardware address and 4-byte netmask (network order); NULL outputs are skipped.
int net_if_hwaddr_mask(const char* ifname, uint8_t* mac, uint8_t* mask);
// The cable state of eth0 from sysfs; 0 when unknown.
int net_eth0_carrier();
// eth0's address when its cable is in and it has one, else wlan0's.
int net_local_addr(sockaddr_in* out);
// Creates the missing directories of an absolute file path (mode 0755).
void mkdir_for_file(const char* path);
