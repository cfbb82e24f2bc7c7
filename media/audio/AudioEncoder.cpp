/*
 * Keeps the device's fixed payload table, writes it into SDP, and encodes outgoing audio with
 * libavcodec. The constructor copies the table into m_payloads. select points m_selected at the
 * PCMU or PCMA entry, and sdp and match read that choice. open builds an encoder for the
 * selection, draws packets from a buffer pool when the codec accepts custom buffers, and allocates
 * one sample frame sized for kMaxFrameSamples. encode reuses that frame and copies each packet to
 * the caller, and close frees everything. One mutex guards the selection and the codec state.
 */
#include "media/audio/AudioEncoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/SysConfig.h"
#include "media/audio/ff_codec.h"
#include "sipstack/SipSdp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <osip2/osip_mt.h>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>
}

namespace {

// One row of the payload table. match compares the priorities, and a higher one beats a lower one.
struct TableEntry {
    int type;
    const char* rtpmap;
    const char* fmtp;
    int priority;
};

const TableEntry kTable[3] = {
    {0, "PCMU/8000/1", nullptr, 10},
    {8, "PCMA/8000/1", nullptr, 8},
    {101, "telephone-event/8000/1", "0-11", 0},
};


// Adds the payload number to section index's m= line and an rtpmap attribute, plus an fmtp
// attribute only when the payload has one.
void add_payload(sdp_message_t* sdp, int index, const PayloadDesc& pd) {
    sdp_message_m_payload_add(sdp, index, sip_sdp_printf("%d", pd.type));
    sdp_message_a_attribute_add(sdp, index, osip_strdup("rtpmap"),
                                sip_sdp_printf("%d %s", pd.type, pd.rtpmap));
    if (pd.fmtp)
        sdp_message_a_attribute_add(sdp, index, osip_strdup("fmtp"),
                                    sip_sdp_printf("%d %s", pd.type, pd.fmtp));
}

}  // namespace

AudioEncoder::AudioEncoder(SysConfig& config) : m_config(config) {
    // Table order is relied on by index: 0 is PCMU and 1 is PCMA in select and match, and 2 is the
    // telephone-event entry in sdp.
    for (int i = 0; i < 3; ++i) {
        m_payloads[i].type = kTable[i].type;
        m_payloads[i].set_rtpmap(kTable[i].rtpmap);
        m_payloads[i].set_fmtp(kTable[i].fmtp);
        m_payloads[i].priority = kTable[i].priority;
    }
}

AudioEncoder::~AudioEncoder() { close(); }

void AudioEncoder::sdp(sdp_message* sdp, int index, int nack, int rtcp_port, int trr_int) {
    MutexLock hold(m_lock);
    // Once a law is chosen only it is offered. Before that both are offered, PCMU listed first.
    if (m_selected) {
        add_payload(sdp, index, *m_selected);
    } else {
        add_payload(sdp, index, m_payloads[0]);
        add_payload(sdp, index, m_payloads[1]);
    }
    // Read from a fresh configuration snapshot on every call: setting special_no_telephone leaves
    // telephone-event out.
    if (m_config.snapshot()->special_no_telephone == 0) add_payload(sdp, index, m_payloads[2]);
    sdp_message_a_attribute_add(sdp, index, osip_strdup("rtcp"), sip_sdp_printf("%d", rtcp_port));
    // trr-int is written only when nonzero, and nack only when nack is exactly 1.
    if (trr_int != 0)
        sdp_message_a_attribute_add(sdp, index, osip_strdup("rtcp-fb"),
                                    sip_sdp_printf("* trr-int %d", trr_int));
    if (nack == 1)
        sdp_message_a_attribute_add(sdp, index, osip_strdup("rtcp-fb"), osip_strdup("* nack"));
}

bool AudioEncoder::match(const PayloadDesc* pd) {
    if (!pd) return false;
    MutexLock hold(m_lock);
    int id = pd->codec_id();
    for (int i = 0; i < 2; ++i) {
        // Only the PCMU and PCMA entries are compared, by codec id, and id 0 never matches.
        if (id == 0 || id != m_payloads[i].codec_id()) continue;
        // The table's priority decides, not pd's own. With PCMA (8) selected, a PCMU offer (10)
        // matches; with PCMU selected, PCMA does not.
        if (!m_selected || m_selected->priority < m_payloads[i].priority) return true;
    }
    return false;
}

int AudioEncoder::select(int type) {
    MutexLock hold(m_lock);
    if (type == 0)
        m_selected = &m_payloads[0];
    else if (type == 8)
        m_selected = &m_payloads[1];
    else
        return -1;
    return 0;
}

void AudioEncoder::clear_selection() {
    MutexLock hold(m_lock);
    m_selected = nullptr;
}

const PayloadDesc* AudioEncoder::selected() {
    MutexLock hold(m_lock);
    return m_selected;
}

int AudioEncoder::open() {
    MutexLock hold(m_lock);
    return open_locked();
}

