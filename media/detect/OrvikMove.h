// Person detection: while no call is in progress, orvik_move_thread feeds frame-source
// channel 3 (640 x 480) into IVS group 0, polls the detector every 500 ms and, at most once per
// "/sys/motion/timeout" seconds, asks the encoder manager for a snapshot marked as a motion
// report; the manager hands the file back to send_result, which tells the user interface.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <mutex>

#include "base/Mutex.h"
#include "media/detect/IvsDetectorThread.h"

class SysConfig;
class VideoEncoder;

class OrvikMove : public IvsDetectorThread {
public:
    static constexpr int kMaxPersons = 5;
    static constexpr int kPollMs = 500;
    // A poll that sees no processed picture for this long counts as failed.
    static constexpr int kPollWaitMs = 2000;
    static constexpr int kMaxErrors = 6;

    // The configuration is read at each run; a report asks encoder for its snapshot.
    OrvikMove(SysConfig& config, OrvikVi& vi, VideoEncoder& encoder, ThreadNames& thread_names);

    void start_thread();
    void report();
    void send_result(const char* path);
    int create_group(int width, int height);
    int start();
    int poll();
    // One detection run; true when it gave up after failed polls and should run again.
    bool process() override;

    // The parameter record given to the detector, from the configuration.
    void fill_param(uint8_t* record) const;

    int m_width = 0, m_height = 0;
    time_t m_last_report = 0;
    int m_count = 0;
    int m_boxes[kMaxPersons][4] = {};
    int m_confidence[kMaxPersons] = {};
    timeval m_started_at{};
    int m_frames = 0;

private:
    SysConfig& m_config;
    VideoEncoder& m_encoder;
    // The kept persons are written by the detector's thread and read by the encoder's.
    Mutex m_result_lock;
};
