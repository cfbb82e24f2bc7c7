// A call's source filter driven by a script of datagrams and call events, checking who it takes:
// before the answer nobody but the described hosts and the followed one, and never a host heard
// half a second or more before the far end could know where to send, however the script
// interleaves them; and no telephone event passes while a second stream came from the described
// hosts within the stream's quiet time.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/RtpSourceFilter.h"

namespace {

using Source = RtpSourceFilter::Source;

// Few hosts and ports, so that the script's sources meet each other.
Source source(uint8_t b) { return Source::ipv4(htonl(0x0a000001u + (b & 3u)), uint16_t(7000 + ((b >> 2) & 3))); }

class Script {
public:
    Script(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool more() const { return p_ < end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

struct Heard {
    Source host;
    int64_t first_ms;
};

// A valid packet of the described hosts: its SSRC and arrival.
struct Seen {
    uint32_t ssrc;
    int64_t ms;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    Script in(data, size);
    RtpSourceFilter f;
    // Arrival times of the datagrams; the far end may come to know where to send a while after
    // the last of them came (what waits in the sockets is read after that moment).
    int64_t now = 1000;
    f.reset(now, in.byte() & 1);
    f.allow_payload(0);
    f.allow_payload(101);
    f.event_payload(101);
    bool answered = false;
    bool may_send = false;
    int64_t knows_ms = 0;
    Source followed;
    std::vector<Heard> heard;  // hosts other than the described ones, first heard when
    std::vector<Seen> seen;
    auto hear = [&](const Source& s) {
        if (f.far_end_host(s)) return;
        for (Heard& h : heard)
            if (h.host.same_host(s)) return;
        heard.push_back({s, now});
    };
    auto early = [&](const Source& s) {
        if (!may_send) return false;
        for (const Heard& h : heard)
            if (h.host.same_host(s) && h.first_ms <= knows_ms - RtpSourceFilter::kEarlyMarginMs) return true;
        return false;
    };
    // A host taken must be the far end's, the followed one, or a host that proved itself after
    // the answer without having been heard early.
    auto check_taken = [&](const Source& s) {
        if (f.far_end_host(s)) return;
        const bool follows = !followed.empty() && s.same_host(followed);
        if (early(s)) abort();
        if (!answered && !follows) abort();
    };
    uint16_t seqs[16] = {};
    while (in.more()) {
        const uint8_t op = in.byte();
        now += (op >> 4) * 8;
        switch (op % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
            // Mostly in-order packets of a few streams, so that sources can prove themselves.
            const uint8_t who = in.byte();
            const Source from = source(who);
            const uint8_t kind = in.byte();
            static const uint8_t kTypes[4] = {0, 101, 8, 72};
            uint8_t pkt[16] = {0x80};
            pkt[1] = uint8_t((kind & 0x80) | kTypes[kind & 3]);
            const uint16_t seq = seqs[who & 15] = uint16_t(seqs[who & 15] + (kind & 0x40 ? 1000 : 1));
            pkt[2] = uint8_t(seq >> 8);
            pkt[3] = uint8_t(seq);
            pkt[11] = uint8_t((kind >> 4) & 3);  // SSRC
            const size_t len = kind & 4 ? 11 : 16;
            const bool valid = len >= 12 && (kTypes[kind & 3] == 0 || kTypes[kind & 3] == 101);
            hear(from);
            if (valid && f.far_end_host(from)) seen.push_back({pkt[11], now});
            if (!f.accept_rtp(from, pkt, len, now)) break;
            check_taken(from);
            if (len >= 12 && kTypes[kind & 3] == 101)
                for (const Seen& s : seen)
                    if (s.ssrc != pkt[11] && now - s.ms < RtpSourceFilter::kStreamQuietMs) abort();
            break;
        }
        case 4: {
            const Source from = source(in.byte());
            hear(from);
            if (f.accept_rtcp(from, now) && !f.rtp_peer().empty() && !from.same_host(f.rtp_peer())) check_taken(from);
            break;
        }
        case 5:
            // A description: early media lists several hosts.
            f.add_far_end(source(in.byte()));
            break;
        case 6:
            if (!may_send) knows_ms = now + (in.byte() & 0x7f) * 10;
            may_send = true;
            f.far_end_may_send(knows_ms);
            break;
        case 7:
            answered = true;
            f.answered(now, in.byte() & 1);
            break;
        case 8:
            if (in.byte() & 1) {
                followed = source(in.byte());
                followed.port = 0;
                f.follow(followed);
            } else {
                followed = Source{};
                f.reset(now, in.byte() & 1);
            }
            break;
        case 9:
            now += 1000;  // a quiet second
            break;
        }
        if (!f.rtp_peer().empty()) check_taken(f.rtp_peer());
    }
    return 0;
}
