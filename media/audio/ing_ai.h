// The microphone: a thin wrapper over the chip's audio input device and channel.
#pragma once

#include <pthread.h>

#include <atomic>

#include "base/Mutex.h"

class ing_ai {
public:
    ing_ai();
    ~ing_ai();
    ing_ai(const ing_ai&) = delete;
    ing_ai& operator=(const ing_ai&) = delete;

    // Used at the next open.
    void set_format(int rate, int channels);
    // -1 also when already open: the input is never reopened underneath its reader.
    int open();
    int close();
    // 0 when a frame is ready within timeout_ms.
    int poll(int timeout_ms);
    // Copies at most len bytes of one captured frame; the count, or -1.
    int read(void* buffer, int len);
    int set_volume(int volume, int gain);
    bool is_open() const { return m_open != 0; }

    std::atomic<int> m_open{0};
    int m_rate = 8000;
    int m_channels = 1;
    int m_dev_id = 1;
    int m_chn_id = 0;
    Mutex m_lock;
};
