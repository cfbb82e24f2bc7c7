// Host names the application resolved (or set) for a SIP context, so that later requests do
// not ask the resolver again.
#pragma once

#include <netinet/in.h>

#include <map>
#include <string>

namespace orvik::sip {

class SipDnsCache {
public:
    // Remembers `ip` (dotted IPv4) for `host`; with an empty `ip` resolves the host now unless
    // it is known. 0 or -1.
    int add(const char* host, const char* ip);
    // Literal address, cached name or resolver, in that order. 0 or -1.
    int resolve(const char* host, int port, sockaddr_in& out) const;

private:
    std::map<std::string, std::string> hosts_;
};

}  // namespace orvik::sip
