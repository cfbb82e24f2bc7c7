#include "media/video/H264Encoder.h"

#include <cstdio>

#include "media/video/VideoEncoder.h"
#include "platform/AnnexB.h"

H264Encoder::H264Encoder(VideoEncoder& owner, int channel) : MediaEncoder(owner, channel) {
    create_thread("orvik_h264_thread");
}

H264Encoder::~H264Encoder() {
    // The thread runs process() of this class: end it before the members go.
    join_thread();
}

int H264Encoder::process() {
    Unit u;
    if (!fetch_frame("H264Encoder", u)) return 0;
    split_params(u, false, "H264Encoder");
    int flags = m_owner.flags();
    bool stream = (flags & VideoEncoder::kStream) && m_owner.stream_codec() == 264;
    bool idr = u.len > 4 && AnnexB::idr(false, AnnexB::h264_type(u.p[4]));
    bool complete = true;
    {
        auto turn = m_owner.rtp_turn();
        bool rtp = (flags & VideoEncoder::kRtp) && m_owner.codec() == 264;
        if (idr && rtp) {
            if (u.sps_len > 0) complete &= m_rtp.pack(m_owner.packets(), uint32_t(u.ts), u.sps, u.sps_len, 0);
            if (u.pps_len > 0) complete &= m_rtp.pack(m_owner.packets(), uint32_t(u.ts), u.pps, u.pps_len, 1);
        }
        if (rtp && !m_owner.single_nal()) {
            complete &= m_rtp.pack_frame(m_owner.packets(), uint32_t(u.ts + 10), u.p, u.len);
        } else if (rtp && u.len - 4 <= Media::kDatagramPayloadMax) {
            // Whole, however large: the network fragments it, the far end takes no FU-A.
            complete &= m_rtp.pack(m_owner.packets(), uint32_t(u.ts + 10), u.p, u.len, 1);
        } else if (rtp) {
            fprintf(stderr, "H264Encoder picture of %d bytes exceeds a datagram, not sent\n", u.len - 4);
        }
    }
    if (idr && stream) {
        if (u.sps_len > 0) m_owner.links()->send_stream(u.sps, u.sps_len);
        if (u.pps_len > 0) m_owner.links()->send_stream(u.pps, u.pps_len);
    }
    if (stream) m_owner.links()->send_stream(u.p, u.len);
    if (!complete) packets_lost();
    return 0;
}
