#include "media/OrvikSession.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/SysConfig.h"
#include "tests/harness/TestSupport.h"
#include "tests/media/RtpPeer.h"

#include <ortp/str_utils.h>

using media_test::UdpPeer;
using media_test::parse_rtp;
using media_test::make_rtp;
using orvik::test::wait_until;

namespace {

class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(orvik::test::enter_private_network()); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// A session bound on `port` (RTCP port + 1), sending to `remote` when given.
std::unique_ptr<OrvikSession> make_session(int port, int clock, int remote = 0) {
    auto s = std::make_unique<OrvikSession>(g_sys_config);
    EXPECT_EQ(s->create(OrvikSession::kModeSendRecv), 0);
    s->set_clock(clock);
    s->set_payload_type(clock == 8 ? 0 : 96);
    s->set_local_addr("", port);
    if (remote) s->set_remote_addr("127.0.0.1", remote);
    return s;
}

void send(OrvikSession& s, std::vector<uint8_t> payload, uint32_t ms, int marker = 0) {
    mblk_t block{};
    block.b_rptr = payload.data();
    block.b_wptr = payload.data() + payload.size();
    block.reserved1 = uint32_t(marker);
    block.reserved2 = ms;
    s.send(&block);
}

std::vector<std::vector<uint8_t>> rtp_only(std::vector<std::vector<uint8_t>> all) {
    // RTCP (payload types 200..204 in the second byte) may share nothing here, but be safe.
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const auto& p) { return p.size() < 2 || (p[1] >= 200 && p[1] <= 204); }),
              all.end());
    return all;
}

TEST(OrvikSession, CreateRefusesSecondAndOperationsNeedSession) {
    OrvikSession s{g_sys_config};
    EXPECT_EQ(s.recv(), nullptr);
    EXPECT_EQ(s.local_port(), 0);
    EXPECT_EQ(s.send_payload_type(), 0);
    send(s, {1, 2, 3}, 20);  // no session: nothing happens
    ASSERT_EQ(s.create(OrvikSession::kModeSendRecv), 0);
    EXPECT_EQ(s.create(OrvikSession::kModeSendRecv), -1);
    s.destroy();
    EXPECT_EQ(s.create(OrvikSession::kModeSendRecv), 0);
}

struct ClockCase {
    int clock;
    uint32_t ms;
    int marker;
    uint32_t ts;
};

class SendClockTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SendClockTest, MediaTimeBecomesTimestampAndMarker) {
    const ClockCase& c = GetParam();
    UdpPeer remote(7100);
    ASSERT_TRUE(remote.ok());
    auto s = make_session(7000, c.clock, remote.port());
    std::vector<uint8_t> payload(160);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
    send(*s, payload, c.ms, c.marker);
    auto p = remote.receive(1000);
    ASSERT_EQ(p.size(), 12u + 160u);
    auto h = parse_rtp(p);
    EXPECT_EQ(h.ts, c.ts);
    EXPECT_EQ(h.marker, c.marker != 0);
    EXPECT_EQ(h.payload_type, s->send_payload_type());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), p.begin() + 12));
}

INSTANTIATE_TEST_SUITE_P(Clocks, SendClockTest,
                         ::testing::Values(ClockCase{8, 20, 0, 160}, ClockCase{90, 20, 0, 1800},
                                           ClockCase{90, 40, 1, 3600}, ClockCase{8, 0, 1, 0}));

TEST(OrvikSession, ReceivesPacketsFromPeer) {
    UdpPeer peer(7110);
    auto s = make_session(7010, 8, peer.port());
    for (uint16_t i = 0; i < 3; ++i) peer.send_to(7010, make_rtp(0, uint16_t(100 + i), 160u * i, 0x1234, std::vector<uint8_t>(160, uint8_t(i))));
    std::vector<RtpPacketPtr> got;
    ASSERT_TRUE(orvik::test::wait_until(
        [&] {
            if (RtpPacketPtr m = s->recv()) got.push_back(std::move(m));
            return got.size() == 3;
        },
        std::chrono::milliseconds(2000)));
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_GE(got[i]->b_wptr - got[i]->b_rptr, 12 + 160);
        EXPECT_EQ(got[i]->b_rptr[12], uint8_t(i));
    }
}

