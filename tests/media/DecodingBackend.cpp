// A decoder backend for the daemon under test: the device's own has no decoder, so received
// video never flows on. This one decodes H.264 with the media library and reports each
// picture, so the whole remote-video chain of a real call runs.
#include <cstdio>
#include <cstring>

#include "daemon/orvik_vdec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

namespace {

struct Decoder {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    long pictures = 0;
};

void free_decoder(Decoder* d) {
    av_frame_free(&d->frame);
    av_packet_free(&d->pkt);
    avcodec_free_context(&d->ctx);
    delete d;
}

}  // namespace

void* orvik_vdec_open(const orvik_vdec_param* param) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec || !param) return nullptr;
    auto* d = new Decoder;
    d->ctx = avcodec_alloc_context3(codec);
    d->pkt = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (!d->ctx || !d->pkt || !d->frame || avcodec_open2(d->ctx, codec, nullptr) < 0) {
        free_decoder(d);
        return nullptr;
    }
    fprintf(stderr, "test decoder open: %d bytes of parameter sets\n", param->extra_len);
    return d;
}

int orvik_vdec_write(void* handle, const uint8_t* data, int len) {
    auto* d = static_cast<Decoder*>(handle);
    if (!d || !data || len <= 0) return -1;
    // The library may read a little past the end of what it is given.
    uint8_t* copy = static_cast<uint8_t*>(av_mallocz(size_t(len) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!copy) return -1;
    memcpy(copy, data, size_t(len));
    if (av_packet_from_data(d->pkt, copy, len) < 0) {
        av_free(copy);
        return -1;
    }
    int ret = avcodec_send_packet(d->ctx, d->pkt);
    av_packet_unref(d->pkt);
    // A unit the decoder cannot use yet (no parameter sets) is not a broken decoder.
    return ret < 0 && ret != AVERROR_INVALIDDATA && ret != AVERROR(EAGAIN) ? -1 : 0;
}

int orvik_vdec_poll(void* handle) {
    auto* d = static_cast<Decoder*>(handle);
    if (!d || avcodec_receive_frame(d->ctx, d->frame) < 0) return 0;
    if (++d->pictures == 1)
        fprintf(stderr, "test decoder picture: %dx%d\n", d->frame->width, d->frame->height);
    av_frame_unref(d->frame);
    return 1;
}

void orvik_vdec_close(void* handle) {
    auto* d = static_cast<Decoder*>(handle);
    if (!d) return;
    fprintf(stderr, "test decoder close: %ld pictures\n", d->pictures);
    free_decoder(d);
}
