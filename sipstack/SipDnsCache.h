// Host names and SRV records known to a SIP context: addresses set by the application (kept)
// or answered by its resolver (kept for a while). Looking a name up here never asks the
// resolver.
#pragma once

#include "sipstack/SipResolver.h"
#include "sipstack/SipTransaction.h"

#include <netinet/in.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvik::sip {

enum class SipLookup { found, unknown, failed };

class SipDnsCache {
public:
    // Remembers `ip` (dotted IPv4) for `host`. 0, or -1 for a missing name or address.
    int add(const char* host, const char* ip);
    // The next answer for `host` is kept like an address the application set; until it comes,
    // the name counts as unknown (what needs it waits), and a failed one keeps what was set.
    void pin(const std::string& host);
    // An answer of the resolver: found for as long as the name servers said (5 s to 5 minutes),
    // a failure for 30 s, no answer at all only for the requests that waited for it.
    void learn(const SipAnswer& answer, SipClock now);
    // Literal address or known name (its first address); `unknown` when the resolver must be
    // asked.
    SipLookup find(const char* host, int port, sockaddr_in& out, SipClock now) const;
    // The same, with every address of the name.
    SipLookup find_all(const char* host, std::vector<in_addr>& out, SipClock now) const;
    // A known SRV answer for the query name; `unknown` when the resolver must be asked.
    SipLookup find_service(const std::string& name, SipService& out, SipClock now) const;

private:
    struct Entry {
        bool found = false;
        std::vector<in_addr> addrs;
        SipClock until = 0;  // 0: set by the application, kept
    };
    struct ServiceEntry {
        bool found = false;
        SipService record;
        SipClock until = 0;
    };
    static SipClock lifetime(const SipAnswer& answer);

    std::map<std::string, Entry> hosts_;
    std::map<std::string, ServiceEntry> services_;
    std::set<std::string> pinned_;
};

}  // namespace orvik::sip