// A host whose datagram came well before the far end could first know where to send is never
// taken, however well it proves itself later, though its datagram is read only after that
// moment. One whose datagram came just before (a far end behind NAT that starts as it answers)
// is taken once the call is answered and its RTP proved itself.
struct WaitingHost {
    const char* name;
    int waits_ms;  // how long its first datagram waits in the socket before that moment
    bool taken;
};

void PrintTo(const WaitingHost& c, std::ostream* os) { *os << c.name; }

class WaitingHosts : public ::testing::TestWithParam<WaitingHost> {};

TEST_P(WaitingHosts, AreJudgedByWhenTheirDatagramsCame) {
    const WaitingHost& c = GetParam();
    UdpPeer far_end(7130), host(7131, "127.0.0.3");
    auto s = make_session(7030, 8, far_end.port());
    s->allow_payload(0);
    const std::vector<uint8_t> frame(160, 0xFF);
    host.send_to(7030, make_rtp(0, 1, 0, 0x55, frame));
    pollfd waiting{s->socket(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 2000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.waits_ms));
    s->far_end_may_send();
    s->answered(false);
    // Past the quiet second after the answer, its in-order run.
    for (uint16_t i = 0; i < 70 && s->latched_host().empty(); ++i) {
        host.send_to(7030, make_rtp(0, uint16_t(2 + i), 160u * i, 0x55, frame));
        while (s->recv()) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(!s->latched_host().empty(), c.taken);
}

INSTANTIATE_TEST_SUITE_P(Hosts, WaitingHosts,
                         ::testing::Values(WaitingHost{"well_before", 2 * RtpSourceFilter::kEarlyMarginMs, false},
                                           WaitingHost{"just_before", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The far end's own packets that wait in the socket when it could first know where to send
// are all delivered, none read and thrown away.
TEST(OrvikSession, FarEndsPacketsWaitingAtTheAnswerAreDelivered) {
    UdpPeer far_end(7133);
    auto s = make_session(7034, 8, far_end.port());
    s->allow_payload(0);
    constexpr int kWaiting = 10;
    // One time stamp: the library hands each of them on however late they are read.
    for (uint16_t i = 0; i < kWaiting; ++i)
        far_end.send_to(7034, make_rtp(0, uint16_t(1 + i), 0, 0x77, std::vector<uint8_t>(160, uint8_t(i))));
    pollfd waiting{s->socket(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 2000), 1);
    s->far_end_may_send();
    s->answered(false);
    std::vector<RtpPacketPtr> got;
    EXPECT_TRUE(wait_until(
        [&] {
            while (RtpPacketPtr m = s->recv()) got.push_back(std::move(m));
            return got.size() == size_t(kWaiting);
        },
        std::chrono::milliseconds(3000)))
        << got.size() << " of " << kWaiting << " delivered";
    EXPECT_EQ(s->dropped_rtp(), 0);
}

TEST(OrvikSession, RegistrationsDoNotLeakIntoNextSession) {
    UdpPeer remote(7120);
    {
        auto s = make_session(7020, 8, remote.port());
        s->register_payload(96, OrvikSession::Payload::TelephoneEvent);
        s->send_dtmf('1', 0);
        auto p = remote.receive(1000);
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(parse_rtp(p).payload_type, 96);
        remote.drain(100);
    }
    // A fresh session knows only the default number again.
    OrvikSession::register_default_payload(101, OrvikSession::Payload::TelephoneEvent);
    auto s = make_session(7022, 8, remote.port());
    s->send_dtmf('1', 0);
    auto p = remote.receive(1000);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(parse_rtp(p).payload_type, 101);
}

TEST(OrvikSession, DtmfUsesMediaTimeAndSixtyMsDuration) {
    UdpPeer remote(7130);
    OrvikSession::register_default_payload(101, OrvikSession::Payload::TelephoneEvent);
    auto s = make_session(7030, 8, remote.port());
    s->send_dtmf('#', 320);
    auto all = rtp_only(remote.drain(200));
    ASSERT_FALSE(all.empty());
    for (auto& p : all) {
        auto h = parse_rtp(p);
        EXPECT_EQ(h.payload_type, 101);
        EXPECT_EQ(h.ts, 320u * 8);
        ASSERT_GE(p.size(), 16u);
        EXPECT_EQ(p[12], 11);  // event '#'
    }
    auto& last = all.back();
    EXPECT_TRUE(last[13] & 0x80) << "last packet ends the event";
    EXPECT_EQ(last[14] << 8 | last[15], 480);
}

// Fan-out fixture: one session, its own remote, and N destinations.
class Fanout : public ::testing::Test {
protected:
    void make(int n) {
        remote = std::make_unique<UdpPeer>(7300);
        session = make_session(7200, 90, remote->port());
        for (int i = 0; i < n; ++i) {
            dests.push_back(std::make_unique<UdpPeer>(7400 + 2 * i));
            addrs.push_back(loopback());
            ports.push_back(7400 + 2 * i);
        }
    }
    std::unique_ptr<UdpPeer> remote;
    std::unique_ptr<OrvikSession> session;
    std::vector<std::unique_ptr<UdpPeer>> dests;
    std::vector<uint32_t> addrs;
    std::vector<int> ports;
};

TEST_F(Fanout, EachPacketOnceToEachDestinationNoneToRemote) {
    make(4);
    session->set_fanout(addrs.data(), ports.data(), 4);
    for (uint32_t i = 0; i < 5; ++i) send(*session, std::vector<uint8_t>(100, uint8_t(i)), i * 40, 1);
    std::vector<std::vector<uint8_t>> first;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (size_t d = 0; d < dests.size(); ++d) {
        auto got = rtp_only(dests[d]->drain(10));
        ASSERT_EQ(got.size(), 5u) << "destination " << d;
        if (d == 0)
            first = got;
        else
            EXPECT_EQ(got, first) << "identical contents and order";
    }
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(parse_rtp(first[i]).ts, i * 40 * 90);
    EXPECT_TRUE(rtp_only(remote->drain(100)).empty());
}

TEST_F(Fanout, EmptyListSendsToRemoteAgain) {
    make(2);
    session->set_fanout(addrs.data(), ports.data(), 2);
    send(*session, {1}, 0);
    session->set_fanout(nullptr, nullptr, 0);
    send(*session, {2}, 20);
    auto d0 = rtp_only(dests[0]->drain(150));
    auto r = rtp_only(remote->drain(150));
    ASSERT_EQ(d0.size(), 1u);
    EXPECT_EQ(d0[0][12], 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][12], 2);
}

TEST_F(Fanout, FortyEntriesKeepFirstThirtyTwo) {
    make(40);
    session->set_fanout(addrs.data(), ports.data(), 40);
    send(*session, {7}, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int d = 0; d < 40; ++d) EXPECT_EQ(rtp_only(dests[d]->drain(5)).size(), d < 32 ? 1u : 0u) << d;
}

TEST_F(Fanout, SettingListForAnotherSessionMovesIt) {
    make(1);
    UdpPeer other_remote(7310);
    auto other = make_session(7210, 90, other_remote.port());
    session->set_fanout(addrs.data(), ports.data(), 1);
    other->set_fanout(addrs.data(), ports.data(), 1);
    send(*session, {1}, 0);
    send(*other, {2}, 0);
    auto r = rtp_only(remote->drain(150));
    auto d = rtp_only(dests[0]->drain(150));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][12], 1);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0][12], 2);
    EXPECT_TRUE(rtp_only(other_remote.drain(50)).empty());
}

