// What the SIP agent asks of the call's media: SDP offer and answer, and the start and end
// of the media flow. The media engine implements it; tests plug in their own.
#pragma once

#include <ctime>
#include <string>

struct sdp_message;

class CallMedia {
public:
    virtual ~CallMedia() = default;

    // Starts the media worker; once, from the agent's init.
    virtual int start() = 0;
    // New sessions for a call; alternate ports for a re-INVITE.
    virtual int reset(int alternate_ports) = 0;
    // Local description; empty when it cannot be built.
    virtual std::string sdp() = 0;
    virtual void parse_sdp(sdp_message* remote) = 0;
    // Body of a 180/183 (early media).
    virtual void sdp_183(const char* body) = 0;
    // Back to plain RTP/AVP after a 488; nonzero on failure.
    virtual int proto_turn() = 0;
    virtual void prepare() = 0;
    virtual void prepare_audio() = 0;
    // no_local_audio 1: the audio pipeline's talk audio is not started.
    virtual void start_talk(int no_local_audio) = 0;
    virtual void stop_talk() = 0;
    virtual void set_remote_changed() = 0;
    virtual void clear_video_destinations() = 0;
    virtual void send_dtmf(const char* digits) = 0;
    // Last received audio packet (also stamped at reset and talk start).
    virtual time_t last_rx() const = 0;
};
