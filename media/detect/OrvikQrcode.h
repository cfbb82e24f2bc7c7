// QR-code reader: while no call is in progress, orvik_qr_thread feeds frame-source channel 2
// (640 x 360) into IVS group 0 with the code-reading detector and tells the user interface each
// new text as "/ui/qrcode/result"; the same text at most once a second.
#pragma once

#include <sys/time.h>

#include <string>

#include "media/detect/IvsDetectorThread.h"
#include "media/detect/OrvikMove.h"

class SysConfig;

class OrvikQrcode : public IvsDetectorThread {
public:
    static constexpr int kPollMs = 15000;
    static constexpr int kMaxEntries = 3;
    static constexpr int kMinText = 5;
    static constexpr int kRepeatMs = 1000;
    static constexpr int kMaxErrors = 6;

    // The configuration is read at each run; vi's record 2 gives the picture size.
    OrvikQrcode(SysConfig& config, OrvikVi& vi, ThreadNames& thread_names);

    void start_thread();
    int create_group() { return acquire_group(); }
    int start();
    // Takes and reports the next result of the reader: 1 texts came, 0 none, -1 failed.
    // Virtual: a test hands in results of its own.
    virtual int get_result();
    // One pass of the reading loop: get_result's answer, or kBusy (after a pause) while a call
    // is in progress.
    static constexpr int kBusy = 2;
    int read_once();
    // Marks the start of a read; its texts are told only if no call begins before they are.
    void begin_read() { m_read_calls = m_links->calls_begun(); }
    // Reports the texts of one result record as get_result does; the count of entries or 0.
    int take_codes(const IvsCodeResult* result);
    void ui_result(const std::string& text);
    // One reading run; true when it gave up after failed waits and should run again.
    bool process() override;

    std::string m_last_text;
    timeval m_last_time{};

private:
    SysConfig& m_config;
    unsigned long m_read_calls = 0;
};
