// Plays audio files on the speaker outside calls: requests queue up (at most 3) and the
// player's own thread, started by the first request, plays them one after another at the
// device's pace. It never takes the speaker from a talk; on a speaker a panel's ringing call
// holds open, files are converted to the format it plays.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <memory>

#include "base/Mutex.h"
#include "base/Thread.h"
#include "base/ring_buffer.h"
#include "media/files/ff_audio_file.h"

class ThreadNames;
class ing_ao;

// What the player asks of the rest of the daemon; the defaults: no talk, no attenuation.
class MediaPlayerLinks {
public:
    virtual ~MediaPlayerLinks() = default;
    // The talk audio pipeline holds the speaker.
    virtual bool talk_active() { return false; }
    // Right shift of every played sample (/sys/volume/music).
    virtual int music_shift() { return 0; }
};

class MediaPlayer {
public:
    static constexpr int kRequestBytes = 132;
    static constexpr int kMaxWaiting = 3;
    static constexpr int kPcmBytes = 32768;
    static constexpr int kMaxShift = 15;
    static constexpr int kRetryMs = 1000;

    // Keeps references only; the player's thread registers in `thread_names`.
    MediaPlayer(ing_ao& ao, ThreadNames& thread_names);
    ~MediaPlayer();
    MediaPlayer(const MediaPlayer&) = delete;
    MediaPlayer& operator=(const MediaPlayer&) = delete;

    // Set before the first play; null restores the defaults.
    void set_links(MediaPlayerLinks* links);
    void play(const char* path, int cycle);
    void stop();
    bool playing() const { return m_playing != 0; }

    // The file playing; opened outside m_lock and handed over under it.
    std::unique_ptr<ff_audio_file> m_file;
    ring_buffer m_queue{8192};
    std::atomic<int> m_stop{0};
    std::atomic<int> m_cycle{0};
    sem_t m_sem;
    Mutex m_lock;
    int m_gain = 21;
    int m_volume = 60;

private:
    struct Request {
        char path[128];
        int cycle;
    };
    static_assert(sizeof(Request) == kRequestBytes, "a request is 132 bytes");

    void thread_main();
    void wait();
    void process();
    int open(const char* path);
    // Converts what is decoded from now on to the format the open speaker plays, when it
    // differs: 1 converted anew, 0 nothing to do, -1 no converter (the file is closed).
    // Gives the format decoded from now on.
    int follow_device(int* rate, int* channels);
    int follow_device_locked();
    int decode(ring_buffer& pcm);
    void close();
    void play_frames(ring_buffer& pcm);
    void pause_ms(int ms);

    ing_ao& m_ao;
    ThreadNames& m_thread_names;
    MediaPlayerLinks m_no_links;
    MediaPlayerLinks* m_links = &m_no_links;
    std::atomic<int> m_playing{0};
    std::atomic<int> m_thread_started{0};
    std::atomic<int> m_quit{0};
    Thread m_thread;
    bool m_joinable = false;
};
