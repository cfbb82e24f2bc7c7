/*
 * Runs an encoder thread, created in the constructor and joined in the destructor, whose process()
 * takes one encoded H.265 frame at a time and hands it to RTP packing and to the stream links.
 * When the frame opens with a VPS behind a 4-byte start code, the VPS, SPS and PPS are cached and
 * pointed to in the unit, and only the picture after them is left as the frame to pack. Under the
 * owner's RTP turn the parameter sets go out ahead of an IDR picture. Any packet the queue refuses
 * ends in packets_lost().
 */
#include "media/H265Encoder.h"

#include "base/SysConfig.h"
#include "base/ThreadNames.h"
#include "media/VideoEncoder.h"
#include "platform/AnnexB.h"

namespace {

// Type of the unit behind the start code at p[i].
int type_at(const uint8_t* p, int i) { return AnnexB::h265_type(p[i + 4]); }

}  // namespace

H265Encoder::H265Encoder(VideoEncoder& owner, int channel) : MediaEncoder(owner, channel) {
    create_thread("orvik_h265_thread");
}

H265Encoder::~H265Encoder() {
    join_thread();
}

int H265Encoder::process() {
    Unit u;
    if (!fetch_frame("H265Encoder", u)) return 0;
    // Worked split: VPS at 0, SPS at 24, PPS at 60 and IDR at 70 give vps_len 24, sps_len 36,
    // pps_len 10 and a picture of n - 70 bytes. Each set ends where the next wanted start code
    // begins. The loop condition i + 4 < n keeps type_at inside the frame.
    if (u.n >= kSplitMin && AnnexB::long_start_code_at(m_frame, u.n, 0) && type_at(m_frame, 0) == AnnexB::kH265Vps) {
        int sps_at = -1, pps_at = -1;
        for (int i = 0; i + 4 < u.n; ++i) {
            if (!AnnexB::long_start_code_at(m_frame, u.n, i)) continue;
            int type = type_at(m_frame, i);
            if (type == AnnexB::kH265Sps && sps_at < 0) {
                cache(m_vps, sizeof(m_vps), m_vps_len, m_frame, i, "H265Encoder VPS");
                u.vps = m_frame;
                u.vps_len = i;
                sps_at = i;
            } else if (type == AnnexB::kH265Pps && sps_at >= 0 && pps_at < 0) {
                cache(m_sps, sizeof(m_sps), m_sps_len, m_frame + sps_at, i - sps_at, "H265Encoder SPS");
                u.sps = m_frame + sps_at;
                u.sps_len = i - sps_at;
                pps_at = i;
            } else if (AnnexB::h265_idr(type) && pps_at >= 0) {
                cache(m_pps, sizeof(m_pps), m_pps_len, m_frame + pps_at, i - pps_at, "H265Encoder PPS");
                u.pps = m_frame + pps_at;
                u.pps_len = i - pps_at;
                u.p = m_frame + i;
                u.len = u.n - i;
                break;
            }
        }
    }
    int flags = m_owner.flags();
    bool complete = true;
    auto turn = m_owner.rtp_turn();
    bool rtp = (flags & VideoEncoder::kRtp) && m_owner.codec() == 265;
    if (rtp) {
        // The sets go out at the frame's own time, and the PPS carries the marker that closes that
        // group.
        if (u.len > 4 && AnnexB::h265_idr(type_at(u.p, 0))) {
            if (u.vps_len > 0) complete &= m_rtp.pack(m_owner.packets(), uint32_t(u.ts), u.vps, u.vps_len, 0);
            if (u.sps_len > 0) complete &= m_rtp.pack(m_owner.packets(), uint32_t(u.ts), u.sps, u.sps_len, 0);
            if (u.pps_len > 0) complete &= m_rtp.pack(m_owner.packets(), uint32_t(u.ts), u.pps, u.pps_len, 1);
        }
        // The picture is stamped 10 ms after its parameter sets.
        complete &= m_rtp.pack_frame(m_owner.packets(), uint32_t(u.ts + 10), u.p, u.len);
    }
    turn.unlock();
    if ((flags & VideoEncoder::kStream) && g_sys_config.snapshot()->rtsp_code == 265) m_owner.links()->send_stream(m_frame, u.n);
    if (!complete) packets_lost();
    return 0;
}
