/*
 * Base of the encoder channel threads. The constructor allocates the 1 MiB frame buffer and starts
 * the clock and the key timer. The derived constructor's create_thread runs run(), which waits on
 * m_wake until start() or teardown posts it. It then starts the channel, calls process() until
 * stop() clears m_running, and stops the channel. Each process() uses fetch_frame, whose IDR
 * requests come from force_key's timer, and split_params, which caches leading parameter sets.
 * request_key_frame restarts that timer.
 */
#include "media/video/MediaEncoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ThreadNames.h"
#include "media/video/VideoEncoder.h"
#include "media/video/aw_venc.h"
#include "platform/AnnexB.h"

// The absolute value keeps a backwards clock step from giving a negative time. For example, t at
// 1.0 s and now at 1.2 s gives 200.
int elapsed_ms(const timeval& t) {
    timeval now{};
    gettimeofday(&now, nullptr);
    long ms = (now.tv_sec - t.tv_sec) * 1000 + (now.tv_usec - t.tv_usec) / 1000;
    return int(ms < 0 ? -ms : ms);
}

MediaEncoder::MediaEncoder(VideoEncoder& owner, int channel)
    : m_owner(owner), m_channel(channel), m_frame(new uint8_t[kFrameBytes]) {
    gettimeofday(&m_start, nullptr);
    // The timer starts at creation, so the first IDR pictures are forced 200 ms and 3000 ms after
    // it.
    m_key_timer = m_start;
    sem_init(&m_wake, 0, 0);
}

MediaEncoder::~MediaEncoder() {
    if (m_has_thread) {
        // A thread still waiting for its start has nothing to stop: let it through.
        m_running = 0;
        sem_post(&m_wake);
        m_thread.join();
    }
    sem_destroy(&m_wake);
    delete[] m_frame;
}

void MediaEncoder::create_thread(const char* name) {
    ThreadSetup setup = registered_in(m_owner.thread_names());
    setup.kernel_name = false;
    // On failure m_has_thread stays false, so join_thread and the destructor skip the join.
    if (m_thread.start(name, [this] { run(); }, setup) != 0) {
        char what[64];
        snprintf(what, sizeof(what), "%s pthread_create\n", m_channel == 0 ? "H264Encoder" : "H265Encoder");
        perror(what);
        return;
    }
    m_has_thread = true;
}

void MediaEncoder::join_thread() {
    // Clearing m_running first means a thread woken by the post returns without starting, and a
    // looping thread ends after its current process(). Resetting m_has_thread keeps the base
    // destructor from joining twice.
    stop();
    if (m_has_thread) {
        sem_post(&m_wake);
        m_thread.join();
        m_has_thread = false;
    }
}

bool MediaEncoder::fetch_frame(const char* who, Unit& u) {
    u.ts = timestamp_ms();
    int force = force_key(who);
    // The pointers set below point into m_frame and hold only until the next fetch.
    u.n = aw_venc_get_frame(m_channel, kFetchMs, m_frame, kFrameBytes, force);
    if (u.n < 1) return false;
    u.p = m_frame;
    u.len = u.n;
    // These are the cached sets; split_params replaces them when the unit brings its own.
    u.vps = m_vps;
    u.vps_len = m_vps_len;
    u.sps = m_sps;
    u.sps_len = m_sps_len;
    u.pps = m_pps;
    u.pps_len = m_pps_len;
    return true;
}

void MediaEncoder::run() {
    // An interrupted wait is retried, so the thread only goes on after a post.
    while (sem_wait(&m_wake) != 0) {
    }
    if (!m_running) return;
    aw_venc_start(m_channel);
    while (m_running) process();
    aw_venc_stop(m_channel);
}

int MediaEncoder::start() {
    sem_post(&m_wake);
    return 0;
}

int MediaEncoder::stop() {
    m_running = 0;
    return 0;
}

void MediaEncoder::request_key_frame() {
    MutexLock hold(m_key_lock);
    gettimeofday(&m_key_timer, nullptr);
    m_key_state = 0;
}

void MediaEncoder::packets_lost() { request_key_frame(); }

