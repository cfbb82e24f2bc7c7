// Which datagrams of one media section of a call come from its far end: decided per datagram
// from its source, its arrival time and, for RTP, its header, before the RTP session sees it.
// Everything else is dropped, so that nobody but the far end is heard, seen, obeyed or answered.
//
// The hosts that the far end's description names are the far end, on any port. Another host
// (a far end behind NAT) is taken only once the call is answered, for RTP that proves itself
// while nothing valid comes from the far end's hosts: a run of in-order packets from one SSRC,
// of a payload type this section negotiated. When the quiet second ends, the candidate that
// completed its proof first takes the place. A host heard well before the far end could know
// where to send is never taken (it was sending before anyone asked it to); one first heard
// just before that moment is not held against it (its answer may take the longer way, through
// a proxy). A section may instead follow the host another section accepted (video follows
// audio). RTCP is taken from the far end's hosts and the accepted RTP host only.
//
// The far end's RTP is one stream (SSRC) at a time: another SSRC is taken only once the
// current one has been quiet for a while (a far end that restarts its stream), so that
// nobody who writes the far end's address as its source can cut in while it talks. While the
// far end's hosts carry a second stream nobody can tell whose digits are whose: telephone
// events of either stream are dropped until one of them has been quiet for that while.
#pragma once

#include <sys/socket.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

class RtpSourceFilter {
public:
    // An address in IPv6 form (IPv4 mapped) and a port in host order; all zero: none.
    struct Source {
        std::array<uint8_t, 16> ip{};
        uint16_t port = 0;

        static Source from_sockaddr(const sockaddr* sa, socklen_t len);
        static Source ipv4(uint32_t addr_network_order, uint16_t port);
        // The address in the socket family given (AF_INET or AF_INET6); 0 when it has no form there.
        socklen_t to_sockaddr(int family, sockaddr_storage* out) const;
        bool empty() const;
        bool same_host(const Source& o) const { return ip == o.ip; }
        bool operator==(const Source& o) const { return ip == o.ip && port == o.port; }
        bool operator!=(const Source& o) const { return !(*this == o); }
    };

    // Nothing valid from the far end's hosts (or from the accepted source) for this long
    // before another host may be taken.
    static constexpr int kQuietMs = 1000;
    // In-order packets of one SSRC that prove a source.
    static constexpr int kProofPackets = 8;
    // Sequence step still counted as in order (a few packets lost on the way).
    static constexpr int kMaxSeqStep = 3;
    // A run broken by a pause this long starts again.
    static constexpr int kRunGapMs = 500;
    // The description's address and an early-media list of up to 32.
    static constexpr int kMaxHosts = 34;
    static constexpr int kMaxCandidates = 4;
    // The current stream quiet this long: another SSRC may replace it.
    static constexpr int kStreamQuietMs = 500;
    // Hosts heard before the far end could know where to send; past this many, no other host
    // than the far end's own is taken in this call.
    static constexpr int kMaxEarlyHosts = 16;
    // Heard this long or more before the far end could know where to send: an early host.
    static constexpr int kEarlyMarginMs = 500;

    // Starts over: no far end, no accepted source, no stream (what belongs to the whole call
    // stays: payloads, counts, the answer, the hosts heard early, the streams seen); `may_latch`
    // says whether this section may take another host on its own proof.
    void reset(int64_t now_ms, bool may_latch);
    // The far end could know where to send from `now_ms` on: hosts first heard at least
    // kEarlyMarginMs before stay early ones, those heard since count as heard after.
    void far_end_may_send(int64_t now_ms);
    // A datagram that arrived at `at_ms` (every accept_ call counts it).
    void heard(const Source& from, int64_t at_ms);
    // The call is answered: other hosts may be taken, after a quiet second from now. In a call
    // the unit received, a stream that began before the answer carries no telephone events
    // until it has been alone for the stream's quiet time.
    void answered(int64_t now_ms, bool received);
    // A renewed description of the same call (its sessions made anew): what belongs to the call
    // stays, and when it names the same hosts and ports as `before`, what `before` took too.
    void continue_from(const RtpSourceFilter& before);
    // A host and RTP port the far end's description names (more than one: early media).
    void add_far_end(const Source& rtp);
    void allow_payload(int type);
    // A payload type of telephone events (RFC 4733) in this section.
    void event_payload(int type);
    // A host another section of the call accepted; empty: none.
    void follow(const Source& host);

