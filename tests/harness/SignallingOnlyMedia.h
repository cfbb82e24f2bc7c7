// Call media for tests and benchmarks of signalling alone: a fixed audio offer, no RTP, and
// the last received audio stamped by the caller's clock so no silent-call end comes early.
#pragma once

#include <cstring>
#include <ctime>

#include "daemon/sip/CallMedia.h"

namespace orvik::test {

class SignallingOnlyMedia : public CallMedia {
public:
    explicit SignallingOnlyMedia(time_t (*clock)() = nullptr) : m_clock(clock) {}
    int start() override { return 0; }
    int reset(int) override { return 0; }
    std::string sdp() override {
        return std::string(
            "v=0\r\no=unit 1 1 IN IP4 10.77.0.1\r\ns=-\r\nc=IN IP4 10.77.0.1\r\nt=0 0\r\n"
            "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
    }
    void parse_sdp(sdp_message*) override {}
    void sdp_183(const char*) override {}
    int proto_turn() override { return 0; }
    void prepare() override {}
    void prepare_audio() override {}
    void start_talk(int) override {}
    void stop_talk() override {}
    void set_remote_changed() override {}
    void clear_video_destinations() override {}
    void send_dtmf(const char*) override {}
    time_t last_rx() const override { return m_clock ? m_clock() : time(nullptr); }

private:
    time_t (*m_clock)();
};

}  // namespace orvik::test
