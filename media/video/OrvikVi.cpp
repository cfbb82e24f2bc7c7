/*
 * Holds the frame-source channel settings and shares their lifetime. Channel creation, enabling
 * and the IVS group are each reference counted under m_lock: the first call does the hardware work
 * and the last release undoes it. Day/night detection runs through detect(). It reads the exposure
 * on each call, counts dark and light readings against two thresholds, and switches the LED
 * through set_led, which only acts on panel 1.
 */
#include "media/video/OrvikVi.h"

#include <cstdio>

#include "base/SysConfig.h"
#include "platform/CameraIvs.h"
#include "platform/CameraSystem.h"

namespace {

constexpr int kPixFmtNv12 = 10;
constexpr int kFps = 25;

// Frame-source group index feeds encoder group index, at 25/1 frames per second.
vi_channel make_channel(int index, int profile, int w, int h, CamCrop crop, CamScaler scaler, int nr_vbs, int type) {
    vi_channel c{};
    c.index = index;
    c.enable = 1;
    c.profile = profile;
    c.attr.pic_width = w;
    c.attr.pic_height = h;
    c.attr.pix_fmt = kPixFmtNv12;
    c.attr.crop = crop;
    c.attr.scaler = scaler;
    c.attr.fps_num = kFps;
    c.attr.fps_den = 1;
    c.attr.nr_vbs = nr_vbs;
    c.attr.type = type;
    c.src = CamCell{CAM_DEV_FS, index, 0};
    c.dst = CamCell{CAM_DEV_ENC, index, 0};
    return c;
}

}  // namespace

OrvikVi::OrvikVi(SysConfig& config, const int& panel) : m_config(config), m_panel(panel) {
    m_chn[0] = make_channel(0, CAM_PROFILE_H264_BASELINE, 1920, 1080, {0, 0, 0, 1920, 1080}, {0, 1920, 1080}, 2, 0);
    m_chn[1] = make_channel(1, CAM_PROFILE_H265_MAIN, 640, 480, {0, 0, 0, 640, 480}, {1, 640, 480}, 2, 0);
    m_chn[2] = make_channel(2, CAM_PROFILE_H265_MAIN, 640, 480, {0, 0, 0, 1920, 1080}, {1, 640, 360}, 3, 0);
    m_chn[3] = make_channel(3, CAM_PROFILE_H265_MAIN, 640, 480, {0, 0, 0, 640, 480}, {1, 640, 480}, 2, 1);
}

// A null line falls back to m_no_led, so set_led always has a line to write.
void OrvikVi::set_led_line(CameraLed* led) {
    m_led_line = led ? led : &m_no_led;
    m_led_line->open();
}

// Format 3 gives 1920x1080 without scaling, format 2 gives 1280x720 and any other 640x480, both
// scaled. Only channels 0 and 1 change.
void OrvikVi::apply_format(int format) {
    int w = 640, h = 480, scaler = 1;
    if (format == 3) {
        w = 1920;
        h = 1080;
        scaler = 0;
    } else if (format == 2) {
        w = 1280;
        h = 720;
    }
    for (int i = 0; i < 2; ++i) {
        CamFsAttr& a = m_chn[i].attr;
        a.pic_width = w;
        a.pic_height = h;
        a.scaler = CamScaler{scaler, w, h};
    }
}

int OrvikVi::create_channels() {
    MutexLock hold(m_lock);
    // The format is applied on every call, but it reaches the hardware only when the channels are
    // first created.
    apply_format(m_config.snapshot()->video_format);
    if (m_create_refs != 0) {
        ++m_create_refs;
        return 0;
    }
    for (vi_channel& c : m_chn) {
        if (!c.enable) continue;
        // A failure leaves m_create_refs at 0, so the next call starts again from the first
        // channel.
        if (cam_fs_create_chn(c.index, &c.attr) < 0) {
            fprintf(stderr, "IMP_FrameSource_CreateChn(chn%d) error !\n", c.index);
            return -1;
        }
        if (cam_fs_set_chn_attr(c.index, &c.attr) < 0) {
            fprintf(stderr, "IMP_FrameSource_SetChnAttr(m_chn%d) error !\n", c.index);
            return -1;
        }
    }
    cam_fs_set_source(3, 2);
    // Set only after every channel succeeded; later calls just count.
    m_create_refs = 1;
    return 0;
}

int OrvikVi::destroy_channels() {
    MutexLock hold(m_lock);
    // A release with no matching creation is ignored.
    if (m_create_refs < 1) return 0;
    if (--m_create_refs != 0) return 0;
    for (vi_channel& c : m_chn) {
        if (!c.enable) continue;
        int r = cam_fs_destroy_chn(c.index);
        if (r < 0) {
            fprintf(stderr, "IMP_FrameSource_DestroyChn(%d) error: %d\n", c.index, r);
            return -1;
        }
    }
    return 0;
}

