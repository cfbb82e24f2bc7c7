#include "sipstack/SipDnsCache.h"

#include <arpa/inet.h>

namespace orvik::sip {

namespace {
constexpr SipClock kFoundFor = 300000;  // ms
constexpr SipClock kFailedFor = 30000;
}  // namespace

int SipDnsCache::add(const char* host, const char* ip) {
    if (!host || !*host || !ip) return -1;
    Entry e;
    if (inet_pton(AF_INET, ip, &e.addr) != 1) return -1;
    e.found = true;
    hosts_[host] = e;
    return 0;
}

void SipDnsCache::learn(const std::string& host, bool found, in_addr addr, SipClock now) {
    auto it = hosts_.find(host);
    if (it != hosts_.end() && it->second.until == 0) return;  // the application's word stands
    Entry e;
    e.found = found;
    e.addr = addr;
    e.until = now + (found ? kFoundFor : kFailedFor);
    hosts_[host] = e;
}

SipLookup SipDnsCache::find(const char* host, int port, sockaddr_in& out, SipClock now) const {
    if (!host || !*host) return SipLookup::failed;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &out.sin_addr) == 1) return SipLookup::found;
    auto it = hosts_.find(host);
    if (it == hosts_.end() || (it->second.until && now >= it->second.until)) return SipLookup::unknown;
    if (!it->second.found) return SipLookup::failed;
    out.sin_addr = it->second.addr;
    return SipLookup::found;
}

}  // namespace orvik::sip