int AudioEncoder::open_locked() {
    if (m_codec) return 0;
    if (!m_selected) {
        fprintf(stderr, "AudioEncoder::open PayloadType error!\n");
        return -1;
    }
    const AVCodec* codec = avcodec_find_encoder(AVCodecID(ff_codec_id(m_selected->codec_id())));
    if (!codec) {
        fprintf(stderr, "avcodec_find_encoder error!\n");
        return -1;
    }
    FfCodecPtr ctx = ff_open_audio(codec, *m_selected);
    if (!ctx) {
        fprintf(stderr, "AudioEncoder::open avcodec_open error!\n");
        return -1;
    }
    m_frame.reset(av_frame_alloc());
    m_packet.reset(av_packet_alloc());
    m_codec = std::move(ctx);
    // Custom encode buffers are used only for codecs that declare they accept them.
    if (codec->capabilities & AV_CODEC_CAP_DR1) {
        // Packets come from a pool that keeps its buffers between frames.
        m_pool = av_buffer_pool_init(kPacketBytes + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
        // The pool travels in the context's opaque field, where pooled_packet reads it back.
        m_codec->opaque = m_pool;
        m_codec->get_encode_buffer = pooled_packet;
    }
    // The frame buffer is allocated here once, before any encode.
    if (!m_frame || !m_packet || !alloc_frame_locked(kMaxFrameSamples)) {
        close_locked();
        return -1;
    }
    return 0;
}

// Supplies the packet buffer the encoder asks for: a pooled block when pkt->size fits
// kPacketBytes, otherwise libavcodec's default allocation. Pooled blocks are padded past
// kPacketBytes.
int AudioEncoder::pooled_packet(AVCodecContext* ctx, AVPacket* pkt, int flags) {
    auto* pool = static_cast<AVBufferPool*>(ctx->opaque);
    if (!pool || pkt->size > kPacketBytes) return avcodec_default_get_encode_buffer(ctx, pkt, flags);
    pkt->buf = av_buffer_pool_get(pool);
    if (!pkt->buf) return AVERROR(ENOMEM);
    pkt->data = pkt->buf->data;
    return 0;
}

bool AudioEncoder::alloc_frame_locked(int samples) {
    // One buffer for the whole run: the real-time thread must not allocate per frame.
    av_frame_unref(m_frame.get());
    m_frame->format = AV_SAMPLE_FMT_S16;
    m_frame->sample_rate = m_codec->sample_rate;
    m_frame->nb_samples = samples;
    if (av_channel_layout_copy(&m_frame->ch_layout, &m_codec->ch_layout) < 0) return false;
    // The buffer holds samples per channel at the codec's rate and layout; alignment 0 lets
    // libavutil choose.
    return av_frame_get_buffer(m_frame.get(), 0) >= 0;
}

int AudioEncoder::encode(const int16_t* in, uint8_t* out, int out_size) {
    if (!in || !out || out_size <= 0) return -1;
    MutexLock hold(m_lock);
    if (!m_codec) {
        // A closed encoder opens now; this frame is lost so the caller keeps its pacing.
        open_locked();
        return -1;
    }
    int channels = m_codec->ch_layout.nb_channels;
    // out_size counts one byte per sample, so it sets samples per channel: 160 bytes gives 160
    // mono samples, and 320 bytes gives 160 per channel in stereo.
    int samples = out_size / channels;
    // Only a frame larger than the current buffer grows it; smaller frames reuse it.
    if (samples > kMaxFrameSamples && !alloc_frame_locked(samples)) return -1;
    // The encoder has let go of the last frame: the buffer is ours again, no copy made.
    if (av_frame_make_writable(m_frame.get()) < 0) return -1;
    m_frame->nb_samples = samples;
    // in must hold samples times channels 16-bit values: 160 mono samples are 320 bytes.
    memcpy(m_frame->data[0], in, size_t(samples) * channels * sizeof(int16_t));
    int rc = avcodec_send_frame(m_codec.get(), m_frame.get());
    if (rc < 0) return rc;
    // One frame in, one packet out. A negative code from either step goes to the caller, and the
    // frame yields nothing now.
    rc = avcodec_receive_packet(m_codec.get(), m_packet.get());
    if (rc < 0) return rc;
    int n = m_packet->size;
    // A packet larger than out_size is cut to fit it.
    if (n > out_size) n = out_size;
    memcpy(out, m_packet->data, size_t(n));
    av_packet_unref(m_packet.get());
    return n;
}

void AudioEncoder::close() {
    MutexLock hold(m_lock);
    close_locked();
}

void AudioEncoder::close_locked() {
    m_codec.reset();
    // Buffers still out return to the pool and are freed with their last reference.
    av_buffer_pool_uninit(&m_pool);
    m_frame.reset();
    m_packet.reset();
}

int AudioEncoder::frame_size() {
    MutexLock hold(m_lock);
    // 0 while closed; otherwise the frame size libavcodec reports for the open codec.
    return m_codec ? m_codec->frame_size : 0;
}
