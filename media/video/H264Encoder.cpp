#include "media/video/H264Encoder.h"

#include <cstdio>

#include "media/video/VideoEncoder.h"
#include "media/video/aw_venc.h"
#include "platform/AnnexB.h"

H264Encoder::H264Encoder(VideoEncoder& owner, int channel) : MediaEncoder(owner, channel) {
    create_thread("orvik_h264_thread");
}

H264Encoder::~H264Encoder() {
    // The thread runs process() of this class: end it before the members go.
    join_thread();
}

void H264Encoder::follow_packetization() {
    const bool single_nal = m_owner.single_nal();
    if (single_nal == m_single_nal) return;
    m_single_nal = single_nal;
    // A channel that cannot slice leaves its units whole, which single NAL unit packets then
    // carry as they are.
    int bytes = single_nal ? kSingleNalSliceBytes : 0;
    if (bytes != m_slice_bytes && aw_venc_set_slice_max_size(m_channel, bytes) == 0) m_slice_bytes = bytes;
    // The far end needs a key frame of the stream as it now is.
    request_key_frame();
}

int H264Encoder::process() {
    follow_packetization();
    const bool made_for_single = m_single_nal;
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
        const bool single_nal = m_owner.single_nal();
        if (rtp && made_for_single != single_nal) {
            // The call's packetization changed while this picture was encoded: its slices
            // are not what the far end agreed to. The next picture's are.
            rtp = false;
            complete = false;
        }
        if (idr && rtp) {
            if (u.sps_len > 0) complete &= m_rtp.pack(m_owner.packets(), uint32_t(u.ts), u.sps, u.sps_len, 0);
            if (u.pps_len > 0) complete &= m_rtp.pack(m_owner.packets(), uint32_t(u.ts), u.pps, u.pps_len, 1);
        }
        if (rtp && !single_nal) {
            complete &= m_rtp.pack_frame(m_owner.packets(), uint32_t(u.ts + 10), u.p, u.len);
        } else if (rtp) {
            complete &= m_rtp.pack_units(m_owner.packets(), uint32_t(u.ts + 10), u.p, u.len);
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
