// The far end's audio payloads, the one in use, and the G.711 decoder for received audio.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/Mutex.h"
#include "media/rtp/PayloadDesc.h"
#include "platform/ff_ptr.h"

struct AVBufferRef;

class AudioDecoder {
public:
    static constexpr int kMaxPayloads = 16;

    AudioDecoder() = default;
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // Takes ownership on 0; on -1 (list full) the caller keeps and deletes the record.
    int add_payload(PayloadDesc* pd);
    void clear_payloads();
    int select_payload(int type);
    // Copies the selected payload (without fmtp) into out; false when none is selected. A
    // copy, made under the lock: the audio thread reads it while the SDP work may clear the
    // list, free the records and select another.
    bool selected(PayloadDesc* out);
    int count();

    int open();
    // PCM bytes written (2 per G.711 byte), or a negative value.
    int decode(const uint8_t* in, int len, uint8_t* out, int out_size);
    void close();

private:
    int open_locked();
    void close_locked();

    PayloadDesc* m_payloads[kMaxPayloads] = {};
    PayloadDesc* m_selected = nullptr;
    int m_count = 0;
    FfCodecPtr m_codec;
    FfFramePtr m_frame;
    FfPacketPtr m_packet;
    // Received frames are copied into this one buffer, which the decoder then only
    // references: nothing is allocated per frame for the payload.
    static constexpr int kPacketBytes = 4096;
    AVBufferRef* m_in = nullptr;
    Mutex m_lock;
};

extern AudioDecoder g_audio_decoder;
