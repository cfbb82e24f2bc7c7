// Remote video sink of a call: the far end's offered video payloads, the depacketizer of the
// received H.264 packets, and the consumers of every rebuilt frame (the call recorder, the
// local ex-video clients and the hardware decoder backend). A thread of its own opens the
// backend when a call with video starts, polls it and closes it when the call ends.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "base/Mutex.h"
#include "base/ring_buffer.h"
#include "media/rtp/MediaWriter.h"

#include "media/rtp/RtpPacket.h"

class Media;
class PayloadDesc;

// Record handed to the decoder backend when it opens.
struct orvik_vdec_param {
    int type;
    int reserved0;
    int reserved1;
    const uint8_t* extra;
    int extra_len;
};

// The hardware decoder backend; this device has none, so the defaults open nothing.
class VideoDecoderBackend {
public:
    virtual ~VideoDecoderBackend() = default;
    virtual void* open(const orvik_vdec_param* param);
    virtual int write(void* handle, const uint8_t* data, int len);
    virtual int poll(void* handle);
    virtual void close(void* handle);
};

// What the sink reaches outside the media engine; the daemon fills it. Defaults do nothing.
class VideoDecoderLinks {
public:
    virtual ~VideoDecoderLinks() = default;
    virtual bool panel() { return false; }
    virtual void thread_started(const char* name) {}
    // The decoding loop has been stuck: tell the device's supervisor.
    virtual void touch_watchdog() {}
    virtual void record_frame(const uint8_t* data, int len, int key) {}
    virtual void send_remote_video(const void* buf, int len) {}
};

class VideoDecoder : public MediaWriter {
public:
    static constexpr int kMaxPayloads = 16;
    static constexpr int kParamsBytes = 512;
    static constexpr int kStallSeconds = 10;

    VideoDecoder();
    ~VideoDecoder() override;
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Set before start_thread; null restores the defaults.
    void set_links(VideoDecoderLinks* links) { m_links = links ? links : &m_no_links; }
    void set_backend(VideoDecoderBackend* backend) { m_backend = backend ? backend : &m_no_backend; }

    int start_thread();
    void clear();
    int add(PayloadDesc* pd);
    int select(int payload_type);
    PayloadDesc* payload() { return m_payload; }
    int start();
    void stop();
    void push(RtpPacketPtr packet);
    void set_params(ring_buffer* params) override;
    int write(const uint8_t* data, int len, int key) override;
    void snapshot(const char* path);
    void stream_on() { m_stream = 1; }
    void stream_off() { m_stream = 0; }

    // For the recorder. True while this call's decoder is open, so decoded video can come.
    bool decoding();
    // The selected payload's codec id and the picture size; false without a selection.
    bool format(int* codec_id, int* width, int* height);
    // A copy of the current parameter sets: their length, 0 when none or buf is too small.
    int parameter_sets(uint8_t* buf, int size);

    // One call's decoding session; the thread runs it after every start.
    void process();
    void wait();

    std::atomic<int> m_decoded{0};
    // Taken from the stream's parameter sets once the backend reports a picture.
    std::atomic<int> m_width{0};
    std::atomic<int> m_height{0};
    PayloadDesc* m_payloads[kMaxPayloads] = {};
    PayloadDesc* m_payload = nullptr;
    int m_count = 0;
    void* m_handle = nullptr;
    ring_buffer m_params;
    std::atomic<int> m_reopen{0};
    std::atomic<int> m_key{0};
    std::atomic<int> m_running{0};
    char m_snapshot_path[128] = {};
    std::atomic<int> m_snapshot{0};
    Media* m_parser = nullptr;
    std::atomic<time_t> m_alive{0};
    Mutex m_mutex;
    sem_t m_sem;
    std::atomic<int> m_stream{0};

private:
    void thread_main();
    int open();
    int open2();
    void close();
    int poll();
    void clear_locked();
    void* open_backend();
    // Takes a freshly opened decoder and feeds it the kept parameter sets.
    void adopt(void* handle);
    // A picture came out: the size its parameter sets declare, when they changed.
    void note_picture();

    // The parameter sets changed since the size was last read from them.
    std::atomic<int> m_size_stale{1};

    bool m_thread = false;
    VideoDecoderLinks m_no_links;
    VideoDecoderLinks* m_links = &m_no_links;
    VideoDecoderBackend m_no_backend;
    VideoDecoderBackend* m_backend = &m_no_backend;
};
