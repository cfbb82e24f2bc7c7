/*
 * Plays the far end's video of a call. Payload descriptions are added and one is selected, and
 * start wakes the decoder thread through the semaphore. The thread's process opens an H.264 parser
 * and the backend, then polls the backend until stop clears m_running. Packets pushed under
 * m_mutex go to the parser, and rebuilt frames come back through write. write passes each frame to
 * the recorder, to the remote-video clients while streaming is on, and to the backend. New
 * parameter sets arrive in set_params, which flags both a backend reopen and a fresh reading of
 * the picture size.
 */
#include "media/video/VideoDecoder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/Thread.h"
#include "base/scoped_lock.h"
#include "media/rtp/PayloadDesc.h"
#include "media/video/h264_sps.h"
#include "media/rtp/rf3984.h"

namespace {

const char kThreadName[] = "orvik_vdec_thread";
// The backend's stream type for H.264.
constexpr int kBackendH264 = 5;
// Sleep between empty polls, so an idle session polls at most 100 times a second.
constexpr int kPollSleepUs = 10000;
constexpr int kParamsSettleUs = 40000;

}  // namespace

void* VideoDecoderBackend::open(const orvik_vdec_param*) { return nullptr; }
int VideoDecoderBackend::write(void*, const uint8_t*, int) { return -1; }
int VideoDecoderBackend::poll(void*) { return 0; }
void VideoDecoderBackend::close(void*) {}

// m_params holds the stream's parameter sets, up to 512 bytes. The semaphore starts at 0, so the
// thread sleeps until the first start.
VideoDecoder::VideoDecoder() : m_params(kParamsBytes) {
    sem_init(&m_sem, 0, 0);
}

// clear deletes the payload descriptions that add accepted.
VideoDecoder::~VideoDecoder() {
    clear();
    // The decoding thread may still wait on them at exit.
    if (m_thread) return;
    delete m_parser;
    sem_destroy(&m_sem);
}

int VideoDecoder::start_thread() {
    // Two steps below the call audio; without the privilege it keeps the normal policy.
    ThreadSetup setup;
    setup.rr_below_max = 2;
    Thread thread;
    int rc = thread.start(kThreadName, [this] { thread_main(); }, setup);
    if (rc != 0) {
        errno = rc;
        perror("VideoDecoder pthread_create\n");
        return 0;
    }
    // The thread is detached and never joined; m_thread tells the destructor to leave alone what
    // the thread still uses.
    thread.detach();
    m_thread = true;
    return 0;
}

void VideoDecoder::thread_main() {
    m_links->thread_started(kThreadName);
    for (;;) {
        wait();
        process();
    }
}

void VideoDecoder::wait() {
    // Retries only when a signal interrupts the wait; any other error returns without a post.
    while (sem_wait(&m_sem) != 0 && errno == EINTR) {
    }
}

// The decoder owns every description that add accepted. m_payload points into them, so it is
// cleared with them. The caller holds m_mutex.
void VideoDecoder::clear_locked() {
    for (int i = 0; i < m_count; ++i) {
        delete m_payloads[i];
        m_payloads[i] = nullptr;
    }
    m_payload = nullptr;
    m_count = 0;
}

void VideoDecoder::clear() {
    scoped_lock hold(&m_mutex);
    clear_locked();
}

int VideoDecoder::add(PayloadDesc* pd) {
    scoped_lock hold(&m_mutex);
    // Refuses null and a 17th description; a refused description is not stored or deleted here.
    if (!pd || m_count >= kMaxPayloads) return -1;
    m_payloads[m_count++] = pd;
    return 0;
}

// The first description whose RTP payload type matches wins; -1 leaves the previous selection in
// place.
int VideoDecoder::select(int payload_type) {
    scoped_lock hold(&m_mutex);
    for (int i = 0; i < m_count; ++i) {
        if (m_payloads[i]->type != payload_type) continue;
        m_payload = m_payloads[i];
        return 0;
    }
    return -1;
}

