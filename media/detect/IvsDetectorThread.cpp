/*
 * Runs a detector on a detached thread that waits on m_wake and then calls the subclass's process
 * until it returns false. wake and restart post the semaphore and set m_run, while halt only
 * clears m_run; each run notices the change through run_ended, which tears down the IVS channel
 * and group. A run takes the camera channels and the group with hold_camera and then calls
 * open_channel, and stop and destroy_group undo these steps even after a set-up that failed
 * part-way. too_many_errors gives the same tear-down after repeated failures.
 */
#include "media/detect/IvsDetectorThread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/Thread.h"
#include "base/ThreadNames.h"
#include "media/video/OrvikVi.h"

IvsDetectorThread::IvsDetectorThread(OrvikVi& vi, ThreadNames& thread_names, int channel, const char* who,
                                     const char* thread_name, const char* start_tag, const char* stop_tag)
    : m_channel(channel), m_vi(vi), m_thread_names(thread_names), m_who(who), m_thread_name(thread_name), m_start_tag(start_tag), m_stop_tag(stop_tag) {
    // The count starts at 0, so the thread blocks until the first wake or restart.
    sem_init(&m_wake, 0, 0);
}

void IvsDetectorThread::thread_main() {
    for (;;) {
        // A failed wait, for example one interrupted by a signal with EINTR, is simply retried.
        while (sem_wait(&m_wake) != 0) {
        }
        // process returns true after giving up, so it runs again at once without another wake.
        while (process()) {
        }
    }
}

void IvsDetectorThread::spawn_thread() {
    Thread t;
    int r = t.start(m_thread_name, [this] { thread_main(); }, registered_in(m_thread_names));
    if (r != 0) {
        errno = r;
        char what[64];
        snprintf(what, sizeof(what), "%s pthread_create", m_who);
        perror(what);
    } else {
        t.detach();
    }
    // The 20 ms pause gives the new thread time to reach its sem_wait, and it happens whether or
    // not creation succeeded.
    usleep(20000);
}

void IvsDetectorThread::wake() {
    // Posts only when no run is active, so repeated wakes during a run leave no extra semaphore
    // counts.
    if (m_run != 0) return;
    sem_post(&m_wake);
    m_run = 1;
}

void IvsDetectorThread::halt() { m_run = 0; }

void IvsDetectorThread::restart() {
    // Posting even during a run leaves a count behind, so once the current run tears down on
    // m_restart, the thread starts the next run without waiting.
    m_restart = 1;
    m_run = 1;
    sem_post(&m_wake);
}

int IvsDetectorThread::acquire_group() {
    if (m_vi.acquire_ivs_group(m_group) < 0) return -1;
    // m_group_created makes destroy_group skip a group that was never acquired, and makes a second
    // destroy_group do nothing.
    m_group_created = 1;
    return 0;
}

int IvsDetectorThread::destroy_group() {
    if (!m_group_created) return 0;
    if (m_vi.release_ivs_group(m_group) < 0) return -1;
    m_group_created = 0;
    return 0;
}

void IvsDetectorThread::hold_camera(int fs) {
    m_vi_held = m_vi.create_channels() == 0 ? 1 : 0;
    acquire_group();
    m_vi.bind(m_vi.m_chn[fs].src, CamCell{CAM_DEV_IVS, m_group, 0});
    // stop later disables the camera only when m_vi_held is 2 and destroys its channels only when
    // it is nonzero, matching what succeeded here.
    if (m_vi_held && m_vi.enable() == 0) m_vi_held = 2;
}

int IvsDetectorThread::open_channel() {
    // Each failure returns -1 with m_started still 0 and m_iface left set, so stop can still
    // unregister, destroy and release it.
    if (cam_ivs_create_chn(m_channel, m_iface) < 0) {
        fprintf(stderr, "%sIMP_IVS_CreateChn(%d) failed\n", m_start_tag, m_channel);
        return -1;
    }
    if (cam_ivs_register_chn(m_group, m_channel) < 0) {
        fprintf(stderr, "%sIMP_IVS_RegisterChn(%d, %d) failed\n", m_start_tag, m_group, m_channel);
        return -1;
    }
    if (cam_ivs_start_recv(m_channel) < 0) {
        fprintf(stderr, "%sIMP_IVS_StartRecvPic(%d) failed\n", m_start_tag, m_channel);
        return -1;
    }
    m_started = 1;
    return 0;
}

int IvsDetectorThread::stop() {
    if (m_started) {
        int r = cam_ivs_stop_recv(m_channel);
        if (r < 0) {
            fprintf(stderr, "%sIMP_IVS_StopRecvPic(%d) failed ret = %d\n", m_stop_tag, m_channel, r);
            return -1;
        }
        sleep(1);
    }
    // A set-up that failed half-way leaves a channel or an interface behind: clear them too,
    // or the next run cannot create its channel.
    if (m_iface) {
        int r = cam_ivs_unregister_chn(m_channel);
        // When the run never started, errors from steps that may never have happened are ignored
        // and the interface is still released.
        if (r < 0 && m_started) {
            fprintf(stderr, "%sIMP_IVS_UnRegisterChn(%d) failed ret = %d\n", m_stop_tag, m_channel, r);
            return -1;
        }
        r = cam_ivs_destroy_chn(m_channel);
        if (r < 0 && m_started) {
            fprintf(stderr, "%sIMP_IVS_DestroyChn(%d) failed ret = %d\n", m_stop_tag, m_channel, r);
            return -1;
        }
        cam_ivs_release(m_iface);
        m_iface = nullptr;
    }
    // The run's hold on the camera is given back whole: disabled as well as destroyed, so the
    // counts do not grow with every run.
    if (m_vi_held) {
        if (m_vi_held == 2) m_vi.disable();
        m_vi.destroy_channels();
        m_vi_held = 0;
    }
    m_started = 0;
    return 0;
}

bool IvsDetectorThread::run_ended() {
    // The run continues only while m_run is set and no restart is pending. A restart clears
    // m_restart but leaves m_run at 1; a halt goes straight to the tear-down.
    if (m_run != 0 && m_restart == 0) return false;
    if (m_run != 0) m_restart = 0;
    stop();
    destroy_group();
    return true;
}

bool IvsDetectorThread::too_many_errors(int& errors, int max) {
    // With max 5, the fifth failure tears the run down. errors is the caller's counter and is not
    // reset here.
    if (++errors < max) return false;
    fprintf(stderr, "%s::process err > 5, restart !\n", m_who);
    stop();
    destroy_group();
    return true;
}
