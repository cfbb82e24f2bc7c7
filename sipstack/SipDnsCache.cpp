#include "sipstack/SipDnsCache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace orvik::sip {

int SipDnsCache::resolve(const char* host, int port, sockaddr_in& out) const {
    if (!host || !*host) return -1;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &out.sin_addr) == 1) return 0;
    auto it = hosts_.find(host);
    if (it != hosts_.end() && inet_pton(AF_INET, it->second.c_str(), &out.sin_addr) == 1) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -1;
    out.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

int SipDnsCache::add(const char* host, const char* ip) {
    if (!host || !*host) return -1;
    if (ip && *ip) {
        in_addr a;
        if (inet_pton(AF_INET, ip, &a) != 1) return -1;
        hosts_[host] = ip;
        return 0;
    }
    if (hosts_.count(host)) return 0;
    sockaddr_in sa;
    if (resolve(host, 0, sa) < 0) return -1;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    hosts_[host] = text;
    return 0;
}

}  // namespace orvik::sip
