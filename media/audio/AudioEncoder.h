// Outgoing G.711 encoder and the device's audio payload table (PCMU, PCMA, telephone-event).
#pragma once

#include <cstdint>
#include <mutex>

#include "base/Mutex.h"
#include "media/rtp/PayloadDesc.h"
#include "platform/ff_ptr.h"

struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct sdp_message;
class SysConfig;

class AudioEncoder {
public:
    // The device configuration decides whether telephone-event is offered.
    explicit AudioEncoder(SysConfig& config);
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    // Adds our payloads and RTCP attributes to media section `index` of `sdp`.
    void sdp(sdp_message* sdp, int index, int nack, int rtcp_port, int trr_int);
    // True when `pd` is PCMU or PCMA and beats the current selection.
    bool match(const PayloadDesc* pd);
    // 0 selects PCMU, 8 PCMA; anything else is refused with -1.
    int select(int type);
    // Forget the previous call's choice.
    void clear_selection();
    // The selected entry (PCMU or PCMA), or null.
    const PayloadDesc* selected();

    int open();
    // One byte of output per sample; out_size sets the number of samples taken.
    int encode(const int16_t* samples, uint8_t* out, int out_size);
    void close();
    int frame_size();

private:
    int open_locked();
    bool alloc_frame_locked(int samples);
    static int pooled_packet(AVCodecContext* ctx, AVPacket* pkt, int flags);
    void close_locked();

    // 20 ms at 16 kHz stereo fits without a new buffer.
    static constexpr int kMaxFrameSamples = 640;
    static constexpr int kPacketBytes = 4096;
    SysConfig& m_config;
    PayloadDesc m_payloads[3];
    PayloadDesc* m_selected = nullptr;
    FfCodecPtr m_codec;
    FfFramePtr m_frame;
    FfPacketPtr m_packet;
    AVBufferPool* m_pool = nullptr;
    Mutex m_lock;
};

extern AudioEncoder g_audio_encoder;
