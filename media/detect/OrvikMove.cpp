/*
 * Runs a person detector on a background thread and reports detections as snapshots. process holds
 * frame-source channel 3, then start checks the library version, builds the parameter record with
 * fill_param and opens the detector's channel. After that the loop polls for results every kPollMs
 * while m_links reports the unit as not busy. poll copies up to kMaxPersons boxes and confidences
 * under m_result_lock, and a hit calls report, which asks the encoder for a snapshot at most once
 * per motion_timeout seconds. send_result reads the same arrays under the lock on another thread
 * and posts them with the snapshot's path.
 */
#include "media/detect/OrvikMove.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/SysConfig.h"
#include "base/omsg.h"
#include "base/xml_doc.h"
#include "media/video/OrvikVi.h"
#include "media/video/VideoEncoder.h"

namespace {

// Frame-source channel that the detection run holds.
constexpr int kFsChannel = 3;

// Stores v's native bytes at byte offset at. memcpy allows any offset inside the byte record.
void put_int(uint8_t* p, size_t at, int v) { memcpy(p + at, &v, sizeof(v)); }

// Wall-clock milliseconds since t. For example, t = 1.900 s and now = 3.100 s gives 2000 + (100000
// - 900000) / 1000 = 1200.
long ms_since(const timeval& t) {
    timeval now;
    gettimeofday(&now, nullptr);
    return (now.tv_sec - t.tv_sec) * 1000L + (now.tv_usec - t.tv_usec) / 1000;
}

}  // namespace

OrvikMove::OrvikMove(SysConfig& config, OrvikVi& vi, VideoEncoder& encoder, ThreadNames& thread_names)
    : IvsDetectorThread(vi, thread_names, 0, "OrvikMove", "orvik_move_thread", "", ""),
      m_config(config),
      m_encoder(encoder) {}

// The thread is always spawned, but it is woken only when motion detection is enabled in the
// configuration at this moment.
void OrvikMove::start_thread() {
    spawn_thread();
    if (m_config.snapshot()->motion_enable != 0) wake();
}

void OrvikMove::report() {
    printf("OrvikMove::report --- \n");
    // Only requests the picture; nothing here waits for it.
    m_encoder.request_snapshot(640, 480, 1);
}

// Builds the reply with url (an empty string for a null path), cnt, and one rect group per kept
// person. With m_count 2 the keys run from /params/rect0/sx to /params/rect1/confidence. The lock
// covers only the reads of the shared arrays, so poll cannot replace a set halfway through.
void OrvikMove::send_result(const char* path) {
    xml_doc doc;
    doc.set_text("/params/url", path ? path : "");
    {
        MutexLock hold(m_result_lock);
        doc.set_int("/params/cnt", m_count);
        char key[64];
        const char* names[4] = {"sx", "sy", "ex", "ey"};
        // poll caps m_count at kMaxPersons, so i stays inside m_boxes and m_confidence.
        for (int i = 0; i < m_count; ++i) {
            for (int k = 0; k < 4; ++k) {
                snprintf(key, sizeof(key), "/params/rect%d/%s", i, names[k]);
                doc.set_int(key, m_boxes[i][k]);
            }
            snprintf(key, sizeof(key), "/params/rect%d/confidence", i);
            // Confidence in thousandths, as poll stores it.
            doc.set_int(key, m_confidence[i]);
        }
    }
    // Sent from the encoder manager's thread: do not wait for the reply there.
    omsg_post("/ui/move/result", doc.text());
}

// The size is stored only after the group is acquired; on -1 the previous size stays.
int OrvikMove::create_group(int width, int height) {
    if (acquire_group() < 0) return -1;
    m_width = width;
    m_height = height;
    return 0;
}

void OrvikMove::fill_param(uint8_t* p) const {
    memset(p, 0, kIvsPersonParamSize);
    // A zero size falls back to 640 x 480.
    int w = m_width != 0 ? m_width : 640;
    int h = m_height != 0 ? m_height : 480;
    p[IVS_PP_ENABLE] = 1;
    put_int(p, IVS_PP_MAX_PERSONS, 10);
    put_int(p, IVS_PP_WIDTH, w);
    put_int(p, IVS_PP_HEIGHT, h);
    const SysConfig::Snapshot cfg = m_config.snapshot();
    put_int(p, IVS_PP_SENSE_MODE, cfg->motion_sensitivity != 0 ? 0 : 2);
    float threshold = 0.45f;
    memcpy(p + IVS_PP_THRESHOLD, &threshold, sizeof(threshold));
    put_int(p, 44, 1);
    put_int(p, 52, 2);
    put_int(p, 56, 20);
    put_int(p, 60, 20);
    // The configured corners are percentages; the defaults reach far beyond the picture.
    auto clamp = [](long v, int side) { return int(std::clamp<long>(v, 0, side)); };
    // Percentages become pixels, clamped to the picture. For example, w = 640 with start 25 gives
    // 160, and end 150 gives 960, clamped to 640. A negative value gives 0. long keeps large
    // percentages from overflowing int.
    put_int(p, IVS_PP_LEFT, clamp(long(w) * cfg->motion_start_x / 100, w));
    put_int(p, IVS_PP_TOP, clamp(long(h) * cfg->motion_start_y / 100, h));
    put_int(p, IVS_PP_RIGHT, clamp(long(w) * cfg->motion_end_x / 100, w));
    put_int(p, IVS_PP_BOTTOM, clamp(long(h) * cfg->motion_end_y / 100, h));
    put_int(p, 96, 1);
    put_int(p, 392, 2);
    put_int(p, 396, 1);
}

