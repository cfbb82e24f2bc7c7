/*
 * Drains the H.265 channel on the encoder thread, one access unit per pass. Its parameter sets are
 * split off and cached. While the manager asks for H.265 RTP, the sets are queued ahead of an IDR
 * picture and the picture is packed after them, all under the RTP turn. The local stream then gets
 * the whole fetched unit. A unit not queued whole leads to a key-frame request.
 */
#include "media/video/H265Encoder.h"

#include "media/video/VideoEncoder.h"
#include "platform/AnnexB.h"

H265Encoder::H265Encoder(VideoEncoder& owner, int channel) : MediaEncoder(owner, channel) {
    create_thread("orvik_h265_thread");
}

// The thread runs this class's process() with m_rtp, so it must end before the members go.
H265Encoder::~H265Encoder() {
    join_thread();
}

int H265Encoder::process() {
    Unit u;
    if (!fetch_frame("H265Encoder", u)) return 0;
    split_params(u, true, "H265Encoder");
    int flags = m_owner.flags();
    bool complete = true;
    auto turn = m_owner.rtp_turn();
    bool rtp = (flags & VideoEncoder::kRtp) && m_owner.codec() == 265;
    if (rtp) {
        // Byte 4 is the type byte behind the 4-byte start code. Only IDR pictures carry the sets
        // ahead of them.
        if (u.len > 4 && AnnexB::idr(true, AnnexB::h265_type(u.p[4]))) {
            if (u.vps_len > 0) complete &= m_rtp.pack(m_owner.packets(), uint32_t(u.ts), u.vps, u.vps_len, 0);
            if (u.sps_len > 0) complete &= m_rtp.pack(m_owner.packets(), uint32_t(u.ts), u.sps, u.sps_len, 0);
            if (u.pps_len > 0) complete &= m_rtp.pack(m_owner.packets(), uint32_t(u.ts), u.pps, u.pps_len, 1);
        }
        // The picture is stamped 10 ms after its parameter sets.
        complete &= m_rtp.pack_frame(m_owner.packets(), uint32_t(u.ts + 10), u.p, u.len);
    }
    // The turn is released before the local stream is sent, so RTP users do not wait on it.
    turn.unlock();
    // m_frame with u.n is the whole fetched unit, parameter sets included, not u.p.
    if ((flags & VideoEncoder::kStream) && m_owner.stream_codec() == 265) m_owner.links()->send_stream(m_frame, u.n);
    if (!complete) packets_lost();
    return 0;
}
