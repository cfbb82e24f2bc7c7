#include "media/H265Encoder.h"

#include "base/SysConfig.h"
#include "base/ThreadNames.h"
#include "media/VideoEncoder.h"

namespace {

constexpr int kVps = 32;
constexpr int kSps = 33;
constexpr int kPps = 34;
constexpr int kIdrWRadl = 19;

int type_at(const uint8_t* p, int i) { return (p[i + 4] >> 1) & 0x3F; }

}  // namespace

H265Encoder::H265Encoder(VideoEncoder& owner, int channel) : MediaEncoder(owner, channel) {
    create_thread("orvik_h265_thread");
}

H265Encoder::~H265Encoder() {
    join_thread();
}

int H265Encoder::process() {
    int ts = 0;
    int n = fetch_frame("H265Encoder", ts);
    if (n < 1) return 0;
    const uint8_t* p = m_frame;
    int len = n;
    const uint8_t* vps = m_vps;
    int vps_len = m_vps_len;
    const uint8_t* sps = m_sps;
    int sps_len = m_sps_len;
    const uint8_t* pps = m_pps;
    int pps_len = m_pps_len;
    if (n >= kSplitMin && start_code_at(m_frame, 0) && type_at(m_frame, 0) == kVps) {
        int sps_at = -1, pps_at = -1;
        for (int i = 0; i + 4 < n; ++i) {
            if (!start_code_at(m_frame, i)) continue;
            int type = type_at(m_frame, i);
            if (type == kSps && sps_at < 0) {
                cache(m_vps, sizeof(m_vps), m_vps_len, m_frame, i, "H265Encoder VPS");
                vps = m_frame;
                vps_len = i;
                sps_at = i;
            } else if (type == kPps && sps_at >= 0 && pps_at < 0) {
                cache(m_sps, sizeof(m_sps), m_sps_len, m_frame + sps_at, i - sps_at, "H265Encoder SPS");
                sps = m_frame + sps_at;
                sps_len = i - sps_at;
                pps_at = i;
            } else if (type == kIdrWRadl && pps_at >= 0) {
                cache(m_pps, sizeof(m_pps), m_pps_len, m_frame + pps_at, i - pps_at, "H265Encoder PPS");
                pps = m_frame + pps_at;
                pps_len = i - pps_at;
                p = m_frame + i;
                len = n - i;
                break;
            }
        }
    }
    int flags = m_owner.flags();
    bool rtp = (flags & VideoEncoder::kRtp) && m_owner.codec() == 265;
    bool complete = true;
    if (rtp) {
        if (len > 4 && type_at(p, 0) == kIdrWRadl) {
            if (vps_len > 0) complete &= m_rtp.pack(m_owner.packets(), uint32_t(ts), vps, vps_len, 0);
            if (sps_len > 0) complete &= m_rtp.pack(m_owner.packets(), uint32_t(ts), sps, sps_len, 0);
            if (pps_len > 0) complete &= m_rtp.pack(m_owner.packets(), uint32_t(ts), pps, pps_len, 1);
        }
        complete &= m_rtp.pack_frame(m_owner.packets(), uint32_t(ts + 10), p, len);
    }
    if ((flags & VideoEncoder::kStream) && g_sys_config.rtsp_code == 265) m_owner.links()->send_stream(m_frame, n);
    if (!complete) packets_lost();
    return 0;
}