int VideoDecoder::start() {
    // Needs a selected payload. A second start while running posts nothing, so the thread runs one
    // session per call. m_alive is stamped so that stop's stall test does not fire before process
    // stamps it.
    if (m_running || !m_payload) return 0;
    m_alive = time(nullptr);
    m_running = 1;
    m_decoded = 0;
    sem_post(&m_sem);
    return 0;
}

void VideoDecoder::stop() {
    time_t now = time(nullptr);
    time_t alive = m_alive;
    time_t apart = now > alive ? now - alive : alive - now;
    // A session that has decoded pictures but whose loop has not stamped m_alive for 10 s counts
    // as stuck; e.g. m_alive 100 and now 112 are 12 apart, which is at least 10.
    if (m_running && m_decoded && apart >= kStallSeconds) {
        fprintf(stderr, "VideoDecoder::stop reboot ......\n");
        m_links->touch_watchdog();
    }
    // Clearing m_running ends process's loop, which closes the backend. The kept parameter sets
    // and the payloads go too, so the next call starts from nothing.
    m_running = 0;
    scoped_lock hold(&m_mutex);
    m_params.clear();
    m_size_stale = 1;
    clear_locked();
}

void VideoDecoder::push(RtpPacketPtr packet) {
    scoped_lock hold(&m_mutex);
    // The payload format's reassembly takes the packet.
    if (m_parser && m_running) m_parser->process(std::move(packet));
}

void VideoDecoder::set_params(ring_buffer* params) {
    // Sets equal in length and bytes to the kept ones change nothing and cost no reopen.
    if (params->used == m_params.used && memcmp(params->data, m_params.data, size_t(m_params.used)) == 0) return;
    m_params.clear();
    m_params.write(params->data, params->used);
    m_size_stale = 1;
    m_reopen = 1;
    usleep(kParamsSettleUs);
}

int VideoDecoder::write(const uint8_t* data, int len, int key) {
    // A key frame is noted before the gate, but adopt clears the mark, so after each open or
    // reopen frames are dropped until a key frame arrives. Returns 1 only when the frame was
    // passed on.
    if (key) m_key = 1;
    if (!m_handle || !m_key || !m_running) return 0;
    m_links->record_frame(data, len, key);
    if (m_stream) {
        // Stream clients get the parameter sets ahead of each key frame so that they can start
        // decoding there.
        if (key) m_links->send_remote_video(m_params.data, m_params.used);
        m_links->send_remote_video(data, len);
    }
    // A frame the backend rejects makes the thread reopen it with the kept parameter sets.
    if (m_backend->write(m_handle, data, len) != 0) m_reopen = 1;
    return 1;
}

void VideoDecoder::snapshot(const char* path) {
    // A path that does not fit is refused rather than cut into another file's name.
    if (!m_running || m_snapshot || !path || strlen(path) >= sizeof(m_snapshot_path)) return;
    snprintf(m_snapshot_path, sizeof(m_snapshot_path), "%s", path);
    m_snapshot = 1;
}

void* VideoDecoder::open_backend() {
    orvik_vdec_param param = {kBackendH264, 0, 0, nullptr, 0};
    if (m_params.used > 0) {
        param.extra = m_params.data;
        param.extra_len = m_params.used;
    }
    return m_backend->open(&param);
}

void VideoDecoder::adopt(void* handle) {
    m_handle = handle;
    // The kept parameter sets go first, so that the new decoder can take the next picture.
    if (m_params.used > 0) m_backend->write(m_handle, m_params.data, m_params.used);
    m_reopen = 0;
    m_key = 0;
}

