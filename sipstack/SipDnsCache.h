// Host names known to a SIP context: set by the application (kept) or answered by its
// resolver (kept for a while). Looking a name up here never asks the resolver.
#pragma once

#include "sipstack/SipTransaction.h"

#include <netinet/in.h>

#include <map>
#include <string>

namespace orvik::sip {

enum class SipLookup { found, unknown, failed };

class SipDnsCache {
public:
    // Remembers `ip` (dotted IPv4) for `host`. 0, or -1 for a missing name or address.
    int add(const char* host, const char* ip);
    // An answer of the resolver: a found address for a few minutes, a failure for less.
    void learn(const std::string& host, bool found, in_addr addr, SipClock now);
    // Literal address or known name; `unknown` when the resolver must be asked.
    SipLookup find(const char* host, int port, sockaddr_in& out, SipClock now) const;

private:
    struct Entry {
        bool found = false;
        in_addr addr{};
        SipClock until = 0;  // 0: set by the application, kept
    };
    std::map<std::string, Entry> hosts_;
};

}  // namespace orvik::sip
