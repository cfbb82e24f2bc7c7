#include "media/RtpSourceFilter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/media/RtpPeer.h"

namespace {

using Source = RtpSourceFilter::Source;

Source at(const char* ip, uint16_t port) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return Source::ipv4(a.s_addr, port);
}

const Source kFarEnd = at("10.0.0.3", 7000);
const Source kFarEndOtherPort = at("10.0.0.3", 7010);
const Source kNat = at("10.0.0.5", 40000);
const Source kStranger = at("10.0.0.4", 5004);
constexpr int kPcmu = 0, kEvent = 101, kH264 = 102;

// One datagram: RTP (pt >= 0) or RTCP (pt < 0), its time and whether it must pass.
struct Datagram {
    Source from;
    int pt;
    uint32_t ssrc;
    uint16_t seq;
    int64_t ms;
    bool passes;
};

struct FilterCase {
    const char* name;
    bool may_latch;
    std::vector<Datagram> datagrams;
    Source peer;  // accepted RTP source at the end
    // When the far end could first know where to send, and when the call was answered.
    int64_t knows_ms = 0;
    int64_t answer_ms = 0;
    int stream_changes = 0;
    bool received = false;  // the unit answers a call it received
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// A run of `n` in-order packets of one source and SSRC, 20 ms apart from `ms`, all passing
// or not, except the last which passes as `last`.
std::vector<Datagram> run(const Source& from, int pt, uint32_t ssrc, uint16_t seq, int64_t ms, int n, bool passes,
                          bool last) {
    std::vector<Datagram> out;
    for (int i = 0; i < n; ++i)
        out.push_back({from, pt, ssrc, uint16_t(seq + i), ms + 20 * i, i + 1 == n ? last : passes});
    return out;
}

std::vector<Datagram> join(std::vector<std::vector<Datagram>> parts) {
    std::vector<Datagram> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Several hosts sending at once: the datagrams of the parts in the order of their times.
std::vector<Datagram> interleave(std::vector<std::vector<Datagram>> parts) {
    std::vector<Datagram> out = join(std::move(parts));
    std::stable_sort(out.begin(), out.end(), [](const Datagram& a, const Datagram& b) { return a.ms < b.ms; });
    return out;
}

// The far end's audio every 20 ms from `ms`, with a telephone event instead of every tenth
// packet; each event passes as `events`.
std::vector<Datagram> talk(const Source& from, uint32_t ssrc, uint16_t seq, int64_t ms, int n, bool passes,
                           bool events) {
    std::vector<Datagram> out = run(from, kPcmu, ssrc, seq, ms, n, passes, passes);
    for (size_t i = 9; i < out.size(); i += 10) {
        out[i].pt = kEvent;
        out[i].passes = events;
    }
    return out;
}

class Filters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filters, PassOnlyTheFarEnd) {
    const FilterCase& c = GetParam();
    RtpSourceFilter f;
    f.reset(0, c.may_latch);
    f.add_far_end(kFarEnd);
    for (int pt : {kPcmu, kEvent}) f.allow_payload(pt);
    f.event_payload(kEvent);
    bool knows = false, answered = false;
    for (size_t i = 0; i < c.datagrams.size(); ++i) {
        const Datagram& d = c.datagrams[i];
        if (!knows && d.ms >= c.knows_ms) {
            f.far_end_may_send(c.knows_ms);
            knows = true;
        }
        if (!answered && d.ms >= c.answer_ms) {
            f.answered(c.answer_ms, c.received);
            answered = true;
        }
        bool passed;
        if (d.pt >= 0) {
            std::vector<uint8_t> p = media_test::make_rtp(d.pt, d.seq, 160u * d.seq, d.ssrc, std::vector<uint8_t>(20));
            passed = f.accept_rtp(d.from, p.data(), p.size(), d.ms);
        } else {
            passed = f.accept_rtcp(d.from, d.ms);
        }
        EXPECT_EQ(passed, d.passes) << "datagram " << i << " at " << d.ms << " ms";
    }
    EXPECT_TRUE(f.rtp_peer() == c.peer);
    EXPECT_EQ(f.stream_changes(), c.stream_changes);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, Filters,
    ::testing::Values(
        FilterCase{"far_end_any_port_and_its_rtcp", true,
                   {{kFarEnd, kPcmu, 1, 1, 0, true}, {kFarEndOtherPort, kPcmu, 1, 2, 20, true},
                    {kFarEnd, -1, 0, 0, 30, true}},
                   kFarEndOtherPort},
        // Before the far end has been quiet for a second nobody else is taken, however well
        // its RTP proves itself; its RTCP never passes.
        FilterCase{"stranger_while_far_end_talks", true,
                   join({run(kFarEnd, kPcmu, 1, 1, 0, 1, true, true),
                         run(kStranger, kPcmu, 9, 100, 10, 40, false, false), {{kStranger, -1, 0, 0, 800, false}},
                         run(kFarEnd, kPcmu, 1, 2, 900, 1, true, true),
                         run(kStranger, kPcmu, 9, 200, 1200, 30, false, false)}),
                   kFarEnd},
        // A far end behind NAT: after a quiet second, eight in-order packets of one SSRC take
        // its source, and its RTCP from any port of that host follows.
        FilterCase{"nat_far_end_proves_itself", true,
                   join({{{kNat, -1, 0, 0, 0, false}}, run(kNat, kPcmu, 7, 10, 1000, 8, false, true),
                         {{kNat, kPcmu, 7, 18, 1160, true}, {at("10.0.0.5", 40001), -1, 0, 0, 1170, true},
                          {kStranger, -1, 0, 0, 1180, false}}}),
                   kNat},
        FilterCase{"one_datagram_proves_nothing", true, {{kNat, kPcmu, 7, 10, 5000, false}}, Source{}},
        FilterCase{"rtcp_alone_proves_nothing", true,
                   {{kNat, -1, 0, 0, 2000, false}, {kNat, -1, 0, 0, 2100, false}}, Source{}},
        FilterCase{"payload_not_negotiated", true, run(kNat, kH264, 7, 10, 1000, 12, false, false), Source{}},
        FilterCase{"two_ssrcs_interleaved", true,
                   [] {
                       std::vector<Datagram> d;
                       for (int i = 0; i < 16; ++i)
                           d.push_back({kNat, kPcmu, uint32_t(i % 2 ? 7 : 8), uint16_t(10 + i), 1000 + 20 * i, false});
                       return d;
                   }(),
                   Source{}},
        FilterCase{"sequence_out_of_order", true,
                   [] {
                       std::vector<Datagram> d;
                       for (int i = 0; i < 16; ++i)
                           d.push_back({kNat, kPcmu, 7, uint16_t(i % 2 ? 10 + i : 500 - i), 1000 + 20 * i, false});
                       return d;
                   }(),
                   Source{}},
        // The far end's own host takes back a source taken while it was quiet once that
        // source's stream has gone quiet in turn (one stream at a time).
        FilterCase{"far_end_takes_back_a_quiet_latched_host", true,
                   join({run(kNat, kPcmu, 7, 10, 1000, 8, false, true), run(kFarEnd, kPcmu, 1, 1, 1200, 1, false, false),
                         run(kFarEnd, kPcmu, 1, 2, 1700, 3, true, true), run(kNat, kPcmu, 7, 18, 1760, 1, false, false)}),
                   kFarEnd, 0, 0, 1},
        // Nobody but the far end's hosts is taken before the answer, and the quiet second
        // counts from the answer, however long the far end said nothing while it rang.
        FilterCase{"nobody_else_before_the_answer", true,
                   join({run(kNat, kPcmu, 7, 10, 100, 145, false, false), run(kNat, kPcmu, 7, 155, 3000, 50, false, false),
                         run(kNat, kPcmu, 7, 205, 4000, 2, true, true)}),
                   kNat, 0, 3000},
        // A host heard before the far end could know where to send is never taken, from any
        // port; a far end behind NAT that starts after that is.
        FilterCase{"heard_before_the_far_end_knew", true,
                   join({run(kStranger, kPcmu, 9, 1, 0, 20, false, false),
                         run(at("10.0.0.4", 6000), kPcmu, 9, 21, 1500, 60, false, false),
                         run(kNat, kPcmu, 7, 10, 1600, 7, false, false), run(kNat, kPcmu, 7, 17, 1740, 3, true, true),
                         run(kStranger, kPcmu, 3, 1, 3000, 60, false, false)}),
                   kNat, 600, 600},
        // Only a host heard half a second or more before the far end could know is an early
        // one: a far end behind NAT that starts as it answers, a little before its answer is
        // handled, proves itself once the call is answered.
        FilterCase{"heard_just_before_the_far_end_knew", true,
                   interleave({run(kStranger, kPcmu, 9, 1, 0, 100, false, false),
                               run(kNat, kPcmu, 7, 10, 980, 51, false, false),
                               run(kNat, kPcmu, 7, 61, 2000, 3, true, true)}),
                   kNat, 1000, 1000},
        // When the quiet second ends the candidate that proved itself first takes the place,
        // though another's packet comes first after it.
        FilterCase{"first_to_prove_takes_the_place", true,
                   interleave({run(kNat, kPcmu, 7, 10, 10, 50, false, false),
                               run(kStranger, kPcmu, 9, 1, 505, 26, false, false),
                               run(kNat, kPcmu, 7, 60, 1010, 3, true, true),
                               run(kStranger, kPcmu, 9, 27, 1025, 40, false, false)}),
                   kNat},
        // While a second stream comes from the far end's hosts, nobody's telephone events pass;
        // the far end's audio does. Half a second after the second stream ends they pass again.
        FilterCase{"two_streams_hold_back_telephone_events", true,
                   interleave({talk(kFarEnd, 1, 1, 0, 10, true, true), talk(kFarEnd, 1, 11, 200, 40, true, false),
                               talk(kFarEndOtherPort, 9, 500, 205, 20, false, false),
                               talk(kFarEnd, 1, 51, 1000, 40, true, true)}),
                   kFarEnd},
        // A stream that ran through the ringing of a received call carries no telephone events
        // until it has been alone for half a second after the answer; in a placed call its
        // events count from the answer on.
        FilterCase{"stream_begun_before_a_received_calls_answer", true,
                   join({talk(kFarEnd, 1, 1, 0, 50, true, true), talk(kFarEnd, 1, 51, 1000, 20, true, false),
                         talk(kFarEnd, 1, 71, 1500, 20, true, true)}),
                   kFarEnd, 0, 1000, 0, true},
        FilterCase{"stream_begun_before_a_placed_calls_answer", true,
                   join({talk(kFarEnd, 1, 1, 0, 50, true, true), talk(kFarEnd, 1, 51, 1000, 20, true, true)}),
                   kFarEnd, 0, 1000},
        // A second sender at the far end's address (another port, or its own) with another
        // SSRC is not heard while the far end's stream goes on.
        FilterCase{"other_ssrc_at_the_far_ends_address", true,
                   [] {
                       std::vector<Datagram> d;
                       for (int i = 0; i < 60; ++i) {
                           d.push_back({kFarEnd, kPcmu, 1, uint16_t(100 + i), 20 * i, true});
                           d.push_back({i % 2 ? kFarEnd : kFarEndOtherPort, i % 3 ? kPcmu : kEvent, 9,
                                        uint16_t(5000 + i), 20 * i + 5, false});
                       }
                       return d;
                   }(),
                   kFarEnd},
        // A far end that restarts its stream (new SSRC, lower sequence numbers) is heard again
        // once its old stream has been quiet for half a second.
        FilterCase{"far_end_restarts_its_stream", true,
                   join({run(kFarEnd, kPcmu, 1, 1000, 0, 21, true, true), run(kFarEnd, kPcmu, 2, 1, 420, 24, false, false),
                         run(kFarEnd, kPcmu, 2, 25, 900, 5, true, true), talk(kFarEnd, 2, 30, 1000, 10, true, true)}),
                   kFarEnd, 0, 0, 1},
        // The video section never takes a host on its own.
        FilterCase{"video_does_not_latch_alone", false, run(kNat, kPcmu, 7, 10, 1000, 20, false, false), Source{}}),
    [](const auto& info) { return std::string(info.param.name); });

// Video follows the host that the audio took: its RTP and RTCP from there pass, a
// stranger's do not, and a move of the audio to another host leaves the old one behind.
TEST(RtpSourceFilter, VideoFollowsTheAudiosHost) {
    RtpSourceFilter video;
    video.reset(0, false);
    video.far_end_may_send(0);
    video.add_far_end(kFarEnd);
    video.allow_payload(kH264);
    std::vector<uint8_t> p = media_test::make_rtp(kH264, 1, 0, 5, {0x41});
    const Source nat_video = at("10.0.0.5", 40002);
    EXPECT_FALSE(video.accept_rtp(nat_video, p.data(), p.size(), 2000));
    Source host = kNat;
    host.port = 0;
    video.follow(host);
    EXPECT_TRUE(video.accept_rtp(nat_video, p.data(), p.size(), 2000));
    EXPECT_TRUE(video.accept_rtcp(at("10.0.0.5", 40003), 2000));
    EXPECT_FALSE(video.accept_rtp(kStranger, p.data(), p.size(), 2000));
    EXPECT_FALSE(video.accept_rtcp(kStranger, 2000));
    EXPECT_TRUE(video.rtp_peer() == nat_video);
    video.follow(Source{});
    EXPECT_TRUE(video.rtp_peer().empty());
    EXPECT_FALSE(video.accept_rtp(nat_video, p.data(), p.size(), 2100));
    EXPECT_EQ(video.dropped_rtp(), 3);
    EXPECT_EQ(video.dropped_rtcp(), 1);
}

// The video does not follow to a host it heard well before the far end could know where to
// send, nor to one whose datagram came then and is read only later.
TEST(RtpSourceFilter, HostsHeardEarlyAreNeverTaken) {
    RtpSourceFilter video;
    video.reset(0, false);
    video.add_far_end(kFarEnd);
    video.allow_payload(kH264);
    std::vector<uint8_t> p = media_test::make_rtp(kH264, 1, 0, 5, {0x41});
    EXPECT_FALSE(video.accept_rtp(at("10.0.0.5", 40002), p.data(), p.size(), 0));
    video.far_end_may_send(600);
    EXPECT_FALSE(video.accept_rtp(at("10.0.0.6", 40002), p.data(), p.size(), 50));
    for (const char* host : {"10.0.0.5", "10.0.0.6"}) {
        video.follow(at(host, 0));
        EXPECT_FALSE(video.accept_rtp(at(host, 40004), p.data(), p.size(), 2000)) << host;
        EXPECT_FALSE(video.accept_rtcp(at(host, 40005), 2000)) << host;
    }
}

// Past the bound on remembered hosts no other host than the far end's own is taken in the
// call, unless every host that found no room was first heard just before the far end could
// know where to send (a far end behind NAT among them).
TEST(RtpSourceFilter, EarlyListOverflow) {
    for (int64_t last_heard : {0, 900}) {
        SCOPED_TRACE(last_heard);
        RtpSourceFilter audio;
        audio.reset(0, true);
        audio.add_far_end(kFarEnd);
        audio.allow_payload(kPcmu);
        for (int i = 0; i < RtpSourceFilter::kMaxEarlyHosts; ++i)
            audio.heard(at(("10.0.1." + std::to_string(i + 1)).c_str(), 5004), 0);
        audio.heard(kNat, last_heard);
        audio.far_end_may_send(1000);
        audio.answered(1000, false);
        for (uint16_t i = 0; i < 60; ++i) {
            std::vector<uint8_t> a = media_test::make_rtp(kPcmu, i, 160u * i, 7, std::vector<uint8_t>(160));
            audio.accept_rtp(kNat, a.data(), a.size(), 2000 + 20 * i);
        }
        EXPECT_EQ(audio.latched_host().empty(), last_heard == 0);
        std::vector<uint8_t> a = media_test::make_rtp(kPcmu, 1, 160, 9, std::vector<uint8_t>(160));
        EXPECT_FALSE(audio.accept_rtp(at("10.0.1.1", 5004), a.data(), a.size(), 4000));
    }
}

// A renewed description that names the same host and port keeps the far end behind NAT it
// took; one that names another port starts over, but the hosts heard early stay early.
TEST(RtpSourceFilter, RenewedDescriptionKeepsWhatItTook) {
    auto pcmu = [](uint16_t seq, uint32_t ssrc) {
        return media_test::make_rtp(kPcmu, seq, 160u * seq, ssrc, std::vector<uint8_t>(160));
    };
    RtpSourceFilter before;
    before.reset(0, true);
    before.add_far_end(kFarEnd);
    before.allow_payload(kPcmu);
    before.heard(kStranger, 0);
    before.far_end_may_send(1000);
    before.answered(1000, false);
    int64_t ms = 1000;
    for (uint16_t i = 0; i < 60; ++i, ms += 20) before.accept_rtp(kNat, pcmu(i, 7).data(), 172, ms);
    ASSERT_TRUE(before.rtp_peer() == kNat);

    for (const Source& described : {kFarEnd, kFarEndOtherPort}) {
        const bool same = described == kFarEnd;
        SCOPED_TRACE(same ? "same port" : "another port");
        RtpSourceFilter after;
        after.reset(ms, true);
        after.add_far_end(described);
        after.allow_payload(kPcmu);
        after.continue_from(before);
        EXPECT_EQ(after.accept_rtp(kNat, pcmu(100, 7).data(), 172, ms), same);
        EXPECT_EQ(after.rtp_peer() == kNat, same);
        // A far end that moved proves itself again, a host heard early never does.
        for (uint16_t i = 0; i < 80; ++i) {
            after.accept_rtp(kNat, pcmu(uint16_t(101 + i), 7).data(), 172, ms + 20 * (i + 1));
            EXPECT_FALSE(after.accept_rtp(kStranger, pcmu(uint16_t(i), 9).data(), 172, ms + 20 * (i + 1) + 5));
        }
        EXPECT_TRUE(after.rtp_peer() == kNat);
    }
}

// Before any far end is known nothing passes, whatever proves itself.
TEST(RtpSourceFilter, NothingPassesBeforeTheFarEndIsKnown) {
    RtpSourceFilter f;
    f.reset(0, true);
    f.allow_payload(kPcmu);
    for (uint16_t i = 0; i < 60; ++i) {
        std::vector<uint8_t> p = media_test::make_rtp(kPcmu, i, 160u * i, 7, std::vector<uint8_t>(160));
        EXPECT_FALSE(f.accept_rtp(kStranger, p.data(), p.size(), 1000 + 20 * i));
    }
    EXPECT_FALSE(f.accept_rtcp(kStranger, 2000));
}

// Addresses as the sockets give them: IPv4, and IPv4 mapped into an IPv6 socket's form.
TEST(RtpSourceFilter, SourcesFromEitherSocketFamily) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(7000);
    inet_pton(AF_INET, "10.0.0.3", &in.sin_addr);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(7000);
    inet_pton(AF_INET6, "::ffff:10.0.0.3", &in6.sin6_addr);
    const Source a = Source::from_sockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
    const Source b = Source::from_sockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    EXPECT_TRUE(a == kFarEnd);
    EXPECT_TRUE(b == kFarEnd);
    EXPECT_TRUE(Source::from_sockaddr(reinterpret_cast<sockaddr*>(&in), 4).empty());
    sockaddr_storage back;
    ASSERT_EQ(a.to_sockaddr(AF_INET, &back), socklen_t(sizeof in));
    EXPECT_EQ(memcmp(&back, &in, sizeof in), 0);
    ASSERT_EQ(a.to_sockaddr(AF_INET6, &back), socklen_t(sizeof in6));
    EXPECT_EQ(memcmp(&back, &in6, sizeof in6), 0);
    inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
    EXPECT_EQ(Source::from_sockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6).to_sockaddr(AF_INET, &back), 0u);
}

}  // namespace
