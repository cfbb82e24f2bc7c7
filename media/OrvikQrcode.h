// QR-code reader: while no call is in progress, orvik_qr_thread feeds frame-source channel 2
// (640 x 360) into IVS group 0 with the code-reading detector and tells the user interface each
// new text as "/ui/qrcode/result"; the same text at most once a second.
#pragma once

#include <semaphore.h>
#include <sys/time.h>

#include <atomic>
#include <string>

#include "media/OrvikMove.h"
#include "platform/CameraIvs.h"

class OrvikQrcode {
public:
    static constexpr int kPollMs = 15000;
    static constexpr int kMaxEntries = 3;
    static constexpr int kMinText = 5;
    static constexpr int kRepeatMs = 1000;
    static constexpr int kMaxErrors = 6;

    OrvikQrcode();
    ~OrvikQrcode() {}
    OrvikQrcode(const OrvikQrcode&) = delete;
    OrvikQrcode& operator=(const OrvikQrcode&) = delete;

    void set_links(DetectLinks* links) { m_links = links ? links : &m_no_links; }

    void start_thread();
    void wake();
    void halt();
    void restart();
    int create_group();
    int destroy_group();
    int start();
    int stop();
    int get_result();
    // Reports the texts of one result record as get_result does; the count of entries or 0.
    int take_codes(const IvsCodeResult* result);
    void ui_result(const std::string& text);
    // One reading run; true when it gave up after failed waits and should run again.
    bool process();

    int m_group = 0;
    int m_channel = 1;
    int m_group_created = 0;
    int m_started = 0;
    IvsDetector* m_iface = nullptr;
    sem_t m_wake;
    std::atomic<int> m_run{0};
    std::atomic<int> m_restart{0};
    std::string m_last_text;
    timeval m_last_time{};
    int m_vi_held = 0;  // the run holds the camera's channels: 1 created, 2 also enabled

private:
    static void* thread_main(void* arg);

    DetectLinks m_no_links;
    DetectLinks* m_links = &m_no_links;
};

extern OrvikQrcode g_orvik_qrcode;
