/*
 * Keeps host addresses and SRV answers in maps keyed by name. Resolver answers carry an until time
 * in ms; entries the application set have until 0 and never expire. learn stores answers according
 * to their kind and any pin set by pin. find, find_all and find_service only read, and report
 * unknown when an entry is missing or past its time.
 */
#include "sipstack/SipDnsCache.h"

#include <arpa/inet.h>

#include <algorithm>

namespace orvik::sip {

namespace {
// ms; within these bounds, what the name servers said
constexpr SipClock kFoundAtLeast = 5000;
constexpr SipClock kFoundFor = 300000;
constexpr SipClock kFailedFor = 30000;
// No server answered: the requests that waited fail, and the next one asks again.
constexpr SipClock kUnansweredFor = 2000;
}  // namespace

SipClock SipDnsCache::lifetime(const SipAnswer& answer) {
    // The TTL in seconds becomes ms within the bounds: ttl 60 gives 60000, ttl 2 gives 5000, ttl
    // 900 gives 300000, and a negative ttl gives 300000.
    if (answer.found) return answer.ttl < 0 ? kFoundFor : std::clamp<SipClock>(answer.ttl * SipClock{1000}, kFoundAtLeast, kFoundFor);
    return answer.temporary ? kUnansweredFor : kFailedFor;
}

int SipDnsCache::add(const char* host, const char* ip) {
    if (!host || !*host || !ip) return -1;
    Entry e;
    in_addr a{};
    if (inet_pton(AF_INET, ip, &a) != 1) return -1;
    e.addrs.push_back(a);
    e.found = true;
    hosts_[host] = e;
    // An explicit address replaces a pending pin, so a later answer for this name is treated
    // normally.
    pinned_.erase(host);
    return 0;
}

void SipDnsCache::pin(const std::string& host) {
    if (!host.empty()) pinned_.insert(host);
}

void SipDnsCache::learn(const SipAnswer& a, SipClock now) {
    if (a.service) {
        ServiceEntry e;
        e.found = a.found;
        e.record = a.record;
        if (!a.found) {
            e.record.error = a.error;
            e.record.unanswered = a.temporary;
        }
        e.until = now + lifetime(a);
        services_[a.name] = e;
        return;
    }
    // The pin is used up by this answer, whether the answer succeeded or failed.
    bool pinned = pinned_.erase(a.name) != 0;
    auto it = hosts_.find(a.name);
    bool set_by_application = it != hosts_.end() && it->second.until == 0;
    Entry e;
    e.found = a.found;
    e.addrs = a.addrs;
    if (e.addrs.empty() && a.found) e.addrs.push_back(a.addr);
    // A found answer for a pinned name is stored with until 0, like an address the application
    // set.
    if (pinned && a.found) {
        hosts_[a.name] = e;  // kept
        return;
    }
    if (set_by_application) return;  // the application's word stands
    e.until = now + lifetime(a);
    hosts_[a.name] = e;
}

SipLookup SipDnsCache::find(const char* host, int port, sockaddr_in& out, SipClock now) const {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    std::vector<in_addr> all;
    SipLookup found = find_all(host, all, now);
    if (found == SipLookup::found) out.sin_addr = all.front();
    return found;
}

SipLookup SipDnsCache::find_all(const char* host, std::vector<in_addr>& out, SipClock now) const {
    out.clear();
    if (!host || !*host) return SipLookup::failed;
    in_addr literal{};
    // A dotted IPv4 literal is its own answer and never touches the maps.
    if (inet_pton(AF_INET, host, &literal) == 1) {
        out.push_back(literal);
        return SipLookup::found;
    }
    if (pinned_.count(host)) return SipLookup::unknown;
    auto it = hosts_.find(host);
    // An entry with until 0 never expires.
    if (it == hosts_.end() || (it->second.until && now >= it->second.until)) return SipLookup::unknown;
    if (!it->second.found || it->second.addrs.empty()) return SipLookup::failed;
    out = it->second.addrs;
    return SipLookup::found;
}

SipLookup SipDnsCache::find_service(const std::string& name, SipService& out, SipClock now) const {
    if (name.empty()) return SipLookup::failed;
    auto it = services_.find(name);
    if (it == services_.end() || now >= it->second.until) return SipLookup::unknown;
    out = it->second.record;
    return it->second.found ? SipLookup::found : SipLookup::failed;
}

}  // namespace orvik::sip
