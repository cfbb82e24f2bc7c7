// What the person detector and the QR-code reader share: a detached thread that sleeps until
// woken and then runs its detector, the IVS group and channel of one run, the hold on the
// camera's channels, and the tear-down when the run is halted, restarted or keeps failing.
#pragma once

#include <semaphore.h>

#include <atomic>

#include "platform/CameraIvs.h"

class OrvikVi;
class ThreadNames;

// What the detectors need from the daemon; the defaults see no call.
class DetectLinks {
public:
    virtual ~DetectLinks() = default;
    // True while a call is in progress: detection pauses.
    virtual bool busy() { return false; }
    // Calls begun so far: a read that saw it change began before a call and is not told.
    virtual unsigned long calls_begun() { return 0; }
};

class IvsDetectorThread {
public:
    virtual ~IvsDetectorThread() {}
    IvsDetectorThread(const IvsDetectorThread&) = delete;
    IvsDetectorThread& operator=(const IvsDetectorThread&) = delete;

    void set_links(DetectLinks* links) { m_links = links ? links : &m_no_links; }

    void wake();
    void halt();
    void restart();
    int destroy_group();
    int stop();
    // One run; true when it gave up after failures and should run again.
    virtual bool process() = 0;

    int m_group = 0;
    int m_channel;
    int m_group_created = 0;
    int m_started = 0;
    IvsDetector* m_iface = nullptr;
    sem_t m_wake;
    std::atomic<int> m_run{0};
    std::atomic<int> m_restart{0};
    int m_vi_held = 0;  // the run holds the camera's channels: 1 created, 2 also enabled

protected:
    // vi holds the camera's channels and the IVS group; the thread registers in thread_names.
    // who names the class in messages; the tags lead the start and stop failure messages.
    IvsDetectorThread(OrvikVi& vi, ThreadNames& thread_names, int channel, const char* who,
                      const char* thread_name, const char* start_tag, const char* stop_tag);
    // Creates the detached thread and gives it a moment to reach its wait.
    void spawn_thread();
    int acquire_group();
    // Takes the camera's channels and the group and feeds frame-source channel fs into it.
    void hold_camera(int fs);
    // Creates, registers and starts the channel of m_iface.
    int open_channel();
    // Tears the run down when it was halted or asked to restart; true when it did.
    bool run_ended();
    // Counts a failure; tears the run down and returns true once there were max of them.
    bool too_many_errors(int& errors, int max);

    DetectLinks m_no_links;
    DetectLinks* m_links = &m_no_links;
    OrvikVi& m_vi;

private:
    void thread_main();

    ThreadNames& m_thread_names;
    const char* m_who;
    const char* m_thread_name;
    const char* m_start_tag;
    const char* m_stop_tag;
};
