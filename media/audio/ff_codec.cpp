/*
 * Maps payload codec ids to the media library's codec ids and opens 16-bit PCM audio codec
 * contexts shaped by a payload's clock rate and channel count.
 */
#include "media/audio/ff_codec.h"

#include "media/rtp/PayloadDesc.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

int ff_codec_id(int payload_codec_id) {
    // Our ids keep the numbering of an older library release; map each one explicitly.
    switch (payload_codec_id) {
    case PayloadDesc::kCodecPcmu: return AV_CODEC_ID_PCM_MULAW;
    case PayloadDesc::kCodecPcma: return AV_CODEC_ID_PCM_ALAW;
    case PayloadDesc::kCodecH264: return AV_CODEC_ID_H264;
    case PayloadDesc::kCodecMpeg4: return AV_CODEC_ID_MPEG4;
    case PayloadDesc::kCodecMjpeg: return AV_CODEC_ID_MJPEG;
    default: return AV_CODEC_ID_NONE;
    }
}

FfCodecPtr ff_open_audio(const AVCodec* codec, const PayloadDesc& p) {
    FfCodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return nullptr;
    ctx->codec_type = AVMEDIA_TYPE_AUDIO;
    ctx->codec_id = codec->id;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->sample_rate = p.clock_rate;
    // Any channel count below 2, including 0 or a negative value, gets the default mono layout,
    // and every count of 2 or more gets stereo, so a 6-channel payload opens as stereo.
    av_channel_layout_default(&ctx->ch_layout, p.channels < 2 ? 1 : 2);
    // On failure the context is not handed out, so a caller only ever gets an opened context or an
    // empty pointer.
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    return ctx;
}
