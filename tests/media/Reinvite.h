// A far end's re-INVITE as the SIP agent takes it, for the call tests and the peer bench.
#pragma once

#include <string>

#include "media/OrvikMedia.h"

namespace media_test {

// The description of a far end that moved to 127.0.0.6 (audio 7820, video 7821).
inline std::string moved_offer() {
    return "v=0\r\no=peer 1 2 IN IP4 127.0.0.6\r\ns=peer\r\nc=IN IP4 127.0.0.6\r\nt=0 0\r\n"
           "m=audio 7820 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
           "m=video 7821 RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n";
}

// The media stops, new sessions on the alternate ports take `offer`, and the answer is built;
// the talk starts again with start_talk. False when `offer` is no SDP.
inline bool take_reinvite(OrvikMedia& media, const std::string& offer) {
    media.stop_talk();
    media.reset(1);
    orvik::sip::SdpPtr sdp = OrvikMedia::parse_body(offer.c_str());
    if (!sdp) return false;
    media.parse_sdp(sdp.get());
    media.sdp();
    return true;
}

// Where the unit's alternate ports lie from its configured ones.
constexpr int kAlternateShift = 80;

// After take_reinvite: the far end (the host `to` when it moved there) sends to the alternate
// ports, and the talk starts again. Returns the far end.
template <class Host, class Sends>
Host* resume_after_reinvite(OrvikMedia& media, Host* far, Host* to, const Sends& sends) {
    if (to) {
        far->stop();
        far = to;
        far->start(sends);
    }
    far->aim(kAlternateShift);
    media.start_talk(0);
    media.set_remote_changed();
    return far;
}

}  // namespace media_test
