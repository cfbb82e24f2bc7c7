// The camera's frame-source channels and its LED. Channel 0 feeds the H.264 encoder, 1 the
// H.265 encoder, 2 the QR reader and 3 (pictures of 2) the person detector. Several users
// hold the channels at once, so creating and enabling are counted under one mutex: the first
// user creates or enables all four, the last one destroys or disables them.
#pragma once

#include <atomic>
#include <mutex>

#include "base/Mutex.h"
#include "platform/CameraVideo.h"

class SysConfig;

struct vi_channel {
    int index;
    int enable;
    int profile;
    CamFsAttr attr;
    CamCell src;  // frame source
    CamCell dst;  // encoder group
};

// The LED line, filled by the daemon (GPIO "cam_led").
class CameraLed {
public:
    virtual ~CameraLed() = default;
    // Opens the line as an output, driven low.
    virtual void open() {}
    virtual void write(int value) {}
};

class OrvikVi {
public:
    static constexpr int kChannels = 4;
    static constexpr int kEvHigh = 10000;
    static constexpr int kEvLow = 200;
    static constexpr int kReadings = 6;

    // Keeps both references: the picture format is read from config and the LED is driven
    // only on a panel, each when it is used.
    OrvikVi(SysConfig& config, const int& panel);
    ~OrvikVi() = default;
    OrvikVi(const OrvikVi&) = delete;
    OrvikVi& operator=(const OrvikVi&) = delete;

    // Plugs in the LED line and opens it; null: no LED.
    void set_led_line(CameraLed* led);

    int create_channels();
    int destroy_channels();
    int enable();
    int disable();
    int bind(const CamCell& src, const CamCell& dst);
    int unbind(const CamCell& src, const CamCell& dst);
    // IVS group shared by the person detector and the code reader: the first user creates it,
    // the last one destroys it, so one stopping does not pull it from under the other.
    int acquire_ivs_group(int group);
    int release_ivs_group(int group);
    int ivs_group_refs() const { return m_ivs_refs; }
    void set_led(int value);
    void reset_detect();
    // One light test from the exposure the ISP reports.
    void detect();
    // Thresholds of "/talk/light/set"; they hold until the next reset_detect.
    void set_thresholds(int ev_high, int ev_low);
    // Picture size of records 0 and 1 by "/sys/video/format".
    void apply_format(int format);
    // For callers and tests: the counts and the LED state.
    int create_refs() const { return m_create_refs; }
    int enable_refs() const { return m_enable_refs; }

    int m_create_refs = 0;
    int m_enable_refs = 0;
    int m_ivs_refs = 0;
    std::atomic<int> m_led{0};
    vi_channel m_chn[kChannels];
    int m_dark = 0;
    int m_light = 0;
    std::atomic<int> m_ev_high{kEvHigh};
    std::atomic<int> m_ev_low{kEvLow};

private:
    SysConfig& m_config;
    const int& m_panel;
    Mutex m_lock;
    // The LED's state and line: set from the encoder, detector and omsg threads.
    Mutex m_led_lock;
    CameraLed m_no_led;
    CameraLed* m_led_line = &m_no_led;
};
