// Prompts: a short audio file mixed into the talk, towards the far end (mode 0) or into the
// local playback (any other mode). No thread of its own: the local media server's loop and
// the recorder's thread pump the decoding; the audio thread takes one frame at a time.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/Mutex.h"
#include "base/ring_buffer.h"
#include "media/files/ff_audio_file.h"

class AudioPrompt {
public:
    static constexpr int kQueueBytes = 16000;
    static constexpr int kAheadBytes = 2048;

    AudioPrompt();
    ~AudioPrompt();
    AudioPrompt(const AudioPrompt&) = delete;
    AudioPrompt& operator=(const AudioPrompt&) = delete;

    // Ignored while a prompt is in progress, and for a path outside the media folders.
    void start(const char* path);
    // One decoding step; 1 when it did work and wants to run again soon, else 0.
    int process();
    // Adds len bytes of queued prompt samples to pcm, saturating; nothing when fewer wait.
    void mix(int16_t* pcm, int len);
    // Drops the file (queued samples stay); the talk pipeline calls it at each run's ends.
    void close();
    bool active() const { return m_active != 0; }

    // The open prompt file; opened outside m_lock and handed over under it.
    std::unique_ptr<ff_audio_file> m_file;
    char m_path[128] = {0};
    std::atomic<int> m_active{0};
    ring_buffer m_pcm{kQueueBytes};
    Mutex m_lock;
    // Written by the "/talk/prompt" handler, read by the audio thread.
    std::atomic<int> m_mode{0};

private:
    void close_locked();
    // One pump opens the requested file; a request started or closed meanwhile makes its
    // file unwanted.
    bool m_opening = false;
    unsigned m_request = 0;
};
