/*
 * Defines the deleters behind the FFmpeg owning pointers and the options holder, each handing its
 * pointer to the library's matching free or close call.
 */
#include "platform/ff_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h>
}

// These library calls take the pointer's address and null it; here that nulls only the parameter
// copy, which unique_ptr drops anyway.
void FfCodecFree::operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
void FfFrameFree::operator()(AVFrame* f) const { av_frame_free(&f); }
void FfPacketFree::operator()(AVPacket* p) const { av_packet_free(&p); }
void FfSwrFree::operator()(SwrContext* s) const { swr_free(&s); }
void FfFormatFree::operator()(AVFormatContext* f) const { avformat_free_context(f); }
void FfInputClose::operator()(AVFormatContext* f) const { avformat_close_input(&f); }
FfOptions::~FfOptions() { av_dict_free(&dict); }