// State 0 forces once the timer passes 200 ms, and state 1 forces again past 3000 ms. A frame that
// arrives past 3000 ms while in state 0 moves to state 2 with a single force. In state 2 nothing
// is forced until the next request_key_frame.
int MediaEncoder::force_key(const char* who) {
    MutexLock hold(m_key_lock);
    int force = 0;
    if (m_key_state == 0 && elapsed_ms(m_key_timer) >= kFirstKeyMs) {
        m_key_state = 1;
        force = 1;
    }
    if (m_key_state == 1 && elapsed_ms(m_key_timer) >= kSecondKeyMs) {
        m_key_state = 2;
        force = 1;
    }
    if (force) printf("%s::process force_key = %d\n", who, 1);
    return force;
}

int MediaEncoder::timestamp_ms() const {
    timeval now{};
    gettimeofday(&now, nullptr);
    // Unlike clock_ms, this is signed time since m_start, not an absolute value.
    return int((now.tv_sec - m_start.tv_sec) * 1000 + (now.tv_usec - m_start.tv_usec) / 1000);
}

void MediaEncoder::split_params(Unit& u, bool h265, const char* who) {
    // One parameter set: its type, its cache slot and where the unit points at it.
    struct Set {
        int type;
        uint8_t* slot;
        int cap;
        int* slot_len;
        const uint8_t** at;
        int* len;
        const char* name;
    };
    const Set h264_sets[] = {
        {AnnexB::kH264Sps, m_sps, int(sizeof(m_sps)), &m_sps_len, &u.sps, &u.sps_len, "SPS"},
        {AnnexB::kH264Pps, m_pps, int(sizeof(m_pps)), &m_pps_len, &u.pps, &u.pps_len, "PPS"},
    };
    const Set h265_sets[] = {
        {AnnexB::kH265Vps, m_vps, int(sizeof(m_vps)), &m_vps_len, &u.vps, &u.vps_len, "VPS"},
        {AnnexB::kH265Sps, m_sps, int(sizeof(m_sps)), &m_sps_len, &u.sps, &u.sps_len, "SPS"},
        {AnnexB::kH265Pps, m_pps, int(sizeof(m_pps)), &m_pps_len, &u.pps, &u.pps_len, "PPS"},
    };
    const Set* sets = h265 ? h265_sets : h264_sets;
    const int count = h265 ? 3 : 2;
    // Only a unit of at least kSplitMin bytes is split. It must open with a 4-byte start code
    // whose first unit is the codec's first set: SPS for H.264, VPS for H.265.
    if (u.n < kSplitMin || !AnnexB::long_start_code_at(m_frame, u.n, 0) ||
        AnnexB::nal_type(h265, m_frame[4]) != sets[0].type)
        return;
    // Set k runs from `begin` to the next unit of the following set's type, the last one to
    // the IDR picture.
    int k = 0, begin = 0;
    // i + 4 < u.n: the type byte behind a start code is always inside the access unit.
    for (int i = 0; i + 4 < u.n; ++i) {
        if (!AnnexB::long_start_code_at(m_frame, u.n, i)) continue;
        int type = AnnexB::nal_type(h265, m_frame[i + 4]);
        // Set k ends where the next set's type begins; the last set ends at an IDR unit. Units of
        // other types stay inside the current set. For H.264 with SPS at 0, PPS at 30 and IDR at
        // 45, the SPS is 30 bytes, the PPS 15, and u.p is frame+45.
        if (k + 1 < count ? type != sets[k + 1].type : !AnnexB::idr(h265, type)) continue;
        const Set& s = sets[k];
        char name[64];
        snprintf(name, sizeof(name), "%s %s", who, s.name);
        // The cache result is not checked: u points at the set in m_frame even when the slot
        // refused it.
        cache(s.slot, s.cap, *s.slot_len, m_frame + begin, i - begin, name);
        *s.at = m_frame + begin;
        *s.len = i - begin;
        begin = i;
        // Without an IDR unit, u.p stays whole, though sets found earlier are already cached and
        // pointed at.
        if (++k == count) {
            u.p = m_frame + i;
            u.len = u.n - i;
            return;
        }
    }
}

bool MediaEncoder::cache(uint8_t* slot, int cap, int& slot_len, const uint8_t* data, int len, const char* who) {
    // The slot is cleared first, so a refused set leaves it empty.
    memset(slot, 0, size_t(cap));
    if (len > cap || len < 0) {
        fprintf(stderr, "%s parameter set of %d bytes exceeds its %d-byte slot, not kept\n", who, len, cap);
        slot_len = 0;
        return false;
    }
    memcpy(slot, data, size_t(len));
    slot_len = len;
    return true;
}
