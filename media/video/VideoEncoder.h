// The camera's encoder manager: decides when the hardware encoders run and what their output
// is for. Three demands keep them open (RTP video of a call, a pending snapshot, the local
// stream); while one is set, orvik_venc_thread keeps an H.264 encoder on channel 0 and an
// H.265 encoder on channel 1 open, and closes them with the camera pipeline when the last one
// goes. It also holds the two video payload descriptions, writes the video lines of the local
// SDP, keeps the queue of RTP packets that the call's session thread sends, takes snapshots
// and runs the LED's light test while the encoders run.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "base/Mutex.h"
#include "base/ring_buffer.h"
#include "media/rtp/PayloadDesc.h"
#include "media/rtp/RtpPacket.h"

struct sdp_message;
struct msgb;
typedef struct msgb mblk_t;
class H264Encoder;
class H265Encoder;
class JpegSnapshot;
class MediaEncoder;
class OrvikVi;
class SysConfig;
class ThreadNames;

// What follows the encoders elsewhere in the daemon; the defaults do nothing.
class VideoEncoderLinks {
public:
    virtual ~VideoEncoderLinks() = default;
    // Annex-B bytes for the local stream's clients (encoder threads).
    virtual void send_stream(const uint8_t* data, int len) {}
    // A snapshot was attempted into path: report 0 queues it for upload, 1 is a motion result.
    virtual void snapshot_taken(const char* path, int report) {}
};

class VideoEncoder {
public:
    static constexpr int kRtp = 1;
    static constexpr int kSnapshot = 2;
    static constexpr int kStream = 4;
    static constexpr int kQueueBytes = 8192;
    static constexpr int kLoopMs = 10;
    static constexpr int kLightMs = 200;
    static constexpr int kSnapshotGapS = 3;
    static constexpr int kMinBitrate = 128000;
    static constexpr int kSnapMaxWidth = 1920;
    static constexpr int kSnapMaxHeight = 1080;
    static constexpr int kSnapMinSide = 16;

    // Keeps the references; none is used before start() (the model int is read where it was
    // always read, when a demand comes).
    VideoEncoder(SysConfig& config, OrvikVi& vi, JpegSnapshot& snapshot, ThreadNames& thread_names,
                 const int& panel);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Plugs in the stream and snapshot consumers; null restores the defaults. Set before start.
    void set_links(VideoEncoderLinks* links) { m_links = links ? links : &m_no_links; }
    VideoEncoderLinks* links() const { return m_links; }
    // Where the encoder threads register.
    ThreadNames& thread_names() const { return m_thread_names; }

    int start();
    void start_rtp();
    void stop_rtp();
    void start_stream();
    void stop_stream();
    // Asks the encoder that feeds the call's RTP for an IDR picture soon.
    void request_key_frame();
    // Whether a packet of the queue opens a key frame of the call's codec.
    bool starts_key_frame(const mblk_t* packet) const;
    void request_snapshot(int width, int height, int report);
    // Selects our description of the far end's codec. H.264 follows the far end's
    // packetization mode: 1 (fragments allowed) or 0 (single NAL unit packets only); an
    // interleaved mode is refused.
    int select_payload(const PayloadDesc* remote);
    int select_payload(int codec_id);
    void add_sdp_attributes(sdp_message* sdp, int pos, int nack, int rtcp_port, uint16_t trr_int);
    int codec() const;
    // The call's H.264 goes in single NAL unit packets only: the far end allows no fragments,
    // so the H.264 encoder has its channel slice the pictures to fit a packet.
    bool single_nal() const { return m_single_nal; }
    int stream_codec() const;
    RtpPacketPtr pop_packet();
    void force_bitrate(int bps);
    void reset_bitrate();
    int h264_clock_ms();
    int h265_clock_ms();

    // What the encoders read on every frame.
    int flags() const { return m_flags; }
    // Held by an encoder from its test of codec() until its picture is queued: a change of
    // the call's codec waits for it and then empties the queue, so the queue never holds
    // packets of a codec the call left.
    std::unique_lock<Mutex> rtp_turn() { return std::unique_lock<Mutex>(m_rtp_turn); }
    ring_buffer* packets() { return &m_packets; }
    int bitrate() const { return m_bitrate; }
    bool encoders_open();
    // One encoding period, until the last demand goes (orvik_venc_thread, or a test's thread).
    void process();

    PayloadDesc m_h264_desc;
    PayloadDesc m_h265_desc;

private:
    void thread_main();
    int open_encoders();
    void close_encoders();
    void drain_packets();
    void take_snapshot();
    void select(const PayloadDesc* desc, bool single_nal = false);
    // The open encoder of a codec (264 or 265), or null; under m_enc_lock.
    MediaEncoder* encoder_locked(int codec);
    // Sets a demand bit; an open period asks the demand's encoder for a key frame instead of
    // being woken again.
    void start_demand(int bit, int codec);

    SysConfig& m_config;
    OrvikVi& m_vi;
    JpegSnapshot& m_snapshot;
    ThreadNames& m_thread_names;
    const int& m_panel;
    sem_t m_wake;
    std::atomic<const PayloadDesc*> m_selected{nullptr};
    Mutex m_rtp_turn;
    std::atomic<bool> m_single_nal{false};
    // Created and deleted only by the manager's thread; other threads use them under the lock.
    Mutex m_enc_lock;
    H264Encoder* m_h264 = nullptr;
    H265Encoder* m_h265 = nullptr;
    std::atomic<int> m_flags{0};
    std::atomic<int> m_bitrate{768000};
    std::atomic<int> m_snap_width{0};
    std::atomic<int> m_snap_height{0};
    std::atomic<int> m_snap_report{0};
    ring_buffer m_packets{kQueueBytes};
    VideoEncoderLinks m_no_links;
    VideoEncoderLinks* m_links = &m_no_links;
    bool m_has_thread = false;
};

// Time in seconds of the last accepted snapshot request.
extern std::atomic<time_t> g_snapshot_time;
