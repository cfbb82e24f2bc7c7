/*
 * Shares one speaker device between users marked by bits, the talk and the player. open ORs the
 * caller's bit into m_users and opens the device only when it is closed; close clears the bit and
 * shuts the device once no bits remain. When a remaining user has set another format, close and
 * apply_format reopen the device in that format, and write_as refuses audio made for a format the
 * device no longer plays. Each public method other than the constructor takes m_lock, and the
 * private helpers expect it held. ahead compares the samples sent since opening with wall-clock
 * time.
 */
#include "media/audio/ing_ao.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/scoped_lock.h"
#include "platform/audio_sim.h"

ing_ao::ing_ao() {}

ing_ao::~ing_ao() {
    {
        scoped_lock lock(&m_lock);
        // Clearing every user bit first makes the close(0) below shut the device no matter who
        // still held it.
        m_users = 0;
    }
    close(0);
}

void ing_ao::set_format(int rate, int channels) {
    scoped_lock lock(&m_lock);
    m_rate = rate;
    m_channels = channels;
}

// When the device is already open this only records the user, and the device keeps playing its
// current format even if set_format changed m_rate or m_channels.
int ing_ao::open(int user) {
    scoped_lock lock(&m_lock);
    m_users |= user;
    if (m_open) return 0;
    return open_device();
}

int ing_ao::open(int user, int rate, int channels) {
    scoped_lock lock(&m_lock);
    m_users |= user;
    if (m_open) return 0;
    m_rate = rate;
    m_channels = channels;
    return open_device();
}

int ing_ao::open_device() {
    sim_audio_attr attr{};
    attr.sample_rate = m_rate;
    attr.bit_width = 16;
    // Stereo files play as stereo; the talk is mono.
    attr.sound_mode = m_channels == 2 ? 2 : 1;
    attr.frame_count = 2;
    // Samples per device frame, 160 unless m_frame_samples was changed before opening.
    attr.samples_per_frame = m_frame_samples;
    attr.channels = m_channels;
    int ret = sim_ao_set_attr(m_dev_id, &attr);
    if (ret != 0) {
        fprintf(stderr, "ing_ao::open set ao %d attr err ret = %d!\n", m_dev_id, ret);
        m_open = 0;
        return -1;
    }
    // The attributes read back become m_open_rate and m_open_channels, so format_differs and
    // write_as compare against what the device accepted.
    memset(&attr, 0, sizeof attr);
    ret = sim_ao_get_attr(m_dev_id, &attr);
    if (ret != 0) {
        fprintf(stderr, "ing_ao::open get ao %d attr err ret= %d\n", m_dev_id, ret);
        m_open = 0;
        return -1;
    }
    fprintf(stderr, "Audio Out: samplerate:%d, bitwidth:%d, numPerFrm:%d, chnCnt:%d, frmNum:%d\n",
            attr.sample_rate, attr.bit_width, attr.samples_per_frame, attr.channels, attr.frame_count);

    sim_ao_enable(m_dev_id);
    if (sim_ao_enable_chn(m_dev_id, m_chn_id) != 0) {
        fprintf(stderr, "Audio play enable channel failed\n");
        m_open = 0;
        return -1;
    }
    // Clearing the buffer, zeroing m_used and taking a new m_start restart the bookkeeping that
    // ahead relies on, so audio from an earlier opening does not count.
    sim_ao_clear_buf(m_dev_id, m_chn_id);
    m_used = 0;
    gettimeofday(&m_start, nullptr);
    m_open_rate = attr.sample_rate;
    m_open_channels = attr.channels;
    m_open = 1;
    return 0;
}

int ing_ao::close(int user) {
    scoped_lock lock(&m_lock);
    // Clearing a bit this user never set changes nothing; close(0) leaves m_users as it is.
    m_users &= ~user;
    if (m_users) {
        // If close_device fails, the device stays open in its old format and close still returns
        // 0.
        if (m_open && format_differs() && close_device() == 0) return open_device();
        return 0;
    }
    if (!m_open) return 0;
    return close_device();
}

int ing_ao::apply_format() {
    scoped_lock lock(&m_lock);
    // Returns 0 and does nothing when the device is closed or already plays the set format.
    if (!m_open || !format_differs()) return 0;
    if (close_device() != 0) return -1;
    return open_device();
}