// The detector's record layout is assumed only after the exact version check; returns
// open_channel's result on success.
int OrvikMove::start() {
    uint32_t version = cam_ivs_person_version();
    if (version != kIvsPersonVersion) {
        fprintf(stderr,
                "OrvikMove::start The version numbers of head file and lib do not match, head file version: %08x, lib "
                "version: %08x\n",
                kIvsPersonVersion, version);
        return -1;
    }
    uint8_t param[kIvsPersonParamSize];
    fill_param(param);
    // m_iface holds the detector handle for the channel opened next.
    m_iface = cam_ivs_person_init(param, sizeof(param));
    if (!m_iface) {
        fprintf(stderr, "PersonDetInterfaceInit(%d) failed\n", m_group);
        return -1;
    }
    return open_channel();
}

// Returns 1 when at least one person was seen, 0 when none, and -1 when polling, getting or
// releasing fails. A failed get returns before any release.
int OrvikMove::poll() {
    int r = cam_ivs_poll_result(m_channel, kPollWaitMs);
    if (r < 0) {
        fprintf(stderr, "IMP_IVS_PollingResult(%d) failed ret=%d\n", m_channel, r);
        return -1;
    }
    void* result = nullptr;
    r = cam_ivs_get_result(m_channel, &result);
    if (r < 0 || !result) {
        fprintf(stderr, "IMP_IVS_GetResult(%d) failed ret=%d\n", m_channel, r);
        return -1;
    }
    const auto* rec = static_cast<const uint8_t*>(result);
    int count = 0;
    // The result record begins with the person count.
    memcpy(&count, rec, sizeof(count));
    // A count below 1 leaves the previous boxes in place, so send_result can still report the last
    // detection.
    if (count >= 1) {
        MutexLock hold(m_result_lock);
        // For example, 8 persons store 5, and the return value is still 1.
        m_count = std::min(count, kMaxPersons);
        for (int i = 0; i < m_count; ++i) {
            // Person i sits at kIvsPersonAt + i * kIvsPersonStride; its four ints land in the
            // order send_result names sx, sy, ex, ey.
            memcpy(m_boxes[i], rec + kIvsPersonAt + kIvsPersonStride * size_t(i), sizeof(m_boxes[i]));
            float confidence = 0;
            memcpy(&confidence, rec + kIvsConfidenceAt + kIvsPersonStride * size_t(i), sizeof(confidence));
            // The float score becomes thousandths, truncated: 0.5 gives 500.
            m_confidence[i] = int(confidence * 1000);
        }
    }
    r = cam_ivs_release_result(m_channel, result);
    if (r < 0) {
        fprintf(stderr, "IMP_IVS_ReleaseResult(%d) failed ret=%d\n", m_channel, r);
        return -1;
    }
    return count >= 1 ? 1 : 0;
}

// Counters and the report time are reset before the enable check, so each run starts clean. A
// disabled run returns false.
bool OrvikMove::process() {
    printf("OrvikMove::process start\n");
    sleep(1);
    m_last_report = 0;
    gettimeofday(&m_started_at, nullptr);
    m_frames = 0;
    if (m_config.snapshot()->motion_enable == 0) return false;

    // The picture size of the run; the group itself is taken with the camera.
    m_width = 640;
    m_height = 480;
    hold_camera(kFsChannel);
    start();

    int errors = 0;
    for (;;) {
        if (run_ended()) return false;
        // While m_links reports busy, the pass only sleeps; the error streak is neither counted
        // nor reset.
        if (!m_links->busy()) {
            int r = poll();
            // m_frames counts polls; the timing line is printed once, at the hundredth.
            if (++m_frames == 100) printf("OrvikMove ::process 100fps is %ld ms\n", ms_since(m_started_at));
            if (r == 1) {
                time_t now = time(nullptr);
                // Because m_last_report starts at 0, the first detection of a run always reports;
                // labs keeps a clock stepped backwards from blocking reports.
                long since = labs(long(now - m_last_report));
                // With a timeout of 30, hits at 100 s and 131 s report, and a hit at 120 s does
                // not.
                if (since >= m_config.snapshot()->motion_timeout) {
                    report();
                    m_last_report = now;
                }
                errors = 0;
            } else if (r < 0) {
                // A detector without results is set up again; the daemon keeps running.
                if (too_many_errors(errors, kMaxErrors)) return m_run != 0;
            } else {
                errors = 0;
            }
        }
        // The fixed pause applies to busy passes too; poll itself can wait up to kPollWaitMs
        // longer.
        usleep(kPollMs * 1000);
    }
}
