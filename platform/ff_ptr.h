// FFmpeg objects owned by std::unique_ptr, each freed by the library's own call: a codec
// context, frame, packet, resampler, a muxer's format context or a demuxer's opened input;
// and the option dictionary of one open call. The library's headers stay out of the owners'
// headers.
#pragma once

#include <memory>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVFormatContext;
struct SwrContext;
struct AVDictionary;

struct FfCodecFree {
    void operator()(AVCodecContext* c) const;
};
struct FfFrameFree {
    void operator()(AVFrame* f) const;
};
struct FfPacketFree {
    void operator()(AVPacket* p) const;
};
struct FfSwrFree {
    void operator()(SwrContext* s) const;
};
// A context of avformat_alloc_output_context2: its pb is the owner's to close first.
struct FfFormatFree {
    void operator()(AVFormatContext* f) const;
};
// A context of avformat_open_input.
struct FfInputClose {
    void operator()(AVFormatContext* f) const;
};

using FfCodecPtr = std::unique_ptr<AVCodecContext, FfCodecFree>;
using FfFramePtr = std::unique_ptr<AVFrame, FfFrameFree>;
using FfPacketPtr = std::unique_ptr<AVPacket, FfPacketFree>;
using FfSwrPtr = std::unique_ptr<SwrContext, FfSwrFree>;
using FfFormatPtr = std::unique_ptr<AVFormatContext, FfFormatFree>;
using FfInputPtr = std::unique_ptr<AVFormatContext, FfInputClose>;

// Options handed to an open call by address: the call takes the entries it uses and leaves the
// rest, which go with the holder.
struct FfOptions {
    FfOptions() = default;
    ~FfOptions();
    FfOptions(const FfOptions&) = delete;
    FfOptions& operator=(const FfOptions&) = delete;
    AVDictionary* dict = nullptr;
};
