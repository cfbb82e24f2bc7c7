// Talk audio pipeline: one real-time thread that owns the microphone and the speaker during a
// call. Per 20 ms frame it captures, cancels the echo, encodes G.711 into the send queue,
// decodes one received frame, watches it for a busy tone and in-band DTMF, and plays it.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/Mutex.h"
#include "base/ring_buffer.h"
#include "base/Thread.h"
#include "media/audio/aec.h"

struct dtmf_rx_state_s;
class AudioDecoder;
class AudioEncoder;
class SysConfig;
class ThreadNames;
class ing_ai;
class ing_ao;

// Components the pipeline drives but that live elsewhere (prompts, recorder, media player,
// local media server, SIP agent). Each joins by overriding its calls; the defaults do nothing.
class OrvikAudioLinks {
public:
    virtual ~OrvikAudioLinks() = default;
    virtual void stop_player() {}
    virtual void close_prompt() {}
    // 0: prompts go to the far end; otherwise to the local speaker.
    virtual int prompt_mode() { return 0; }
    virtual void mix_prompt(int16_t* pcm, int bytes) {}
    virtual bool recorder_active() { return false; }
    virtual void record_near(const int16_t* pcm, int bytes) {}
    virtual void record_far(const int16_t* pcm, int bytes) {}
    virtual void stop_recorder() {}
    // Raw PCM or received G.711 to the local audio socket.
    virtual void send_local_audio(const void* data, int len) {}
    // A busy tone was heard: end the call (which stops this pipeline too).
    virtual void stop_talk() {}
};

class OrvikAudio {
public:
    enum { kModeCall = 0, kModeLocalPcm = 2, kModeLocalRelay = 3 };
    enum { kRunIdle = 0, kRunPrepare = 1, kRunTalk = 2 };
    static constexpr int kFrameBytes = 320;
    static constexpr int kG711Frame = 160;
    static constexpr int kQueueBytes = 8192;
    static constexpr int kRxFlushBytes = 2048;
    static constexpr int kDecodeBytes = 384000;
    static constexpr int kMaxErrors = 21;
    static constexpr int kWarmupMs = 301;
    static constexpr int kMaxShift = 15;

    // Keeps references only: the devices and the thread registry may be built after it.
    OrvikAudio(SysConfig& config, AudioDecoder& decoder, AudioEncoder& encoder, ing_ai& ai, ing_ao& ao,
               ThreadNames& thread_names);
    ~OrvikAudio();
    OrvikAudio(const OrvikAudio&) = delete;
    OrvikAudio& operator=(const OrvikAudio&) = delete;

    int start_thread();
    int start_talk();
    int prepare();
    void stop();
    void set_handset(int on) { m_handset = on; }
    // Playback attenuation as a right shift, kept within what a 16-bit sample can take.
    void set_shift(int shift);
    void wait_idle();
    int active();
    // `type`, when given, gets the payload type the bytes were encoded with (-1 unknown).
    int read_tx(void* buffer, int len, int* type = nullptr);
    int write_rx(const void* buffer, int len);
    int write_ext(const void* buffer, int len);
    void apply_volumes();
    // The far end changed to G.711 payload `type`: a talk run of call audio changes both
    // codecs between two frames, without a pause. False, and nothing asked, without such a run.
    bool switch_payload(int type);
    // Set once at start-up, before start_thread; null restores the defaults.
    void set_links(OrvikAudioLinks* links);

    sem_t m_wake;
    ring_buffer m_tx{kQueueBytes};
    ring_buffer m_rx{kQueueBytes};
    std::atomic<int> m_running{0};
    std::atomic<int> m_ext_mode{kModeCall};
    std::atomic<int> m_run_type{kRunIdle};
    std::atomic<int> m_mute{0};
    std::unique_ptr<aec> m_aec;
    std::atomic<int> m_shift{0};
    std::atomic<int> m_handset{0};
    int m_busy_detect = 1;
    int m_dtmf_detect = 1;
    // Written by the audio thread; others (and tests) wait on it.
    std::atomic<int> m_warm{0};
    int64_t m_warm_start = 0;                 // monotonic ms
    std::atomic<int64_t> m_prepare_time{0};  // monotonic ms
    int m_ai_vol = 60, m_ai_gain = 22;
    int m_ao_vol = 60, m_ao_gain = 21;

private:
    void thread_loop();
    void process();
    void prepare_cycle();
    void talk_cycle();
    void talk_begin();
    // The speaker's format for the next open: the far end's payload, or the talk's default.
    void set_talk_format();
    void receive_call_audio();
    void receive_local_pcm();
    void detect_dtmf(const int16_t* pcm, int samples);
    void reopen_devices();
    void reset();
    void clear_tx();
    // Takes a payload change asked for by switch_payload, between two frames.
    void apply_payload_switch();
    int shift() const;

    SysConfig& m_config;
    AudioDecoder& m_decoder;
    AudioEncoder& m_encoder;
    ing_ai& m_ai;
    ing_ao& m_ao;
    ThreadNames& m_thread_names;
    OrvikAudioLinks m_no_links;
    OrvikAudioLinks* m_links = &m_no_links;
    Thread m_thread;
    std::atomic<int> m_quit{0};

    // State of one audio run.
    int m_talk_started = 0;
    int m_errors = 0;
    dtmf_rx_state_s* m_dtmf = nullptr;
    int16_t m_frame[kFrameBytes];
    uint8_t m_g711[kFrameBytes];
    std::unique_ptr<uint8_t[]> m_decoded;

    std::atomic<int> m_switch_to{-1};
    // Which payload type the bytes in m_tx carry: after a switch the first m_tx_old_bytes are
    // still of the type before it.
    Mutex m_tx_lock;
    int m_tx_type = -1;
    int m_tx_old_type = -1;
    int m_tx_old_bytes = 0;
};

extern OrvikAudio g_orvik_audio;