TEST_F(Fanout, WorksBeforeAnyRemoteIsSet) {
    // Early video: the call's remote is not known yet.
    dests.push_back(std::make_unique<UdpPeer>(7400));
    uint32_t a = loopback();
    int p = 7400;
    session = make_session(7220, 90);
    session->set_fanout(&a, &p, 1);
    send(*session, {9, 9}, 0);
    EXPECT_EQ(rtp_only(dests[0]->drain(150)).size(), 1u);
}

TEST_F(Fanout, SymmetricSessionStillFansOut) {
    make(2);
    session->set_symmetric(true);
    // Symmetric RTP follows the far end's sender without connect()ing the socket, which
    // would take the first sender whoever it is.
    remote->send_to(7200, make_rtp(96, 1, 0, 0x77, {0}));
    orvik::test::wait_until(
        [&] {
            return session->recv() != nullptr;
        },
        std::chrono::milliseconds(1000));
    // Local port 7200 without a peer address: the socket is not connected.
    std::string udp = orvik::test::read_file("/proc/net/udp");
    auto line = udp.find(":1C20 ");
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(udp.substr(line + 6, 13), "00000000:0000") << udp;
    session->set_fanout(addrs.data(), ports.data(), 2);
    send(*session, {3}, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rtp_only(dests[0]->drain(10)).size(), 1u);
    EXPECT_EQ(rtp_only(dests[1]->drain(10)).size(), 1u);
    EXPECT_TRUE(rtp_only(remote->drain(10)).empty());
}

