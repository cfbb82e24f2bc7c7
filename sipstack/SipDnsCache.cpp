#include "sipstack/SipDnsCache.h"

#include <arpa/inet.h>

namespace orvik::sip {

namespace {
constexpr SipClock kFoundFor = 300000;  // ms
constexpr SipClock kFailedFor = 30000;
// No server answered: the requests that waited fail, and the next one asks again.
constexpr SipClock kUnansweredFor = 2000;
}  // namespace

SipClock SipDnsCache::lifetime(const SipAnswer& answer) {
    if (answer.found) return kFoundFor;
    return answer.temporary ? kUnansweredFor : kFailedFor;
}

int SipDnsCache::add(const char* host, const char* ip) {
    if (!host || !*host || !ip) return -1;
    Entry e;
    if (inet_pton(AF_INET, ip, &e.addr) != 1) return -1;
    e.found = true;
    hosts_[host] = e;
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
    bool pinned = pinned_.erase(a.name) != 0;
    auto it = hosts_.find(a.name);
    bool set_by_application = it != hosts_.end() && it->second.until == 0;
    Entry e;
    e.found = a.found;
    e.addr = a.addr;
    if (pinned && a.found) {
        hosts_[a.name] = e;  // kept
        return;
    }
    if (set_by_application) return;  // the application's word stands
    e.until = now + lifetime(a);
    hosts_[a.name] = e;
}

SipLookup SipDnsCache::find(const char* host, int port, sockaddr_in& out, SipClock now) const {
    if (!host || !*host) return SipLookup::failed;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &out.sin_addr) == 1) return SipLookup::found;
    if (pinned_.count(host)) return SipLookup::unknown;
    auto it = hosts_.find(host);
    if (it == hosts_.end() || (it->second.until && now >= it->second.until)) return SipLookup::unknown;
    if (!it->second.found) return SipLookup::failed;
    out.sin_addr = it->second.addr;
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