int VideoDecoder::open() {
    scoped_lock hold(&m_mutex);
    // One open per session: an open handle or a missing selection is refused, and only H.264 is
    // decoded.
    if (m_handle || !m_payload) {
        fprintf(stderr, "VideoDecoder::open %s!\n", m_handle ? "codec is open" : "codec type not set");
        return -1;
    }
    int codec = m_payload->codec_id();
    if (codec != PayloadDesc::kCodecH264) {
        fprintf(stderr, "VideoDecoder codec(%d) error!\n", codec);
        return -1;
    }
    // The parser hands rebuilt frames back to this object's write.
    m_parser = new rf3984;
    m_parser->m_writer = this;
    void* handle = open_backend();
    if (!handle) {
        fprintf(stderr, "VideoDecoder orvik_vdec_open error!\n");
        // Without a backend the parser is dropped too, and process then closes what remains.
        delete m_parser;
        m_parser = nullptr;
        return -1;
    }
    adopt(handle);
    return 0;
}

// Called by process with m_mutex held. The old handle is closed first, so a failed reopen leaves
// no handle and write drops frames.
int VideoDecoder::open2() {
    if (!m_payload) {
        fprintf(stderr, "VideoDecoder::open2 %s!\n", "codec type not set");
        return -1;
    }
    if (m_handle) {
        m_backend->close(m_handle);
        m_handle = nullptr;
    }
    int codec = m_payload->codec_id();
    if (codec != PayloadDesc::kCodecH264) {
        fprintf(stderr, "VideoDecoder::open2 codec(%d) error!\n", codec);
        return -1;
    }
    void* handle = open_backend();
    if (!handle) {
        fprintf(stderr, "VideoDecoder::open2 orvik_vdec_open error!\n");
        return -1;
    }
    adopt(handle);
    return 0;
}

void VideoDecoder::close() {
    scoped_lock hold(&m_mutex);
    if (m_handle) {
        m_backend->close(m_handle);
        m_handle = nullptr;
    }
    delete m_parser;
    m_parser = nullptr;
}

int VideoDecoder::poll() {
    scoped_lock hold(&m_mutex);
    return m_handle ? m_backend->poll(m_handle) : 0;
}

void VideoDecoder::note_picture() {
    // Runs once per parameter-set change and takes no lock while the size is fresh. Sets that
    // cannot be parsed leave it stale, so the next picture tries again.
    if (!m_size_stale) return;
    scoped_lock hold(&m_mutex);
    int w = 0, h = 0;
    if (!h264_sps_size(m_params.data, m_params.used, &w, &h)) return;
    m_width = w;
    m_height = h;
    m_size_stale = 0;
}

bool VideoDecoder::decoding() {
    scoped_lock hold(&m_mutex);
    return m_running && m_handle != nullptr;
}

bool VideoDecoder::format(int* codec_id, int* width, int* height) {
    scoped_lock hold(&m_mutex);
    if (!m_payload) return false;
    *codec_id = m_payload->codec_id();
    *width = m_width;
    *height = m_height;
    return true;
}

int VideoDecoder::parameter_sets(uint8_t* buf, int size) {
    scoped_lock hold(&m_mutex);
    // The whole sets or nothing: a buffer smaller than the sets gets 0, not a cut copy.
    if (m_params.used <= 0 || m_params.used > size) return 0;
    memcpy(buf, m_params.data, size_t(m_params.used));
    return m_params.used;
}

void VideoDecoder::process() {
    // On a panel no video is decoded for the call.
    if (m_links->panel()) return;
    if (open() != 0) {
        close();
        return;
    }
    // Each session forgets the snapshot request and the picture size; note_picture fills the size
    // again from the parameter sets.
    m_snapshot = 0;
    m_width = 0;
    m_height = 0;
    m_size_stale = 1;
    while (m_running) {
        m_alive = time(nullptr);
        // A reopen asked for by set_params or by a failed backend write is done under m_mutex, so
        // push cannot feed the parser in the meantime.
        if (m_reopen) {
            scoped_lock hold(&m_mutex);
            open2();
            m_reopen = 0;
        }
        // A nonzero poll means a picture came out, so the loop tries again at once; otherwise it
        // sleeps 10 ms.
        if (poll() != 0) {
            // The size first: the recorder reads it once it sees decoded video.
            note_picture();
            m_decoded = 1;
            continue;
        }
        usleep(kPollSleepUs);
    }
    // Reached once stop clears m_running; the handle and the parser are freed on this thread.
    close();
}
