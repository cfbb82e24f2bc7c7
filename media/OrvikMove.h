// Person detection: while no call is in progress, orvik_move_thread feeds frame-source
// channel 3 (640 x 480) into IVS group 0, polls the detector every 500 ms and, at most once per
// "/sys/motion/timeout" seconds, asks the encoder manager for a snapshot marked as a motion
// report; the manager hands the file back to send_result, which tells the user interface.
#pragma once

#include <semaphore.h>
#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "platform/CameraIvs.h"

// What the detectors need from the daemon; the defaults see no call.
class DetectLinks {
public:
    virtual ~DetectLinks() = default;
    // True while a call is in progress: detection pauses.
    virtual bool busy() { return false; }
};

class OrvikMove {
public:
    static constexpr int kMaxPersons = 5;
    static constexpr int kPollMs = 500;
    // A poll that sees no processed picture for this long counts as failed.
    static constexpr int kPollWaitMs = 2000;
    static constexpr int kMaxErrors = 6;

    OrvikMove();
    ~OrvikMove() {}
    OrvikMove(const OrvikMove&) = delete;
    OrvikMove& operator=(const OrvikMove&) = delete;

    void set_links(DetectLinks* links) { m_links = links ? links : &m_no_links; }

    void start_thread();
    void wake();
    void halt();
    void restart();
    void report();
    void send_result(const char* path);
    int create_group(int width, int height);
    int destroy_group();
    int start();
    int stop();
    int poll();
    // One detection run; true when it gave up after failed polls and should run again.
    bool process();

    // The parameter record given to the detector, from the configuration.
    void fill_param(uint8_t* record) const;

    int m_group = 0;
    int m_channel = 0;
    int m_width = 0, m_height = 0;
    int m_group_created = 0;
    int m_started = 0;
    time_t m_last_report = 0;
    IvsDetector* m_iface = nullptr;
    sem_t m_wake;
    std::atomic<int> m_run{0};
    std::atomic<int> m_restart{0};
    int m_count = 0;
    int m_boxes[kMaxPersons][4] = {};
    int m_confidence[kMaxPersons] = {};
    timeval m_started_at{};
    int m_frames = 0;
    int m_vi_held = 0;  // the run holds the camera's channels: 1 created, 2 also enabled

private:
    static void* thread_main(void* arg);

    // The kept persons are written by the detector's thread and read by the encoder's.
    std::mutex m_result_lock;
    DetectLinks m_no_links;
    DetectLinks* m_links = &m_no_links;
};

extern OrvikMove g_orvik_move;
