// Local media server: other processes of the device take the camera's and the far end's
// video over TCP and exchange talk audio and media-feed datagrams over UDP, on 127.0.0.1 only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/Thread.h"

class ThreadNames;

// What the server drives. Defaults do nothing; the daemon fills them as components exist.
class AvStreamerLinks {
public:
    virtual ~AvStreamerLinks() = default;
    virtual void start_stream() {}       // a client of the local camera stream came
    virtual void stop_stream() {}        // no client took the last buffer
    virtual void remote_stream_on() {}   // a client of the far end's video came
    virtual void remote_stream_off() {}
    virtual void write_audio(const void* data, int len) {}  // from local UDP 14032
    virtual void write_feed(const void* data, int len) {}   // from local UDP 18000
    virtual int prompt_process() { return 0; }
};

struct stream_client {
    std::atomic<int> active{0};
    std::atomic<int> fd{-1};
};

class AvStreamer {
public:
    static constexpr int kVideoPort = 13032;
    static constexpr int kRemoteVideoPort = 13033;
    static constexpr int kAudioInPort = 14032;
    static constexpr int kAudioOutPort = 14033;
    static constexpr int kFeedPort = 18000;
    static constexpr int kClients = 4;
    static constexpr int kBufBytes = 524288;
    static constexpr int kSelectMs = 100;

    // Keeps a reference only; the server's thread registers in `thread_names`.
    explicit AvStreamer(ThreadNames& thread_names);
    ~AvStreamer();
    AvStreamer(const AvStreamer&) = delete;
    AvStreamer& operator=(const AvStreamer&) = delete;

    // Set before start; null restores the defaults.
    void set_links(AvStreamerLinks* links);
    int start();
    void send_video(const void* buf, int len);
    void send_remote_video(const void* buf, int len);
    int send_audio(const void* buf, int len);

    int m_video = -1;
    int m_ex_video = -1;
    int m_audio = -1;
    int m_feed = -1;
    stream_client m_video_clients[kClients];
    stream_client m_ex_video_clients[kClients];
    std::unique_ptr<uint8_t[]> m_buf;

private:
    void process();
    void accept_client(int listener, stream_client* clients, bool remote);
    // True when some client took the whole buffer; failed clients are dropped.
    static bool send_all(stream_client* clients, const void* buf, int len);
    static void release_client(stream_client& c);
    void close_all();

    ThreadNames& m_thread_names;
    AvStreamerLinks m_no_links;
    AvStreamerLinks* m_links = &m_no_links;
    Thread m_thread;
    bool m_started = false;
    std::atomic<int> m_quit{0};
};
