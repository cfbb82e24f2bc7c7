// The speaker: a thin wrapper over the chip's audio output, shared by the talk pipeline and
// the media player through user bits.
#pragma once

#include <pthread.h>

#include <sys/time.h>

#include "base/Mutex.h"

class ing_ao {
public:
    enum { kUserTalk = 1, kUserPlayer = 2 };

    ing_ao();
    ~ing_ao();
    ing_ao(const ing_ao&) = delete;
    ing_ao& operator=(const ing_ao&) = delete;

    // Taken at the next open, or when a user closes while another keeps the device.
    void set_format(int rate, int channels);
    // 0 also when already open for another user.
    int open(int user);
    // As open; a device this user opens plays in this format. One another user holds keeps
    // the format it plays and the one set for it (the talk's): the player converts to it.
    int open(int user, int rate, int channels);
    // The device closes only when the last user has gone. When the one that stays set another
    // format meanwhile (a talk that began while the player held the device), it is reopened
    // in that format.
    int close(int user);
    // Reopens the open device in the format set when it plays another: the talk's format from
    // its first frame, also on a device a ringing run or the player opened. 0, or -1.
    int apply_format();
    // The format the open device plays; false while it is closed.
    bool open_format(int* rate, int* channels);
    // Blocks while the device queue is full; len, or -1. The lock is held meanwhile (one
    // device frame at most), so a reopen never comes between a write's check and its frame.
    int write(const void* buffer, int len);
    // As write, for audio made for this format: 0, and nothing played, when the device plays
    // another (it was reopened since the caller looked).
    int write_as(const void* buffer, int len, int rate, int channels);
    // Drops queued output.
    void clear();
    int set_volume(int volume, int gain);
    // True while audio handed to the device has not been played yet.
    bool ahead();
    bool is_open();

    // The device's state below is the talk's and the player's: read and changed under m_lock.
    int m_open = 0;
    int m_rate = 8000;
    int m_channels = 1;
    // The format the open device plays.
    int m_open_rate = 8000;
    int m_open_channels = 1;
    int m_dev_id = 0;
    int m_chn_id = 0;
    int m_frame_samples = 160;
    // Samples handed to the device since it opened.
    int m_used = 0;
    timeval m_start{};
    int m_users = 0;
    Mutex m_lock;

private:
    // The caller holds m_lock.
    bool format_differs() const { return m_open_rate != m_rate || m_open_channels != m_channels; }
    int open_device();
    int close_device();
    int write_locked(const void* buffer, int len);
};
