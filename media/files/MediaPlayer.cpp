/*
 * Plays queued audio files on the speaker from its own thread. play starts the thread on first
 * use, checks the path and queues a Request in m_queue, posting m_sem. The thread waits for a
 * request, and process takes one, queuing it again when it cycles. process then opens file and
 * speaker, and play_frames decodes into a PCM ring and writes frame by frame, following speaker
 * format changes. stop empties the queue and sets m_stop, which ends the current playback and
 * pauses. m_lock guards m_file between the decoding steps and open and close.
 */
#include "media/files/MediaPlayer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/scoped_lock.h"
#include "base/ThreadNames.h"
#include "media/audio/ing_ao.h"
#include "media/files/media_path.h"


namespace {
const char kThreadName[] = "sys_media_player_thread";
// Granularity of every sleep and of the checks for stop and quit.
constexpr int kStepMs = 10;
}  // namespace

MediaPlayer::MediaPlayer(ing_ao& ao, ThreadNames& thread_names) : m_ao(ao), m_thread_names(thread_names) {
    // The semaphore starts at zero and is posted once per queued request.
    sem_init(&m_sem, 0, 0);
}

// Both flags end play_frames and pause_ms; the post wakes wait.
MediaPlayer::~MediaPlayer() {
    if (m_joinable) {
        m_quit = 1;
        m_stop = 1;
        sem_post(&m_sem);
        m_thread.join();
    }
    close();
    sem_destroy(&m_sem);
}

void MediaPlayer::set_links(MediaPlayerLinks* links) { m_links = links ? links : &m_no_links; }

void MediaPlayer::play(const char* path, int cycle) {
    // exchange lets only the first call try to start the thread, and a failed start is not
    // retried.
    if (!m_thread_started.exchange(1)) {
        int err = m_thread.start(kThreadName, [this] { thread_main(); }, registered_in(m_thread_names));
        if (err != 0) {
            errno = err;
            perror("pthread_create sys_media_thread\n");
        } else {
            m_joinable = true;
        }
    }
    // Requests are ignored while a cycling request plays, or once kMaxWaiting requests wait.
    if (!path || m_cycle || m_queue.queued() >= kMaxWaiting * kRequestBytes) return;
    if (!media_path_allowed(path)) {
        fprintf(stderr, "MediaPlayer::play refused path '%s'\n", path);
        return;
    }
    Request r{};
    snprintf(r.path, sizeof r.path, "%s", path);
    r.cycle = cycle;
    // Only a complete write posts, keeping posts in step with whole requests.
    if (m_queue.write(&r, sizeof r) == int(sizeof r)) sem_post(&m_sem);
}

// Does not wait: playback ends on the next pass of its loop.
void MediaPlayer::stop() {
    m_queue.clear();
    m_cycle = 0;
    m_stop = 1;
}

void MediaPlayer::thread_main() {
    while (!m_quit) {
        wait();
        if (m_quit) break;
        process();
    }
}

// sem_wait is retried until it succeeds, and the wait repeats until a request is queued or
// quitting starts.
void MediaPlayer::wait() {
    while (m_queue.queued() == 0 && !m_quit) {
        while (sem_wait(&m_sem) != 0) {
        }
    }
}

void MediaPlayer::pause_ms(int ms) {
    for (int t = 0; t < ms && !m_stop && !m_quit; t += kStepMs) usleep(kStepMs * 1000);
}

void MediaPlayer::process() {
    Request r;
    if (m_queue.read(&r, sizeof r) != int(sizeof r)) return;
    // Forces a terminator before the path is used.
    r.path[sizeof r.path - 1] = 0;
    m_stop = 0;
    m_cycle = r.cycle;
    // A cycling request goes back to the end of the queue and plays again until stop clears it.
    if (r.cycle) m_queue.write(&r, sizeof r);
    if (open(r.path) != 0) {
        close();
        // A repeating request stays queued: try it again later, not in a tight loop.
        if (r.cycle) pause_ms(kRetryMs);
        m_cycle = 0;
        return;
    }
    m_ao.set_volume(m_volume, m_gain);
    ring_buffer pcm(kPcmBytes);
    play_frames(pcm);
    close();
    m_cycle = 0;
}

