// The snapshot upload queue: the encoder manager queues JPEG files it has written, and the
// misc thread uploads the oldest one per pass to the talk server (TCP 9800) and deletes it.
// The queue owns each file it names: it is deleted after its one attempt, or at once when
// the queue is full.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>

#include "base/Mutex.h"
#include "base/ring_buffer.h"
#include "daemon/sip/SipAgent.h"

struct OsgRecord {
    char path[128];
    uint32_t time;
};

class OSG {
public:
    static constexpr int kRecordSize = 132;
    static constexpr int kMaxRecords = 11;
    static constexpr int kHeaderSize = 176;
    static constexpr uint32_t kMagic = 0xaa637143u;
    static constexpr int kPort = 9800;
    // The upload must not hold the misc thread (memory watchdog) for long.
    static constexpr int kSendTimeoutUs = 400000;
    static constexpr int kUploadDeadlineMs = 3000;

    explicit OSG(SipAgent& agent) : m_agent(agent), m_queue(8192) {}
    OSG(const OSG&) = delete;
    OSG& operator=(const OSG&) = delete;

    // 0 queued; -1 and the file deleted when 11 records are held (or the path does not fit).
    int queue(const char* path);
    void upload_next();
    // One attempt: 0 when the header and every byte went out, -1 otherwise.
    int upload(const OsgRecord& record);
    int held() const { return m_queue.queued() / kRecordSize; }

    // The 176-byte header for a file of len bytes queued at t by id.
    static void build_header(uint8_t* out, uint32_t len, uint32_t t, const char* id);

private:
    SipAgent& m_agent;
    Mutex m_lock;  // one check-and-append at a time
    ring_buffer m_queue;
};

extern OSG g_osg;