bool ing_ao::open_format(int* rate, int* channels) {
    scoped_lock lock(&m_lock);
    if (!m_open) return false;
    *rate = m_open_rate;
    *channels = m_open_channels;
    return true;
}

int ing_ao::close_device() {
    // If any step fails, -1 is returned with m_open still 1, so the device still counts as open in
    // its old format.
    if (sim_ao_flush_buf(m_dev_id, m_chn_id) != 0) {
        fprintf(stderr, "IMP_AO_FlushChnBuf error\n");
        return -1;
    }
    if (sim_ao_disable_chn(m_dev_id, m_chn_id) != 0) {
        fprintf(stderr, "Audio channel disable error\n");
        return -1;
    }
    if (sim_ao_disable(m_dev_id) != 0) {
        fprintf(stderr, "Audio device disable error\n");
        return -1;
    }
    m_open = 0;
    return 0;
}

bool ing_ao::is_open() {
    scoped_lock lock(&m_lock);
    return m_open != 0;
}

int ing_ao::write(const void* buffer, int len) {
    scoped_lock lock(&m_lock);
    return write_locked(buffer, len);
}

int ing_ao::write_as(const void* buffer, int len, int rate, int channels) {
    scoped_lock lock(&m_lock);
    // A closed device falls through to write_locked, which returns -1; only an open device in
    // another format gives 0.
    if (m_open && (rate != m_open_rate || channels != m_open_channels)) return 0;
    return write_locked(buffer, len);
}

int ing_ao::write_locked(const void* buffer, int len) {
    if (!m_open) {
        fprintf(stderr, "ing_ao::write m_used = %d\n", 0);
        return -1;
    }
    sim_audio_frame frame{};
    frame.data = static_cast<const int16_t*>(buffer);
    frame.length = len;
    int ret = sim_ao_send_frame(m_dev_id, m_chn_id, &frame, 0);
    if (ret != 0) {
        fprintf(stderr, "ing_ao::write IMP_AO_SendFrame ret = %d\n", ret);
        return -1;
    }
    // m_used counts samples across all channels: len is in bytes at 2 bytes a sample, so a
    // 640-byte stereo frame adds 320.
    m_used += len / 2;
    return len;
}

void ing_ao::clear() {
    scoped_lock lock(&m_lock);
    if (m_open) sim_ao_clear_buf(m_dev_id, m_chn_id);
}

int ing_ao::set_volume(int volume, int gain) {
    scoped_lock lock(&m_lock);
    if (!m_open) return -1;
    if (sim_ao_set_vol(m_dev_id, m_chn_id, volume) != 0) {
        fprintf(stderr, "Audio Play set volume failed\n");
        return -1;
    }
    int vol = 0;
    if (sim_ao_get_vol(m_dev_id, m_chn_id, &vol) != 0) {
        fprintf(stderr, "Audio Play get volume failed\n");
        return -1;
    }
    if (sim_ao_set_gain(m_dev_id, m_chn_id, gain) != 0) {
        fprintf(stderr, "Audio Record Set Gain failed\n");
        return -1;
    }
    int g = 0;
    if (sim_ao_get_gain(m_dev_id, m_chn_id, &g) != 0) {
        fprintf(stderr, "Audio Record Get Gain failed\n");
        return -1;
    }
    return 0;
}

bool ing_ao::ahead() {
    scoped_lock lock(&m_lock);
    // Falls back to 8000 Hz mono when no format was recorded, which keeps the division below from
    // dividing by zero.
    int rate = m_open_rate > 0 ? m_open_rate : 8000;
    int channels = m_open_channels > 0 ? m_open_channels : 1;
    // Play time in ms of what was sent: 16000 samples at 8000 Hz stereo give 16000 * 1000 / 8000 /
    // 2 = 1000 ms.
    float expected = float(m_used) * 1000.0f / float(rate) / float(channels);
    timeval now;
    gettimeofday(&now, nullptr);
    // labs keeps the elapsed time positive if the clock moved back past m_start; ahead is true
    // while less time has passed than the sent audio takes to play.
    long elapsed = labs(long(now.tv_sec - m_start.tv_sec) * 1000 + long(now.tv_usec - m_start.tv_usec) / 1000);
    return float(elapsed) < expected;
}
