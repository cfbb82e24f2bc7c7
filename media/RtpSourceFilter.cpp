#include "media/RtpSourceFilter.h"

#include <netinet/in.h>

#include <cstring>

#include "media/rtp/RtpHeader.h"

namespace {

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

RtpSourceFilter::Source RtpSourceFilter::Source::from_sockaddr(const sockaddr* sa, socklen_t len) {
    Source s;
    if (!sa) return s;
    if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return ipv4(in->sin_addr.s_addr, ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        memcpy(s.ip.data(), &in6->sin6_addr, 16);
        s.port = ntohs(in6->sin6_port);
    }
    return s;
}

RtpSourceFilter::Source RtpSourceFilter::Source::ipv4(uint32_t addr, uint16_t port) {
    Source s;
    memcpy(s.ip.data(), kMappedPrefix, sizeof kMappedPrefix);
    memcpy(s.ip.data() + 12, &addr, 4);
    s.port = port;
    return s;
}

socklen_t RtpSourceFilter::Source::to_sockaddr(int family, sockaddr_storage* out) const {
    *out = sockaddr_storage{};
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, ip.data(), 16);
        in6->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    if (family == AF_INET && memcmp(ip.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        memcpy(&in->sin_addr.s_addr, ip.data() + 12, 4);
        in->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    return 0;
}

bool RtpSourceFilter::Source::empty() const { return *this == Source{}; }

void RtpSourceFilter::reset(int64_t now_ms, bool may_latch) {
    const Call call = m_call;
    *this = RtpSourceFilter{};
    m_call = call;
    m_may_latch = may_latch;
    m_last_valid_ms = now_ms;
}

void RtpSourceFilter::far_end_may_send(int64_t now_ms) {
    if (m_call.far_end_knows) return;
    m_call.far_end_knows = true;
    m_call.knows_ms = now_ms;
    // A far end starts its media as it answers, and its answer may take the longer way: a host
    // first heard just before this moment counts as heard after it.
    const int64_t cut = now_ms - kEarlyMarginMs;
    int kept = 0;
    for (int i = 0; i < m_call.early_count; ++i)
        if (m_call.early[i].ms <= cut) m_call.early[kept++] = m_call.early[i];
    m_call.early_count = kept;
    // Every host that found no room came after the first of them.
    if (m_call.early_full && m_call.early_full_ms > cut) m_call.early_full = false;
}

void RtpSourceFilter::heard(const Source& from, int64_t at_ms) {
    if (from.empty() || far_end_host(from)) return;
    // Once the far end could know, only what arrived well before that (read late) is early.
    if (m_call.far_end_knows && at_ms > m_call.knows_ms - kEarlyMarginMs) return;
    for (int i = 0; i < m_call.early_count; ++i) {
        Early& e = m_call.early[i];
        if (!e.host.same_host(from)) continue;
        if (at_ms < e.ms) e.ms = at_ms;
        return;
    }
    if (m_call.early_count < kMaxEarlyHosts) {
        Early& e = m_call.early[m_call.early_count++];
        e.host = from;
        e.host.port = 0;
        e.ms = at_ms;
    } else if (!m_call.early_full || at_ms < m_call.early_full_ms) {
        m_call.early_full = true;
        m_call.early_full_ms = at_ms;
    }
}

void RtpSourceFilter::answered(int64_t now_ms, bool received) {
    // A stream that ran through the ringing of a received call may be anyone's at the caller's
    // address: its digits wait until it has been alone for a while after the answer.
    if (!m_call.answered && received && m_stream) m_call.doubt_until_ms = now_ms + kStreamQuietMs;
    m_call.answered = true;
    // A far end that sends nothing before the answer is not quiet until a second after it.
    m_last_valid_ms = now_ms;
}

bool RtpSourceFilter::same_far_end(const RtpSourceFilter& o) const {
    if (m_host_count == 0 || m_host_count != o.m_host_count) return false;
    for (int i = 0; i < m_host_count; ++i)
        if (m_hosts[i] != o.m_hosts[i]) return false;
    return true;
}

void RtpSourceFilter::continue_from(const RtpSourceFilter& before) {
    if (same_far_end(before)) {
        // A refresh: the far end is where it was, and so is what it proved.
        const bool may_latch = m_may_latch;
        const Call call = m_call;
        *this = before;
        m_may_latch = may_latch;
        m_call.payloads |= call.payloads;
        m_call.events |= call.events;
        return;
    }
    const Call call = m_call;
    m_call = before.m_call;
    m_call.payloads |= call.payloads;
    m_call.events |= call.events;
}

void RtpSourceFilter::event_payload(int type) {
    if (type >= 0 && type < int(m_call.events.size())) m_call.events.set(size_t(type));
}

bool RtpSourceFilter::events_trusted(int64_t at_ms) const {
    if (at_ms < m_call.doubt_until_ms) return false;
    return !m_call.other.any || at_ms - m_call.other.ms >= kStreamQuietMs;
}

void RtpSourceFilter::saw_stream(uint32_t ssrc, int64_t now_ms) {
    if (m_call.latest.any && m_call.latest.ssrc == ssrc) {
        if (now_ms > m_call.latest.ms) m_call.latest.ms = now_ms;
        return;
    }
    if (m_call.latest.any) m_call.other = m_call.latest;
    m_call.latest.any = true;
    m_call.latest.ssrc = ssrc;
    m_call.latest.ms = now_ms;
}

void RtpSourceFilter::add_far_end(const Source& rtp) {
    if (rtp.empty() || far_end_host(rtp) || m_host_count >= kMaxHosts) return;
    m_hosts[m_host_count++] = rtp;
}

void RtpSourceFilter::allow_payload(int type) {
    if (type >= 0 && type < int(m_call.payloads.size())) m_call.payloads.set(size_t(type));
}

void RtpSourceFilter::follow(const Source& host) {
    if (host.same_host(m_follow)) return;
    m_follow = host;
    m_follow.port = 0;
    // Another section moved to another host: what this one accepted there is stale.
    if (!m_rtp_peer.empty() && !far_end_host(m_rtp_peer)) m_rtp_peer = m_rtcp_peer = Source{};
}

RtpSourceFilter::Source RtpSourceFilter::latched_host() const {
    if (m_rtp_peer.empty() || far_end_host(m_rtp_peer)) return Source{};
    Source host = m_rtp_peer;
    host.port = 0;
    return host;
}

bool RtpSourceFilter::far_end_host(const Source& s) const {
    for (int i = 0; i < m_host_count; ++i)
        if (m_hosts[i].same_host(s)) return true;
    return false;
}

bool RtpSourceFilter::heard_early(const Source& from) const {
    if (m_call.early_full) return true;
    for (int i = 0; i < m_call.early_count; ++i)
        if (m_call.early[i].host.same_host(from)) return true;
    return false;
}

bool RtpSourceFilter::followed(const Source& from) const {
    return !m_follow.empty() && from.same_host(m_follow) && !heard_early(m_follow);
}

bool RtpSourceFilter::in_stream(uint32_t ssrc, bool valid, int64_t now_ms) {
    if (m_stream && ssrc == m_ssrc) {
        m_stream_ms = now_ms;
        return true;
    }
    // Only a packet of a negotiated payload starts a stream, and only once the current one
    // has gone quiet: a far end that restarts, not a second sender at its address.
    if (!valid || (m_stream && now_ms - m_stream_ms < kStreamQuietMs)) return false;
    take_stream(ssrc, now_ms);
    return true;
}

void RtpSourceFilter::take_stream(uint32_t ssrc, int64_t now_ms) {
    if (m_call.had_stream && ssrc != m_call.last_ssrc) ++m_call.stream_changes;
    m_call.had_stream = true;
    m_call.last_ssrc = ssrc;
    m_stream = true;
    m_ssrc = ssrc;
    m_stream_ms = now_ms;
}

bool RtpSourceFilter::accept_rtp(const Source& from, const uint8_t* data, size_t len, int64_t now_ms) {
    RtpHeader h;
    const bool rtp = data && RtpHeader::read(data, long(len), RtpHeader::kWire, &h);
    // RTCP that strayed onto the RTP port reads as payload types 72 to 76.
    const bool valid = rtp && m_call.payloads.test(size_t(h.payload_type));
    heard(from, now_ms);
    const bool own = far_end_host(from) || followed(from);
    if (own || (from == m_rtp_peer && !from.empty())) {
        // Anything that is no RTP at all has no stream to belong to.
        if (rtp) {
            // A session that negotiated nothing (no description) hears any payload but RTCP's.
            const bool starts = valid || (m_call.payloads.none() && (h.payload_type < 64 || h.payload_type > 95));
            if (starts) saw_stream(h.ssrc, now_ms);
            if (in_stream(h.ssrc, starts, now_ms)) {
                if (valid) {
                    if (from != m_rtp_peer && !from.same_host(m_rtp_peer)) m_rtcp_peer = Source{};
                    m_rtp_peer = from;
                    m_last_valid_ms = now_ms;
                }
                return passes(h.payload_type, now_ms);
            }
        }
        ++m_call.dropped_rtp;
        return false;
    }
    if (m_may_latch && m_call.answered && m_host_count > 0 && valid && !heard_early(from) &&
        proves(from, h.ssrc, h.seq, now_ms)) {
        m_rtp_peer = from;
        m_rtcp_peer = Source{};
        m_last_valid_ms = now_ms;
        for (Candidate& c : m_candidates) c = Candidate{};
        take_stream(h.ssrc, now_ms);
        saw_stream(h.ssrc, now_ms);
        return passes(h.payload_type, now_ms);
    }
    ++m_call.dropped_rtp;
    return false;
}

bool RtpSourceFilter::passes(int payload_type, int64_t now_ms) {
    if (!m_call.events.test(size_t(payload_type)) || events_trusted(now_ms)) return true;
    ++m_call.doubted_events;
    return false;
}

bool RtpSourceFilter::proves(const Source& from, uint32_t ssrc, uint16_t seq, int64_t now_ms) {
    Candidate* slot = nullptr;
    Candidate* spare = &m_candidates[0];
    for (Candidate& c : m_candidates) {
        if (c.run > 0 && c.from == from) slot = &c;
        // An unused slot, else the one heard from longest ago.
        if (spare->run > 0 && (c.run == 0 || c.last_ms < spare->last_ms)) spare = &c;
    }
    if (!slot) {
        slot = spare;
        *slot = Candidate{};
        slot->from = from;
    }
    const int step = uint16_t(seq - slot->seq);
    const bool in_order = slot->run > 0 && ssrc == slot->ssrc && step >= 1 && step <= kMaxSeqStep &&
                          now_ms - slot->last_ms < kRunGapMs;
    slot->run = in_order ? slot->run + 1 : 1;
    slot->ssrc = ssrc;
    slot->seq = seq;
    slot->last_ms = now_ms;
    if (slot->run == kProofPackets) slot->proved_ms = now_ms;
    if (slot->run < kProofPackets || now_ms - m_last_valid_ms < kQuietMs) return false;
    // When the quiet second ends, whoever completed its proof first takes the place, not
    // whoever sends first after it.
    return !proved_earlier(*slot, now_ms);
}

bool RtpSourceFilter::proved_earlier(const Candidate& slot, int64_t now_ms) const {
    for (const Candidate& c : m_candidates) {
        if (&c == &slot || c.run < kProofPackets || now_ms - c.last_ms >= kRunGapMs) continue;
        if (c.proved_ms < slot.proved_ms || (c.proved_ms == slot.proved_ms && &c < &slot)) return true;
    }
    return false;
}

bool RtpSourceFilter::accept_rtcp(const Source& from, int64_t now_ms) {
    heard(from, now_ms);
    const bool own = far_end_host(from) || followed(from) || (!m_rtp_peer.empty() && from.same_host(m_rtp_peer));
    if (!own) {
        ++m_call.dropped_rtcp;
        return false;
    }
    m_rtcp_peer = from;
    return true;
}