void MediaPlayer::play_frames(ring_buffer& pcm) {
    // frame is in bytes; buf holds frame / 2 samples.
    const int frame = m_ao.m_frame_samples * 2;
    std::unique_ptr<int16_t[]> buf(new int16_t[size_t(frame / 2)]());
    // Two frames of silence go out before any decoded sound.
    pcm.write(buf.get(), frame);
    pcm.write(buf.get(), frame);
    int empty = 0;
    while (!m_stop && !m_quit) {
        if (pcm.used >= frame) {
            // The device already holds enough; check again in 10 ms.
            if (m_ao.ahead()) {
                usleep(kStepMs * 1000);
                continue;
            }
            // The speaker was reopened in another format (a talk that began, or ended): what is
            // decoded is of the old one.
            int rate = 0, channels = 0;
            if (int changed = follow_device(&rate, &channels)) {
                // A failed conversion ends this file.
                if (changed < 0) break;
                // Samples decoded in the old format are thrown away.
                pcm.clear();
                continue;
            }
            if (pcm.read(buf.get(), frame) != frame) {
                usleep(kStepMs * 1000);
                continue;
            }
            int shift = m_links->music_shift();
            // Shift is clamped to 0..kMaxShift. Shift 2 turns 1000 into 250.
            shift = shift < 0 ? 0 : shift > kMaxShift ? kMaxShift : shift;
            if (shift)
                for (int i = 0; i < frame / 2; ++i) buf[i] = int16_t(buf[i] >> shift);
            // Refused when the speaker was reopened since: the next pass follows it.
            m_ao.write_as(buf.get(), frame, rate, channels);
            continue;
        }
        if (decode(pcm) > 0) continue;
        // empty is never reset, so the second time decode yields nothing ends the file. The first
        // time pads the tail with a silent frame.
        if (++empty >= 2) break;
        memset(buf.get(), 0, size_t(frame));
        pcm.write(buf.get(), frame);
    }
}

// On any -1 after m_file is installed, the caller's close releases both the file and the speaker.
int MediaPlayer::open(const char* path) {
    if (!path) return -1;
    // Opened without the lock, as every file is.
    auto file = std::make_unique<ff_audio_file>();
    if (file->open(path, "MediaPlayer::open", ff_audio_file::kFileFormat) != ff_audio_file::kOpened) return -1;
    scoped_lock lock(&m_lock);
    // A file already installed refuses the new one, which is destroyed.
    if (m_file) return -1;
    m_file = std::move(file);
    if (m_links->talk_active()) {
        fprintf(stderr, "MediaPlayer::open sys_ao open err (busy = %d) \n", 1);
        return -1;
    }
    // The speaker plays the file at its own rate and channels, unless a panel's ringing call
    // holds it open: then it keeps the talk's format and the file is converted to it. Only
    // after the busy test, so a refused play never touches the format a talk uses.
    if (m_ao.open(ing_ao::kUserPlayer, m_file->rate(), m_file->channels()) != 0) {
        fprintf(stderr, "MediaPlayer::open sys_ao open err (busy = %d) \n", 0);
        return -1;
    }
    // The speaker may have opened in another format; the file is converted before playing.
    if (follow_device_locked() < 0) return -1;
    m_playing = 1;
    return 0;
}

// Reports the file's format after any conversion, so write_as labels frames with the format they
// were decoded in.
int MediaPlayer::follow_device(int* rate, int* channels) {
    scoped_lock lock(&m_lock);
    int changed = follow_device_locked();
    *rate = m_file ? m_file->rate() : 0;
    *channels = m_file ? m_file->channels() : 0;
    return changed;
}

// Returns 0 when nothing changed or no format is known, 1 after converting, and -1 when conversion
// fails.
int MediaPlayer::follow_device_locked() {
    int rate = 0, channels = 0;
    if (!m_file || !m_ao.open_format(&rate, &channels)) return 0;
    if (rate == m_file->rate() && channels == m_file->channels()) return 0;
    if (!m_file->convert_to(rate, channels)) {
        fprintf(stderr, "MediaPlayer av_audio_convert to %d Hz, %d channels failed.\n", rate, channels);
        return -1;
    }
    return 1;
}

int MediaPlayer::decode(ring_buffer& pcm) {
    scoped_lock lock(&m_lock);
    // -1 without a file.
    return m_file ? m_file->decode_packet(pcm) : -1;
}

// Also releases the speaker for kUserPlayer and clears m_playing.
void MediaPlayer::close() {
    scoped_lock lock(&m_lock);
    m_file.reset();
    m_playing = 0;
    m_ao.close(ing_ao::kUserPlayer);
}