    // Whether an RTP datagram from `from` that arrived at `now_ms` is the far end's. A valid
    // packet from the far end's hosts, the followed host or the accepted source makes its
    // source the accepted one.
    bool accept_rtp(const Source& from, const uint8_t* data, size_t len, int64_t now_ms);
    bool accept_rtcp(const Source& from, int64_t now_ms);
    // Whether telephone events arriving at `at_ms` may be acted on: the far end's hosts carry
    // one stream, and none begun before a received call's answer is still in doubt.
    bool events_trusted(int64_t at_ms) const;

    // Where the far end's RTP and RTCP come from; empty until a valid packet came.
    const Source& rtp_peer() const { return m_rtp_peer; }
    const Source& rtcp_peer() const { return m_rtcp_peer; }
    // The accepted RTP host when it is none of the far end's own (what other sections follow).
    Source latched_host() const;
    int dropped_rtp() const { return m_call.dropped_rtp; }
    int dropped_rtcp() const { return m_call.dropped_rtcp; }
    // Telephone-event packets of the far end's hosts dropped while two streams were there.
    int doubted_events() const { return m_call.doubted_events; }
    // How often another stream replaced the far end's: its receiver starts over each time.
    int stream_changes() const { return m_call.stream_changes; }
    bool far_end_host(const Source& s) const;

private:
    struct Candidate {
        Source from;
        uint32_t ssrc = 0;
        uint16_t seq = 0;
        int run = 0;
        int64_t last_ms = 0;
        // When its run reached kProofPackets.
        int64_t proved_ms = 0;
    };
    // A stream seen at the far end's hosts: its SSRC and its last packet.
    struct Seen {
        bool any = false;
        uint32_t ssrc = 0;
        int64_t ms = 0;
    };
    struct Early {
        Source host;
        int64_t ms = 0;  // first heard
    };

    // Counts a stranger's packet towards its proof; true once the source may be taken.
    bool proves(const Source& from, uint32_t ssrc, uint16_t seq, int64_t now_ms);
    // Whether an accepted packet goes on: a telephone event only while it can be told whose.
    bool passes(int payload_type, int64_t now_ms);
    // Whether another candidate that proved itself before `slot` still sends.
    bool proved_earlier(const Candidate& slot, int64_t now_ms) const;
    bool heard_early(const Source& from) const;
    bool followed(const Source& from) const;
    // Whether a packet of `ssrc` belongs to the far end's stream (or may start a new one).
    bool in_stream(uint32_t ssrc, bool valid, int64_t now_ms);
    void take_stream(uint32_t ssrc, int64_t now_ms);
    // Notes a valid packet of `ssrc` at the far end's hosts: the last two streams seen there.
    void saw_stream(uint32_t ssrc, int64_t now_ms);
    bool same_far_end(const RtpSourceFilter& o) const;

    // What outlives reset: it belongs to the call, not to one description.
    struct Call {
        std::bitset<128> payloads;
        int dropped_rtp = 0;
        int dropped_rtcp = 0;
        int doubted_events = 0;
        std::bitset<128> events;
        bool answered = false;
        bool far_end_knows = false;
        int64_t knows_ms = 0;
        Early early[kMaxEarlyHosts];
        int early_count = 0;
        // A host found no room in the list; the first such was heard at early_full_ms.
        bool early_full = false;
        int64_t early_full_ms = 0;
        bool had_stream = false;
        uint32_t last_ssrc = 0;
        int stream_changes = 0;
        // The last stream seen at the far end's hosts and the one before it: two streams
        // while that one is not yet quiet (a new description does not end them).
        Seen latest;
        Seen other;
        // Telephone events of a stream begun before a received call's answer wait until then.
        int64_t doubt_until_ms = 0;
    };

    Source m_hosts[kMaxHosts];
    int m_host_count = 0;
    Source m_follow;
    Source m_rtp_peer;
    Source m_rtcp_peer;
    bool m_may_latch = false;
    // Last valid packet from the far end's hosts or the accepted source.
    int64_t m_last_valid_ms = 0;
    Candidate m_candidates[kMaxCandidates];
    // The far end's stream: its SSRC and its last packet.
    bool m_stream = false;
    uint32_t m_ssrc = 0;
    int64_t m_stream_ms = 0;
    Call m_call;
};
