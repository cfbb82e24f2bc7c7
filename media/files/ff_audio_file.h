// A local audio file read through the media library and decoded to 16-bit signed samples:
// in the talk format (mono, 8000 Hz) for prompts, or at the file's own rate and channels
// (interleaved) for the speaker alone. The library reads only a regular file we opened and the
// formats the device plays, so a request can never make it reach the network or a device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ff_ptr.h"

class ring_buffer;
struct AVChannelLayout;
struct AVIOContext;
struct AVInputFormat;

class ff_audio_file {
public:
    // Demuxers by file extension: WAV, raw A-law, mu-law, 16-bit and 8-bit PCM.
    static const char kFormats[];
    // What a file's header may have held in memory at once. The WAV reader takes a chunk of
    // tags, a broadcast extension or a cue list whole, for whatever size the chunk claims.
    static constexpr int64_t kMaxHeldChunk = 1 << 20;

    ff_audio_file();
    ~ff_audio_file();
    ff_audio_file(const ff_audio_file&) = delete;
    ff_audio_file& operator=(const ff_audio_file&) = delete;

    enum Output {
        kTalkFormat,  // mono, 8000 Hz
        kFileFormat,  // the file's rate and channel count
    };

    enum OpenResult {
        kOpened = 0,
        kNoExtension,    // no '.' in the name
        kNoFormat,       // the extension names no allowed demuxer
        kOpenFailed,     // the file did not open: missing, not a regular file, or held too much
        kNoStreamInfo,   // its streams could not be read
        kNoAudio,        // no audio stream whose decoder opens
    };
    // On failure nothing stays open. `who` prefixes the failure messages.
    OpenResult open(const char* path, const char* who, Output output = kTalkFormat);
    void close();
    bool is_open() const { return m_fmt != nullptr; }
    // The decoded samples' rate and channel count, while open.
    int rate() const { return m_rate; }
    int channels() const { return m_channels; }
    // From the next packet on, decodes to this rate and channel count (what a speaker another
    // user holds plays). False, and the file closed, when no converter could be made.
    bool convert_to(int rate, int channels);

    // Reads one packet and appends its decoded samples to pcm (all or nothing; what does not
    // fit is dropped). Decoded bytes (0 for a packet of another stream or one that decodes to
    // nothing), or -1 at the end of the file or on a read error. A frame in another format than
    // the converter reads gets a converter of its own, or is dropped when none can be made.
    int decode_packet(ring_buffer& pcm);

private:
    struct Shapes;
    // Opens path's regular file into m_fd, m_io and m_fmt; a negative error code on failure.
    int open_input(const char* path, const AVInputFormat* format);
    // Replaces the converter: from this input to the output in m_shapes and m_rate.
    bool make_converter(const AVChannelLayout& in, int in_rate, int in_format);
    bool converter_takes_frame();
    int convert_frame(ring_buffer& pcm);

    std::string m_who;
    std::unique_ptr<Shapes> m_shapes;  // while open
    bool m_drop_told = false;
    // Ours, under m_fmt: freed after it.
    int m_fd = -1;
    AVIOContext* m_io = nullptr;
    FfInputPtr m_fmt;
    FfCodecPtr m_dec;
    FfSwrPtr m_swr;
    FfPacketPtr m_pkt;
    FfFramePtr m_frame;
    int m_stream = -1;
    int m_rate = 0;
    int m_channels = 0;
    uint8_t* m_out = nullptr;
    int m_out_samples = 0;
};