// Generic NACK (RFC 4585) from a destination for sequence number `seq` and those of `blp`.
std::vector<uint8_t> make_nack(uint32_t sender_ssrc, uint32_t media_ssrc, uint16_t seq, uint16_t blp = 0) {
    std::vector<uint8_t> p = {0x81, 205, 0, 3};
    for (uint32_t v : {sender_ssrc, media_ssrc})
        for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(v >> s));
    p.insert(p.end(), {uint8_t(seq >> 8), uint8_t(seq), uint8_t(blp >> 8), uint8_t(blp)});
    return p;
}

struct NackStorm {
    const char* name;
    const char* from;  // the far end is 127.0.0.1
    bool answered;
};

void PrintTo(const NackStorm& c, std::ostream* os) { *os << c.name; }

class NackStorms : public ::testing::TestWithParam<NackStorm> {};

// A storm of NACKs, each asking for 17 packets of a 1000-packet history: from the far end's
// own RTCP address the resent bytes stay within the budget (an eighth of what was sent, and
// a small reserve) and no packet goes twice within the gap; from another host nothing is
// resent at all. Without the budget each NACK would resend up to 17 packets.
TEST_P(NackStorms, ResendsStayWithinTheBudget) {
    const NackStorm& c = GetParam();
    UdpPeer far_end(7610);
    UdpPeer nacker(7611, c.from);
    ASSERT_TRUE(far_end.ok() && nacker.ok());
    auto session = make_session(7600, 90, far_end.port());
    session->enable_avpf_feature(OrvikSession::kAvpfGenericNack, true);
    session->enable_nack(true);
    session->set_nack_max_packets(1000);
    constexpr int kPackets = 400, kBytes = 1000, kNacks = 500, kBatch = 20;
    // In batches that the sockets' buffers hold, each taken in before the next.
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < kPackets; i += kBatch) {
        for (int j = i; j < i + kBatch; ++j) send(*session, std::vector<uint8_t>(kBytes, uint8_t(j)), uint32_t(j) * 10);
        while (sent.size() < size_t(i + kBatch)) {
            auto p = far_end.receive(5000);
            ASSERT_FALSE(p.empty()) << sent.size() << " of " << kPackets << " packets arrived";
            if (p[1] < 200 || p[1] > 204) sent.push_back(std::move(p));
        }
    }
    const uint32_t ssrc = parse_rtp(sent[0]).ssrc;
    const uint16_t first = parse_rtp(sent[0]).seq;

    std::vector<std::vector<uint8_t>> resent;
    for (int i = 0; i < kNacks; i += kBatch) {
        for (int j = i; j < i + kBatch; ++j)
            nacker.send_to(7601, make_nack(0x5555, ssrc, uint16_t(first + (j * 17) % (kPackets - 17)), 0xFFFF));
        ASSERT_TRUE(wait_until(
            [&] {
                session->recv();
                session->process_events();
                return session->rtcp_received() + session->dropped_rtcp() >= i + kBatch;
            },
            std::chrono::milliseconds(10000)))
            << session->rtcp_received() << " read, " << session->dropped_rtcp() << " dropped";
        while (resent.size() < size_t(session->resent())) {
            auto p = far_end.receive(5000);
            ASSERT_FALSE(p.empty());
            if (p[1] < 200 || p[1] > 204) resent.push_back(std::move(p));
        }
    }
    for (auto& p : rtp_only(far_end.drain(100))) resent.push_back(std::move(p));
    size_t bytes = 0;
    for (const auto& p : resent) bytes += p.size();
    EXPECT_EQ(int(resent.size()), session->resent());
    if (!c.answered) {
        EXPECT_TRUE(resent.empty()) << resent.size() << " packets resent for a stranger";
        EXPECT_EQ(session->dropped_rtcp(), kNacks);
        return;
    }
    EXPECT_GE(resent.size(), 1u) << "the far end's NACKs are answered";
    EXPECT_LE(bytes, size_t(kPackets * (kBytes + 12) / OrvikSession::kResendShare + OrvikSession::kResendReserveBytes));
    std::vector<uint16_t> seqs;
    for (const auto& p : resent) seqs.push_back(parse_rtp(p).seq);
    std::sort(seqs.begin(), seqs.end());
    EXPECT_TRUE(std::adjacent_find(seqs.begin(), seqs.end()) == seqs.end()) << "a packet resent twice at once";
    printf("%d NACKs asking for %d packets: %zu resent (%zu bytes), %d refused\n", kNacks, kNacks * 17,
           resent.size(), bytes, session->resends_refused());
}

