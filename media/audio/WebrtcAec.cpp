/*
 * Runs each near 80-sample block through WebRTC echo control, noise suppression and, when present,
 * voice-gated gain control, with queued far blocks as the echo reference. Far-block activity
 * updates a running average. The last block's activity in a call decides the young-canceller
 * muting of the whole output.
 */
#include "media/audio/WebrtcAec.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr int kRate = 8000;
constexpr int kSuppressFrames = 10;  // 200 ms of muting after a far-end burst
}  // namespace

WebrtcAec::WebrtcAec() {
    m_aec = apm_aec_create(kRate);
    apm_aec_set_config(m_aec, apm_aec_config{2, 0, 0, 0});
    m_agc = apm_agc_create(kRate, 63, 3.0f);
    m_ns = apm_ns_create(kRate);
    apm_ns_set_policy(m_ns, 2);
    m_vad = apm_vad_create(kRate, 1);
}

WebrtcAec::~WebrtcAec() {
    apm_aec_free(m_aec);
    apm_agc_free(m_agc);
    apm_ns_free(m_ns);
    apm_vad_free(m_vad);
}

int WebrtcAec::process(const int16_t* near, int16_t* out, int n) {
    if (n <= 0) return 0;
    if (!m_aec) {
        // Without echo control the far end hears nothing rather than the echo.
        memset(out, 0, size_t(n) * sizeof(int16_t));
        return n;
    }
    // Queued so a remainder under 80 samples waits for the next call: n=100 processes one block
    // and holds 20.
    m_near.write(near, n * 2);

    int16_t block[kBlock];
    int16_t far[kBlock];
    uint32_t activity = 0;
    int bound = 0;
    int blocks = 0;
    // Held-over samples can make up more blocks than the caller's buffer takes: the rest
    // waits for the next call.
    while ((blocks + 1) * kBlock <= n && m_near.read(block, kBlock * 2) == kBlock * 2) {
        // Without a full far block the near block is still processed; activity and bound keep
        // their last values from this call, 0 when none.
        if (m_far.read(far, kBlock * 2) == kBlock * 2) {
            apm_aec_buffer_farend(m_aec, far, kBlock);
            apm_agc_add_farend(m_agc, far, kBlock);
            uint64_t diff = 0;
            activity = aec_activity(far, kBlock, &diff);
            bound = aec_bound(m_far_sum, m_far_count, param3, param4);
            if (activity < 3u * uint32_t(bound)) {
                m_far_sum += diff;
                m_far_count += kBlock - 1;
            }
        }
        int16_t* o = out + blocks * kBlock;
        apm_aec_process(m_aec, block, o, kBlock, 0);
        apm_ns_process(m_ns, o, o, kBlock);
        if (m_agc) {
            // A voiced block sets a hold of 3, so it and the next two unvoiced blocks keep full
            // level; later ones drop to a quarter.
            if (m_vad && apm_vad_process(m_vad, o, kBlock) > 0) m_voice_hold = 3;
            apm_agc_process(m_agc, o, 0, o, kBlock);
            if (m_vad) {
                if (m_voice_hold <= 0) {
                    for (int i = 0; i < kBlock; ++i) o[i] = int16_t(o[i] >> 2);
                } else {
                    --m_voice_hold;
                }
            }
        }
        ++blocks;
    }
    const int total = blocks * kBlock;
    if (total == 0) return 0;

    // Until param6 bursts over 3x the bound, any block over the bound mutes the next 10 calls,
    // dividing output by 64.
    if (m_adapted < param6) {
        if (3u * uint32_t(bound) < activity) {
            ++m_adapted;
            fprintf(stderr, "aec adapted: %d, %d, %u, %d\n", m_adapted, param6, activity, bound);
        }
        if (uint32_t(bound) < activity) m_suppress = kSuppressFrames;
    }
    if (m_suppress > 0) {
        --m_suppress;
        for (int i = 0; i < total; ++i) out[i] = int16_t(out[i] >> 6);
    }
    return total;
}

void WebrtcAec::push_far(const int16_t* far, int n) {
    if (n > 0) m_far.write(far, n * 2);
}

void WebrtcAec::reset() {
    m_near.clear();
    m_far.clear();
}
