// G.711 over RTP between our sessions and FFmpeg's own RTP muxer and demuxer.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/SysConfig.h"
#include "media/audio/AudioDecoder.h"
#include "media/audio/AudioEncoder.h"
#include "base/SysConfig.h"
#include "media/OrvikSession.h"
#include "tests/harness/TestSupport.h"

#include <ortp/str_utils.h>

namespace {

using namespace std::chrono_literals;

// Sign changes per second of a PCM signal: twice its frequency for a clean tone.
double crossings_per_second(const std::vector<int16_t>& pcm) {
    // Counts adjacent pairs whose signs differ, with zero treated as positive, then scales by 8000
    // samples a second. For example, 2000 changes over 8000 samples gives 2000.0, as a 1000 Hz
    // tone would; an empty vector gives 0 instead of a division by zero.
    int n = 0;
    for (size_t i = 1; i < pcm.size(); ++i) n += (pcm[i - 1] < 0) != (pcm[i] < 0);
    return pcm.empty() ? 0.0 : n * 8000.0 / double(pcm.size());
}

bool udp_port_bound(int port) {
    char hex[8];
    // /proc/net/udp writes ports as four uppercase hex digits after a colon, so 7520 is sought as
    // ":1D60 ".
    snprintf(hex, sizeof hex, ":%04X ", port);
    return orvik::test::read_file("/proc/net/udp").find(hex) != std::string::npos;
}

TEST(FfmpegPeer, ReceivesG711FromFfmpegRtpMuxer) {
    OrvikSession s{g_sys_config};
    ASSERT_EQ(s.create(OrvikSession::kModeSendRecv), 0);
    s.set_clock(8);
    // Payload type 0 is PCMU in the static RTP/AVP table.
    s.set_payload_type(0);
    // Port 7500 is where ffmpeg's rtp URL below sends.
    s.set_local_addr("", 7500);
    // The far end as a call's description would name it: only its packets are taken.
    s.set_remote_addr("127.0.0.1", 7560);

    orvik::test::TempDir dir;
    // With -re, ffmpeg sends the one-second 1000 Hz tone in real time as mu-law, from local port
    // 7560, which matches the remote address set above.
    orvik::test::Process ff({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                             "sine=frequency=1000:sample_rate=8000:duration=1", "-ac", "1", "-c:a", "pcm_mulaw",
                             "-f", "rtp", "rtp://127.0.0.1:7500?localrtpport=7560"},
                            dir.file("ffmpeg.log"));

    AudioDecoder dec;
    auto* pd = new PayloadDesc;
    pd->type = 0;
    pd->set_rtpmap(nullptr);
    ASSERT_EQ(dec.add_payload(pd), 0);
    ASSERT_EQ(dec.select_payload(0), 0);
    ASSERT_EQ(dec.open(), 0);

    std::vector<int16_t> pcm;
    int packets = 0;
    orvik::test::wait_until(
        [&] {
            // Drains every queued packet on each check, so nothing waits for the next one.
            while (RtpPacketPtr m = s.recv()) {
                ++packets;
                // The low seven bits of the second RTP byte are the payload type; the mask drops
                // the marker bit.
                EXPECT_EQ(m->b_rptr[1] & 0x7f, 0) << "PCMU payload type";
                // The payload is taken to start right after the fixed 12-byte header.
                int len = int(m->b_wptr - m->b_rptr) - 12;
                // G.711 gives one 16-bit sample per byte, so len samples are enough. decode takes
                // the output size in bytes, and n / 2 turns decoded bytes back into samples.
                std::vector<int16_t> out(size_t(len > 0 ? len : 0));
                int n = len > 0 ? dec.decode(m->b_rptr + 12, len, reinterpret_cast<uint8_t*>(out.data()),
                                             int(out.size() * 2))
                                : -1;
                if (n > 0) pcm.insert(pcm.end(), out.begin(), out.begin() + n / 2);
            }
            // 7000 of the tone's 8000 samples leaves room for packets lost at the start or end.
            return pcm.size() >= 7000;
        },
        30000ms);  // ffmpeg starts slowly on a loaded machine
    EXPECT_EQ(ff.wait(30000ms), 0) << orvik::test::read_file(dir.file("ffmpeg.log"));
    ASSERT_GE(pcm.size(), 7000u) << packets << " packets";
    EXPECT_NEAR(crossings_per_second(pcm), 2000.0, 60.0);
}

TEST(FfmpegPeer, FfmpegDemuxerPlaysOurG711) {
    orvik::test::TempDir dir;
    const int port = 7520;
    // The SDP offers PCMA as payload 8 on port 7520, so ffmpeg's demuxer listens there.
    orvik::test::write_file(dir.file("in.sdp"),
                            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=orvik\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 7520 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n");
    orvik::test::Process ff({"ffmpeg", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                             "file,udp,rtp", "-i", dir.file("in.sdp"), "-t", "1", "-f", "s16le", "-ac", "1",
                             "-ar", "8000", "-y", dir.file("out.raw")},
                            dir.file("ffmpeg.log"));
    // Sending starts only once ffmpeg holds the port, so the first packets are not lost.
    ASSERT_TRUE(orvik::test::wait_until([&] { return udp_port_bound(port); }, 5000ms));

    OrvikSession s{g_sys_config};
    ASSERT_EQ(s.create(OrvikSession::kModeSendRecv), 0);
    s.set_clock(8);
    s.set_payload_type(8);
    s.set_local_addr("", 7540);
    s.set_remote_addr("127.0.0.1", port);
    AudioEncoder enc{g_sys_config};
    enc.select(8);
    ASSERT_EQ(enc.open(), 0);

    // Each deadline is 20 ms after the one before, so a late wake-up does not push back later
    // frames.
    auto next = std::chrono::steady_clock::now();
    int16_t frame[160];
    uint8_t coded[160];
    // 125 frames last 2.5 s, more than ffmpeg's -t 1 needs, and the loop stops once ffmpeg exits.
    for (int f = 0; f < 125 && ff.running(); ++f) {
        for (int i = 0; i < 160; ++i)
            frame[i] = int16_t(6000 * std::sin(2 * M_PI * 500.0 * (f * 160 + i) / 8000.0));
        ASSERT_EQ(enc.encode(frame, coded, 160), 160);
        s.send_payload(coded, 160, f == 0, uint32_t(f * 20));
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    ASSERT_EQ(ff.wait(5000ms), 0) << orvik::test::read_file(dir.file("ffmpeg.log"));
    std::string raw = orvik::test::read_file(dir.file("out.raw"));
    // s16le uses two bytes per sample, so 7000 samples need 14000 bytes.
    ASSERT_GE(raw.size(), 2u * 7000) << orvik::test::read_file(dir.file("ffmpeg.log"));
    std::vector<int16_t> pcm(raw.size() / 2);
    memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    // A 500 Hz tone changes sign 1000 times a second.
    EXPECT_NEAR(crossings_per_second(pcm), 1000.0, 40.0);
}

}  // namespace