INSTANTIATE_TEST_SUITE_P(From, NackStorms,
                         ::testing::Values(NackStorm{"far_end", "127.0.0.1", true},
                                           NackStorm{"stranger", "127.0.0.2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fanout, NackKeepsOneCopyAndRetransmissionsFanOut) {
    make(3);
    session->set_fanout(addrs.data(), ports.data(), 3);
    // NACK switched on after the fan-out: the fan-out must still come last.
    session->enable_avpf_feature(OrvikSession::kAvpfGenericNack, true);
    session->enable_nack(true);
    session->set_nack_max_packets(100);
    for (uint32_t i = 0; i < 4; ++i) send(*session, std::vector<uint8_t>(50, uint8_t(i)), i * 40);
    std::vector<std::vector<std::vector<uint8_t>>> got;
    for (auto& d : dests) {
        got.push_back(rtp_only(d->drain(150)));
        ASSERT_EQ(got.back().size(), 4u);
    }
    auto h = parse_rtp(got[0][2]);
    dests[0]->send_to(7201, make_nack(0x5555, h.ssrc, h.seq));
    orvik::test::wait_until(
        [&] {
            session->recv();
            session->process_events();
            return false;
        },
        std::chrono::milliseconds(300));
    for (auto& d : dests) {
        auto again = rtp_only(d->drain(150));
        ASSERT_EQ(again.size(), 1u) << "one retransmission per destination";
        EXPECT_EQ(again[0], got[0][2]);
    }
    EXPECT_TRUE(rtp_only(remote->drain(50)).empty());
}

TEST(OrvikSession, LossyReportsCountedFromSenderReports) {
    OrvikSession s{g_sys_config};
    ASSERT_EQ(s.create(OrvikSession::kModeSendRecv), 0);
    auto make_sr = [&](uint8_t fraction) { return media_test::rtcp_sender_report(fraction, 0x1234, s.send_ssrc()); };
    auto count = [&](const std::vector<uint8_t>& rtcp) {
        mblk_t* m = allocb(rtcp.size(), 0);
        memcpy(m->b_wptr, rtcp.data(), rtcp.size());
        m->b_wptr += rtcp.size();
        s.count_lossy(m);
        freemsg(m);
    };
    struct Step {
        uint8_t fraction;
        int lossy;
    };
    // 3/256 is just above 1 %; 2/256 is below and restarts the count.
    for (Step st : {Step{3, 1}, Step{40, 2}, Step{2, 0}, Step{3, 1}}) {
        count(make_sr(st.fraction));
        EXPECT_EQ(s.lossy(), st.lossy) << int(st.fraction);
    }
    // A report that claims a block it does not carry is skipped, not read past its end.
    for (size_t cut : {size_t(28), size_t(40), size_t(51)}) {
        auto sr = make_sr(200);
        sr.resize(cut);
        count(sr);
        EXPECT_EQ(s.lossy(), 1) << cut;
    }
    // Nor is a report about another stream.
    for (uint32_t other : {s.send_ssrc() + 1, 0u}) {
        count(media_test::rtcp_sender_report(200, 0x1234, other));
        EXPECT_EQ(s.lossy(), 1) << other;
    }
    // Receiver reports are not counted.
    std::vector<uint8_t> rr = {0x81, 201, 0, 7};
    rr.resize(32, 0);
    rr[12] = 200;
    count(rr);
    EXPECT_EQ(s.lossy(), 1);
}

}  // namespace
