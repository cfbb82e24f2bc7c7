// The call recorder: one thread muxes the mix of both talk directions (raw 16-bit PCM) and,
// when the far end's video is rebuilt, its access units into a container file (AVI).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "base/Mutex.h"
#include "base/Thread.h"
#include "base/ring_buffer.h"
#include "platform/ff_ptr.h"

struct AVFormatContext;
class RecordMixer;
class ThreadNames;

// What the recorder asks of the video side and of the prompts. The defaults: no video, no
// prompt; the daemon fills them once the components exist.
class avMediaLinks {
public:
    virtual ~avMediaLinks() = default;
    // False while no video decoder can ever report decoded video: the recording then opens
    // at once instead of waiting for video.
    virtual bool video_possible() { return false; }
    virtual bool video_decoded() { return false; }
    // The remote video's codec (PayloadDesc codec id) and size; false without a payload.
    virtual bool video_format(int* codec_id, int* width, int* height) { return false; }
    // The current parameter sets, Annex-B, into buf: their length, 0 when none.
    virtual int video_parameter_sets(uint8_t* buf, int size) { return 0; }
    // One step of the prompt decoding: 1 when it wants to run again soon.
    virtual int prompt_process() { return 0; }
};

class avMedia {
public:
    static constexpr int kVideoBytes = 1 << 20;
    static constexpr int kIndexBytes = 8192;
    static constexpr int kWorkBytes = 131072;
    static constexpr int kAudioBlock = 640;   // 40 ms
    static constexpr int kVideoWaitSec = 4;
    static constexpr int kIdleMs = 80;
    static constexpr int kStopDelayMs = 100;

    // Keeps references only; the thread registers in `thread_names`.
    avMedia(RecordMixer& mixer, ThreadNames& thread_names);
    ~avMedia();
    avMedia(const avMedia&) = delete;
    avMedia& operator=(const avMedia&) = delete;

    // Set before start_thread; null restores the defaults.
    void set_links(avMediaLinks* links);
    int start_thread();
    // -1 while a file is open or for a path outside the media folders; the thread opens it.
    int start(const char* path);
    void stop();
    int active() const;
    // The thread has opened the requested file.
    bool opened() const { return m_open != 0; }
    int length() const;
    // A frame of the remote video; -1 when no video is recorded or it does not fit.
    int push_video(const uint8_t* data, int len, int key);
    // The process is ending: the thread writes what it was given, closes the file and stops.
    // Waits for that at most timeout_ms; true once done (or nothing ever ran). Safe in a
    // signal handler; on the recorder's own thread it returns false at once.
    bool finish(int timeout_ms);

    FfFormatPtr m_ctx;
    ring_buffer m_vdata{kIndexBytes};
    ring_buffer m_vidx{kIndexBytes};
    std::atomic<long> m_start_time{0};
    // Progress of the open file: written by the recorder's thread, read by others.
    std::atomic<int> m_frames{0};
    std::atomic<int> m_audio_ms{0};
    char m_path[128] = {0};
    std::atomic<int> m_start{0};
    std::atomic<int> m_stop{0};
    std::atomic<int> m_has_video{0};
    std::atomic<int> m_has_audio{0};
    int m_avi = 0;
    long m_request_time = 0;
    uint8_t m_buf[kWorkBytes];
    std::atomic<int> m_video_state{0};

private:
    void thread_main();
    void process();
    // One pass of the loop; true when it found work.
    bool pass();
    int start2(const char* path, bool with_video);
    // The file of a new container: its descriptor in m_fd, written through ctx->pb.
    int open_output(AVFormatContext* ctx, const char* path);
    void close_output(AVFormatContext* ctx);
    void close();
    int awrite(const uint8_t* pcm, int len);
    int vwrite(const uint8_t* data, int len, int key);
    bool idr(const uint8_t* frame, int len) const;
    void clear_video_queues();
    // Audio waits for the first key frame only when a video stream exists to carry one.
    bool audio_due() const { return !m_gate_audio || m_video_state == 1; }
    // Writes every sample the mixer still holds, before a close.
    void drain_audio();
    void finish_here();

    RecordMixer& m_mixer;
    ThreadNames& m_thread_names;
    avMediaLinks m_no_links;
    avMediaLinks* m_links = &m_no_links;
    Mutex m_push_lock;  // producers of video frames: the sink and start2
    Mutex m_path_lock;  // m_path between a start request and the thread
    Thread m_thread;
    std::atomic<bool> m_started{false};
    std::atomic<int> m_tid{0};
    std::atomic<int> m_quit{0};
    std::atomic<int> m_finish{0};
    std::atomic<int> m_finished{0};
    // Written since the last flush to the file.
    bool m_unflushed = false;
    std::atomic<int> m_open{0};
    int m_fd = -1;  // the open container's file
    int m_audio_index = -1;
    int m_video_index = -1;
    int m_video_codec = 0;
    int64_t m_audio_samples = 0;
    // Audio waits for the first key frame only when a video stream exists to carry one.
    bool m_gate_audio = false;
};
