// One hardware encoder channel of the camera and the thread that drains it: an access unit at
// a time, IDR pictures forced for a few seconds after creation or a key-frame request, the
// latest parameter sets kept, and the data handed to the RTP packetizer of its codec and to
// the local stream as the manager's demand says, frame by frame.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/Mutex.h"
#include "base/Thread.h"

class VideoEncoder;

// Milliseconds between t and now, as an absolute value.
int elapsed_ms(const timeval& t);

class MediaEncoder {
public:
    static constexpr int kFrameBytes = 1048576;
    static constexpr int kFirstKeyMs = 200;
    static constexpr int kSecondKeyMs = 3000;
    static constexpr int kFetchMs = 1000;
    static constexpr int kSplitMin = 65;

    virtual ~MediaEncoder();
    MediaEncoder(const MediaEncoder&) = delete;
    MediaEncoder& operator=(const MediaEncoder&) = delete;

    virtual int reserved_a() { return 0; }
    virtual void reserved_b() {}
    // Lets the thread start picture reception and loop.
    virtual int start();
    // The loop ends after the frame in hand.
    virtual int stop();
    // One frame.
    virtual int process() = 0;
    virtual void reserved_c() {}
    virtual void request_key_frame();

    // Milliseconds since creation: the time base of the packets.
    int clock_ms() const { return elapsed_ms(m_start); }
    int channel() const { return m_channel; }

protected:
    MediaEncoder(VideoEncoder& owner, int channel);
    // Creates the thread; the derived constructor calls it once its object is complete.
    void create_thread(const char* name);
    // Ends the thread; a derived destructor calls it since the thread runs its process().
    void join_thread();
    // One fetched access unit and the parameter sets to send in front of an IDR picture:
    // the cached ones until the unit brings its own.
    struct Unit {
        int ts = 0;
        const uint8_t* p = nullptr;
        int n = 0;    // the whole access unit
        int len = 0;  // from p on
        const uint8_t* vps = nullptr;
        int vps_len = 0;
        const uint8_t* sps = nullptr;
        int sps_len = 0;
        const uint8_t* pps = nullptr;
        int pps_len = 0;
    };
    // Fetches the next access unit into m_frame; false when there was none.
    bool fetch_frame(const char* who, Unit& u);
    // An access unit that opens with the codec's parameter sets in front of an IDR picture:
    // each set cached and pointed at by u, u.p moved onto the picture. Any other unit stays
    // whole. `who` names the encoder in notices.
    void split_params(Unit& u, bool h265, const char* who);
    // Whether this frame should ask for an IDR picture; prints the notice when it does.
    int force_key(const char* who);
    // Caches a parameter set (start code included) into a slot of cap bytes; one that does
    // not fit is refused and the slot emptied, so a stale set is never sent with new pictures.
    static bool cache(uint8_t* slot, int cap, int& slot_len, const uint8_t* data, int len, const char* who);
    // Sends what the packetizer could not queue whole again, from an IDR picture.
    void packets_lost();
    int timestamp_ms() const;

    VideoEncoder& m_owner;
    timeval m_start{};
    uint8_t m_vps[64] = {};
    int m_vps_len = 0;
    uint8_t m_sps[64] = {};
    int m_sps_len = 0;
    uint8_t m_pps[32] = {};
    int m_pps_len = 0;
    int m_channel;
    std::atomic<int> m_running{1};
    Thread m_thread;
    bool m_has_thread = false;
    sem_t m_wake;
    uint8_t* m_frame;
    Mutex m_key_lock;
    int m_key_state = 0;
    timeval m_key_timer{};

private:
    void run();
};
