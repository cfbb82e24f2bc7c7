/*
 * Drives the chip's audio input through the sim_ai calls. open sets the device attributes and
 * reads them back, enables the device, sets and reads the channel's frame depth, and then enables
 * the channel; close disables the channel and then the device. Capture is a poll followed by a
 * read, which copies one frame out and hands it back to the device. open, close and set_volume
 * take m_lock, while poll and read check only the atomic m_open flag.
 */
#include "media/audio/ing_ai.h"

#include <cstdio>
#include <cstring>

#include "base/scoped_lock.h"
#include "platform/audio_sim.h"

namespace {
// Samples per device frame: at the default 8000 Hz, 160 samples make 20 ms.
constexpr int kFrameSamples = 160;
// Number of frames the channel may queue, set at open.
constexpr int kFrameDepth = 2;
}  // namespace

ing_ai::ing_ai() {}

ing_ai::~ing_ai() {
    // Closing here disables the channel and the device if they are still open; a failure is only
    // logged.
    close();
}

// Takes no lock and does not touch an open device; the values apply at the next open.
void ing_ai::set_format(int rate, int channels) {
    m_rate = rate;
    m_channels = channels;
}

int ing_ai::open() {
    scoped_lock lock(&m_lock);
    if (m_open) return -1;

    sim_audio_attr attr{};
    attr.sample_rate = m_rate;
    attr.bit_width = 16;
    attr.sound_mode = 1;
    attr.frame_count = 2;
    attr.samples_per_frame = kFrameSamples;
    attr.channels = m_channels;
    int ret = sim_ai_set_attr(m_dev_id, &attr);
    if (ret != 0) {
        fprintf(stderr, "ing_ai::open set ai %d attr err ret = %d!\n", m_dev_id, ret);
        m_open = 0;
        return -1;
    }
    // The attributes are cleared and read back so the log line shows what the device accepted
    // rather than what was asked for.
    memset(&attr, 0, sizeof attr);
    ret = sim_ai_get_attr(m_dev_id, &attr);
    if (ret != 0) {
        fprintf(stderr, "ing_ai::open get ai %d attr err ret= %d\n", m_dev_id, ret);
        m_open = 0;
        return -1;
    }
    fprintf(stderr, "Audio In: samplerate:%d, bitwidth:%d, numPerFrm:%d, chnCnt:%d, frmNum:%d\n",
            attr.sample_rate, attr.bit_width, attr.samples_per_frame, attr.channels, attr.frame_count);

    if (sim_ai_enable(m_dev_id) != 0) {
        fprintf(stderr, "enable ai %d err\n", m_dev_id);
        sim_ai_disable(m_dev_id);
        m_open = 0;
        return -1;
    }
    ret = sim_ai_set_chn_depth(m_dev_id, m_chn_id, kFrameDepth);
    if (ret != 0) {
        fprintf(stderr, "set ai %d channel %d attr err: %d\n", m_dev_id, m_chn_id, ret);
        sim_ai_disable(m_dev_id);
        return -1;
    }
    // The depth read back is not compared with kFrameDepth; only the success of the call matters.
    int depth = 0;
    ret = sim_ai_get_chn_depth(m_dev_id, m_chn_id, &depth);
    if (ret != 0) {
        fprintf(stderr, "get ai %d channel %d attr err: %d\n", m_dev_id, m_chn_id, ret);
        sim_ai_disable(m_dev_id);
        return -1;
    }
    sim_ai_enable_chn(m_dev_id, m_chn_id);
    m_open = 1;
    return 0;
}

int ing_ai::close() {
    scoped_lock lock(&m_lock);
    // Closing an input that is already closed returns 0. A failed disable returns -1 and leaves
    // m_open set, so close can be called again.
    if (!m_open) return 0;
    if (sim_ai_disable_chn(m_dev_id, m_chn_id) != 0) {
        fprintf(stderr, "Audio channel disable error\n");
        return -1;
    }
    if (sim_ai_disable(m_dev_id) != 0) {
        fprintf(stderr, "Audio device disable error\n");
        return -1;
    }
    m_open = 0;
    return 0;
}

int ing_ai::poll(int timeout_ms) {
    // poll and read are guarded only by the atomic m_open, so they never wait on a concurrent
    // open, close or set_volume.
    if (!m_open) return -1;
    int ret = sim_ai_poll(m_dev_id, m_chn_id, timeout_ms);
    if (ret != 0) {
        fprintf(stderr, "Audio Polling Frame Data error\n");
        return ret;
    }
    return 0;
}

int ing_ai::read(void* buffer, int len) {
    if (!m_open) return -1;
    sim_audio_frame frame{};
    int ret = sim_ai_get_frame(m_dev_id, m_chn_id, &frame, 1);
    if (ret != 0) {
        fprintf(stderr, "ing_ai::read ret = %x\n", ret);
        return -1;
    }
    // Frame bytes beyond len are dropped. With a 320-byte frame (160 samples of 16 bits) and len
    // 256, 256 bytes are copied and the rest is lost when the frame is released. A negative length
    // copies nothing.
    int n = frame.length < len ? frame.length : len;
    if (n < 0) n = 0;
    memcpy(buffer, frame.data, size_t(n));
    sim_ai_release_frame(m_dev_id, m_chn_id, &frame);
    return n;
}

// Sets the volume and then the gain. The values read back are only logged and never compared. A
// failure returns -1 and keeps whatever was already set.
int ing_ai::set_volume(int volume, int gain) {
    scoped_lock lock(&m_lock);
    if (!m_open) return -1;
    if (sim_ai_set_vol(m_dev_id, m_chn_id, volume) != 0) {
        fprintf(stderr, "Audio Record set volume failed\n");
        return -1;
    }
    int vol = 0;
    if (sim_ai_get_vol(m_dev_id, m_chn_id, &vol) != 0) {
        fprintf(stderr, "Audio Record get volume failed\n");
        return -1;
    }
    fprintf(stderr, "Audio In GetVol  vol : %d\n", vol);
    if (sim_ai_set_gain(m_dev_id, m_chn_id, gain) != 0) {
        fprintf(stderr, "Audio Record Set Gain failed\n");
        return -1;
    }
    int g = 0;
    if (sim_ai_get_gain(m_dev_id, m_chn_id, &g) != 0) {
        fprintf(stderr, "Audio Record Get Gain failed\n");
        return -1;
    }
    fprintf(stderr, "Audio In GetGain  gain : %d\n", g);
    return 0;
}
