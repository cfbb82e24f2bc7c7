/*
 * Keeps the far end's payload records and decodes received audio with libavcodec, all under one
 * mutex. add_payload and clear_payloads manage an owned array of up to kMaxPayloads records.
 * select_payload points m_selected at one of them, and open builds a decoder for that record.
 * decode copies each packet into one preallocated, padded buffer, sends it, receives one frame and
 * copies out its 16-bit samples. close frees the codec, buffer, frame and packet, so the next open
 * follows whatever is selected then.
 */
#include "media/audio/AudioDecoder.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "media/audio/ff_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

// The codec is closed before the records it was opened from are deleted.
AudioDecoder::~AudioDecoder() {
    close();
    clear_payloads();
}

int AudioDecoder::add_payload(PayloadDesc* pd) {
    if (!pd) return -1;
    MutexLock hold(m_lock);
    // A full list refuses without taking ownership; AMulticast deletes its record on this -1.
    if (m_count >= kMaxPayloads) return -1;
    m_payloads[m_count++] = pd;
    return 0;
}

void AudioDecoder::clear_payloads() {
    MutexLock hold(m_lock);
    // The selection points into the records deleted below, so it is cleared first.
    m_selected = nullptr;
    for (int i = 0; i < m_count; ++i) {
        delete m_payloads[i];
        m_payloads[i] = nullptr;
    }
    m_count = 0;
}

int AudioDecoder::select_payload(int type) {
    MutexLock hold(m_lock);
    // The first record of a matching type wins, so a duplicate type added later is never selected.
    for (int i = 0; i < m_count; ++i) {
        if (m_payloads[i]->type == type) {
            m_selected = m_payloads[i];
            return 0;
        }
    }
    return -1;
}

bool AudioDecoder::selected(PayloadDesc* out) {
    MutexLock hold(m_lock);
    if (!m_selected || !out) return false;
    out->type = m_selected->type;
    memcpy(out->rtpmap, m_selected->rtpmap, sizeof out->rtpmap);
    memcpy(out->name, m_selected->name, sizeof out->name);
    out->clock_rate = m_selected->clock_rate;
    out->channels = m_selected->channels;
    out->priority = m_selected->priority;
    return true;
}

int AudioDecoder::count() {
    MutexLock hold(m_lock);
    return m_count;
}

int AudioDecoder::open() {
    MutexLock hold(m_lock);
    return open_locked();
}

int AudioDecoder::open_locked() {
    // An open decoder stays as it is: a new selection takes effect only after close.
    if (m_codec) return 0;
    if (!m_selected) {
        fprintf(stderr, "AudioDecoder::open PayloadType error!\n");
        return -1;
    }
    int id = m_selected->codec_id();
    const AVCodec* codec = avcodec_find_decoder(AVCodecID(ff_codec_id(id)));
    if (!codec) {
        fprintf(stderr, "avcodec_find_decoder(%d) error!\n", id);
        return -1;
    }
    FfCodecPtr ctx = ff_open_audio(codec, *m_selected);
    if (!ctx) {
        fprintf(stderr, "AudioDecoder::open avcodec_open error!\n");
        return -1;
    }
    m_codec = std::move(ctx);
    m_frame.reset(av_frame_alloc());
    m_packet.reset(av_packet_alloc());
    m_in = av_buffer_alloc(kPacketBytes + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!m_frame || !m_packet || !m_in) {
        // A partial open is undone whole, so a set m_codec means the frame, packet and buffer
        // exist too.
        close_locked();
        return -1;
    }
    return 0;
}

int AudioDecoder::decode(const uint8_t* in, int len, uint8_t* out, int out_size) {
    if (!in || !out || len <= 0) return -1;
    MutexLock hold(m_lock);
    // A closed decoder opens on this call and this packet is lost; the next call decodes.
    if (!m_codec) {
        open_locked();
        return -1;
    }
    // The reusable buffer is used only when the packet fits and the decoder holds no reference to
    // it any more. A 5000-byte packet takes the else path.
    if (len <= kPacketBytes && av_buffer_is_writable(m_in)) {
        memcpy(m_in->data, in, size_t(len));
        // The padding is zeroed as libavcodec requires of input buffers.
        memset(m_in->data + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        m_packet->buf = m_in;  // lent: the decoder takes its own reference
        m_packet->data = m_in->data;
    } else {
        // The packet only borrows the caller's bytes; the decoder copies what it keeps.
        m_packet->data = const_cast<uint8_t*>(in);
    }
    m_packet->size = len;
    int rc = avcodec_send_packet(m_codec.get(), m_packet.get());
    // The packet is emptied at once, so it never carries the lent buffer or the caller's pointer
    // into the next call.
    m_packet->buf = nullptr;
    m_packet->data = nullptr;
    m_packet->size = 0;
    if (rc < 0) return rc;
    rc = avcodec_receive_frame(m_codec.get(), m_frame.get());
    if (rc < 0) return rc;
    // Bytes of interleaved samples with no alignment: 160 mono S16 samples give 320 bytes.
    int bytes = av_samples_get_buffer_size(nullptr, m_frame->ch_layout.nb_channels,
                                           m_frame->nb_samples, AVSampleFormat(m_frame->format), 1);
    // A frame too large for the caller, or not interleaved 16-bit, is dropped whole rather than
    // cut, and unreferenced so the next receive starts clean.
    if (bytes < 0 || bytes > out_size || m_frame->format != AV_SAMPLE_FMT_S16) {
        av_frame_unref(m_frame.get());
        return -1;
    }
    memcpy(out, m_frame->data[0], size_t(bytes));
    av_frame_unref(m_frame.get());
    return bytes;
}

void AudioDecoder::close() {
    MutexLock hold(m_lock);
    close_locked();
}

void AudioDecoder::close_locked() {
    m_codec.reset();
    // av_buffer_unref also sets m_in to null, so the next open allocates a fresh buffer.
    av_buffer_unref(&m_in);
    m_frame.reset();
    m_packet.reset();
}