int OrvikVi::enable() {
    MutexLock hold(m_lock);
    if (m_enable_refs != 0) {
        ++m_enable_refs;
        return 0;
    }
    for (vi_channel& c : m_chn) {
        if (!c.enable) continue;
        int r = cam_fs_enable_chn(c.index);
        if (r < 0) {
            fprintf(stderr, "IMP_FrameSource_EnableChn(%d) error: %d\n", c.index, r);
            return -1;
        }
    }
    // set_led compares against this value, so it restarts at 0 with the first enable.
    m_led = 0;
    m_enable_refs = 1;
    return 0;
}

int OrvikVi::disable() {
    MutexLock hold(m_lock);
    if (m_enable_refs < 1) return 0;
    if (--m_enable_refs != 0) return 0;
    for (vi_channel& c : m_chn) {
        if (!c.enable) continue;
        int r = cam_fs_disable_chn(c.index);
        if (r < 0) {
            fprintf(stderr, "IMP_FrameSource_DisableChn(%d) error: %d\n", c.index, r);
            return -1;
        }
    }
    return 0;
}

int OrvikVi::bind(const CamCell& src, const CamCell& dst) {
    MutexLock hold(m_lock);
    if (cam_system_bind(&src, &dst) < 0) {
        fprintf(stderr, "Bind FrameSource and Encoder failed src[%d, %d, %d], dst[%d, %d, %d]!\n", src.device,
                src.group, src.output, dst.device, dst.group, dst.output);
        return -1;
    }
    return 0;
}

int OrvikVi::unbind(const CamCell& src, const CamCell& dst) {
    MutexLock hold(m_lock);
    if (cam_system_unbind(&src, &dst) < 0) {
        fprintf(stderr, "UnBind FrameSource and Encoder failed !\n");
        return -1;
    }
    return 0;
}

int OrvikVi::acquire_ivs_group(int group) {
    MutexLock hold(m_lock);
    // Only the first acquire creates the group. A failed create is not counted.
    if (m_ivs_refs == 0) {
        int r = cam_ivs_create_group(group);
        if (r < 0) {
            fprintf(stderr, "IMP_IVS_CreateGroup(%d) failed ret = %d\n", group, r);
            return -1;
        }
    }
    ++m_ivs_refs;
    return 0;
}

int OrvikVi::release_ivs_group(int group) {
    MutexLock hold(m_lock);
    if (m_ivs_refs < 1) return 0;
    // A failed destroy keeps the count at 1, so a later release tries again.
    if (m_ivs_refs == 1) {
        int r = cam_ivs_destroy_group(group);
        if (r < 0) {
            fprintf(stderr, "IMP_IVS_DestroyGroup(%d) failed ret = %d\n", group, r);
            return -1;
        }
    }
    --m_ivs_refs;
    return 0;
}

void OrvikVi::set_led(int value) {
    // Only panel 1 has the LED.
    if (m_panel != 1) return;
    MutexLock hold(m_led_lock);
    if (value == m_led) return;
    // Values other than 0 and 1 are recorded but not written. A value of 2, for example, makes
    // m_led nonzero, so detect() then counts light readings.
    if (value == 0 || value == 1) m_led_line->write(value);
    m_led = value;
}

// Restores the default thresholds and counters, day mode and LED off.
void OrvikVi::reset_detect() {
    m_ev_high = kEvHigh;
    m_dark = m_light = 0;
    m_ev_low = kEvLow;
    cam_tuning_set_running_mode(CAM_RUNNING_DAY);
    set_led(0);
}

void OrvikVi::set_thresholds(int ev_high, int ev_low) {
    m_ev_high = ev_high;
    m_ev_low = ev_low;
}

void OrvikVi::detect() {
    CamEvAttr ev{};
    int r = cam_tuning_get_ev(&ev);
    if (r != 0) {
        fprintf(stderr, "OrvikVi::detect IMP_ISP_Tuning_GetEVAttr err(ret = %d) !\n", r);
        return;
    }
    int e = int(ev.ev);
    // An exposure above m_ev_high counts as dark. Any other reading takes one off the dark count,
    // so kReadings dark readings must outweigh the others before the LED goes on. Past that point
    // each dark reading calls set_led(1) again, which ignores the repeated value.
    if (e > m_ev_high) {
        if (++m_dark >= kReadings) set_led(1);
    } else if (m_dark >= 1) {
        --m_dark;
    }
    // Light readings are counted only while the LED is not 0. m_light is cleared only by
    // reset_detect.
    if (m_led != 0 && e < m_ev_low) {
        if (++m_light >= kReadings) set_led(0);
    }
}
