#include "media/files/ff_audio_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/regular_file.h"
#include "base/ring_buffer.h"
#include "media/files/media_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

const char ff_audio_file::kFormats[] = "wav,alaw,mulaw,s16le,s8";

namespace {
constexpr int kRate = 8000;
// One packet may decode to at most this much, as the device's decoder buffer allows.
constexpr int kMaxPacketBytes = 192000;
// A header may claim any rate or channel count; converting from an absurd one would stall
// the player on the converter's set-up. Real audio files lie well inside these bounds.
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 192000;
constexpr int kMaxChannels = 8;

bool plausible(int rate, int channels) { return rate >= kMinRate && rate <= kMaxRate && channels <= kMaxChannels; }

// A layout without a channel order is converted as the usual one of its channel count.
void converter_layout(const AVChannelLayout& from, AVChannelLayout* to) {
    if (from.order == AV_CHANNEL_ORDER_UNSPEC || from.nb_channels <= 0)
        av_channel_layout_default(to, from.nb_channels > 0 ? from.nb_channels : 1);
    else
        av_channel_layout_copy(to, &from);
}

// Reads through a small window, as the walk over a file's chunks goes forward.
class FileWindow {
public:
    explicit FileWindow(int fd) : m_fd(fd) {}
    bool get(int64_t at, uint8_t* out, int n) {
        if (at < m_start || at + n > m_start + m_len) {
            ssize_t got = pread(m_fd, m_buf, sizeof m_buf, off_t(at));
            if (got < 0) return false;
            m_start = at;
            m_len = got;
        }
        if (at + n > m_start + m_len) return false;
        memcpy(out, m_buf + (at - m_start), size_t(n));
        return true;
    }

private:
    int m_fd;
    uint8_t m_buf[4096];
    int64_t m_start = 0;
    int64_t m_len = 0;
};

uint32_t word(const uint8_t* p, bool big) {
    return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

bool tag_is(const uint8_t* p, const char* tag) { return memcmp(p, tag, 4) == 0; }

// Whether each chunk the WAV reader takes into memory whole stays within kMaxHeldChunk. The
// reader allocates (and zeroes) what a tag chunk claims before it reads a byte of it, so a
// claim far beyond the end of the file costs its full size. The walk follows the chunks as
// the reader does; the samples themselves are read packet by packet.
bool wav_chunks_fit(int fd, int64_t file_size) {
    FileWindow in(fd);
    uint8_t h[36];
    if (!in.get(0, h, 12) || !tag_is(h + 8, "WAVE")) return true;  // not one the reader takes
    const bool big = tag_is(h, "RIFX");
    const bool ds64 = tag_is(h, "RF64") || tag_is(h, "BW64");
    if (!big && !ds64 && !tag_is(h, "RIFF")) return true;
    int64_t pos = 12;
    int64_t data_size = -1;
    if (ds64) {
        if (!in.get(pos, h, 32) || !tag_is(h, "ds64")) return true;
        data_size = int64_t(uint64_t(word(h + 24, false)) | uint64_t(word(h + 28, false)) << 32);
        pos += 8 + int64_t(word(h + 4, false));
    }
    static const char* const kHeld[] = {"LIST", "list", "bext", "id3 ", "ID3 ", "cue ", "fmt "};
    while (pos + 8 <= file_size && in.get(pos, h, 8)) {
        const int64_t size = word(h + 4, big);
        int64_t next = pos + 8 + size;
        if (tag_is(h, "data")) {
            if (ds64) {
                if (data_size < 0 || data_size > INT64_MAX - pos - 9) break;
                next = pos + 8 + data_size;
            } else if (size == 0 || size == 0xFFFFFFFF) {
                break;  // the samples run to the end
            }
        } else if (tag_is(h, "SMV0")) {
            break;
        } else {
            for (const char* held : kHeld)
                if (tag_is(h, held) && size > ff_audio_file::kMaxHeldChunk) return false;
        }
        pos = next + (next & 1);
    }
    return true;
}

bool allowed_format(const char* name) {
    const char* list = ff_audio_file::kFormats;
    size_t n = strlen(name);
    for (const char* p = list; *p;) {
        const char* end = strchr(p, ',');
        size_t len = end ? size_t(end - p) : strlen(p);
        if (len == n && strncmp(p, name, n) == 0) return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}
}  // namespace

// What the converter reads (the decoder's parameters may lag behind a frame, or lie) and writes.
struct ff_audio_file::Shapes {
    AVChannelLayout in{};
    int in_rate = 0;
    int in_format = AV_SAMPLE_FMT_NONE;
    AVChannelLayout out{};

    Shapes() = default;
    Shapes(const Shapes&) = delete;
    Shapes& operator=(const Shapes&) = delete;
    ~Shapes() {
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
    }
    bool reads(const AVFrame& f) const {
        AVChannelLayout layout{};
        converter_layout(f.ch_layout, &layout);
        bool same = f.sample_rate == in_rate && f.format == in_format && av_channel_layout_compare(&layout, &in) == 0;
        av_channel_layout_uninit(&layout);
        return same;
    }
};

ff_audio_file::ff_audio_file() = default;

ff_audio_file::~ff_audio_file() { close(); }

ff_audio_file::OpenResult ff_audio_file::open(const char* path, const char* who, Output output) {
    close();
    const char* dot = path ? strrchr(path, '.') : nullptr;
    if (!dot) return kNoExtension;
    const AVInputFormat* format = allowed_format(dot + 1) ? av_find_input_format(dot + 1) : nullptr;
    if (!format) {
        fprintf(stderr, "%s av_find_input_format error!\n", who);
        return kNoFormat;
    }
    int ret = open_input(path, format);
    if (ret < 0) {
        fprintf(stderr, "%s av_open_input_file %s error[%d]!\n", who, path, ret);
        close();
        return kOpenFailed;
    }
    if (avformat_find_stream_info(m_fmt.get(), nullptr) < 0) {
        fprintf(stderr, "%s av_find_stream_info %s error!\n", who, path);
        close();
        return kNoStreamInfo;
    }
    for (unsigned i = 0; i < m_fmt->nb_streams && !m_dec; ++i) {
        const AVCodecParameters* par = m_fmt->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        FfCodecPtr dec(codec ? avcodec_alloc_context3(codec) : nullptr);
        if (dec && avcodec_parameters_to_context(dec.get(), par) >= 0 &&
            avcodec_open2(dec.get(), codec, nullptr) >= 0 && plausible(dec->sample_rate, dec->ch_layout.nb_channels)) {
            m_dec = std::move(dec);
            m_stream = int(i);
        } else {
            fprintf(stderr, "%s avcodec_open error!\n", who);
        }
    }
    if (!m_dec) {
        close();
        return kNoAudio;
    }
    m_pkt.reset(av_packet_alloc());
    m_frame.reset(av_frame_alloc());
    m_who = who;
    m_shapes = std::make_unique<Shapes>();
    // For the speaker only the sample format changes; prompts join the talk audio.
    if (output == kFileFormat) {
        converter_layout(m_dec->ch_layout, &m_shapes->out);
        m_rate = m_dec->sample_rate;
    } else {
        av_channel_layout_default(&m_shapes->out, 1);
        m_rate = kRate;
    }
    m_channels = m_shapes->out.nb_channels;
    bool made = make_converter(m_dec->ch_layout, m_dec->sample_rate, m_dec->sample_fmt);
    if (!made || !m_pkt || !m_frame) {
        fprintf(stderr, "%s av_audio_convert setup failed.\n", who);
        close();
        return kNoAudio;
    }
    return kOpened;
}

int ff_audio_file::open_input(const char* path, const AVInputFormat* format) {
    m_fd = regular_file_open_read(path);
    if (m_fd < 0) return AVERROR(errno);
    struct stat st {};
    if (fstat(m_fd, &st) != 0) return AVERROR(errno);
    if (strcmp(format->name, "wav") == 0 && !wav_chunks_fit(m_fd, st.st_size)) return AVERROR(EFBIG);
    m_io = media_file_avio(&m_fd, false);
    if (!m_io) return AVERROR(ENOMEM);
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) return AVERROR(ENOMEM);
    fmt->pb = m_io;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    FfOptions opts;
    av_dict_set(&opts.dict, "format_whitelist", kFormats, 0);
    // Raw sample files carry no header: they hold the device's talk rate, mono.
    av_dict_set(&opts.dict, "sample_rate", "8000", 0);
    int ret = avformat_open_input(&fmt, path, format, &opts.dict);  // frees fmt on failure
    if (ret >= 0) m_fmt.reset(fmt);
    return ret;
}

bool ff_audio_file::convert_to(int rate, int channels) {
    if (!m_dec) return false;
    if (rate < kMinRate || rate > kMaxRate || channels < 1 || channels > kMaxChannels) {
        close();
        return false;
    }
    av_channel_layout_uninit(&m_shapes->out);
    av_channel_layout_default(&m_shapes->out, channels);
    m_rate = rate;
    m_channels = channels;
    bool made = make_converter(m_shapes->in, m_shapes->in_rate, m_shapes->in_format);
    if (!made) close();
    return made;
}

bool ff_audio_file::make_converter(const AVChannelLayout& in, int in_rate, int in_format) {
    Shapes& s = *m_shapes;
    AVChannelLayout layout{};  // `in` may be s.in itself
    converter_layout(in, &layout);
    av_channel_layout_uninit(&s.in);
    s.in = layout;
    s.in_rate = in_rate;
    s.in_format = in_format;
    SwrContext* swr = nullptr;
    int ret = swr_alloc_set_opts2(&swr, &s.out, AV_SAMPLE_FMT_S16, m_rate, &s.in, AVSampleFormat(in_format), in_rate,
                                  0, nullptr);
    m_swr.reset(swr);
    if (ret >= 0 && swr_init(m_swr.get()) >= 0) return true;
    m_swr.reset();
    return false;
}

void ff_audio_file::close() {
    av_freep(&m_out);
    m_shapes.reset();
    m_drop_told = false;
    m_out_samples = 0;
    m_swr.reset();
    m_frame.reset();
    m_pkt.reset();
    m_dec.reset();
    m_fmt.reset();
    media_file_avio_free(&m_io);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_stream = -1;
    m_rate = 0;
    m_channels = 0;
}

// The converter reads exactly the shape it was made for (a frame of fewer channels than it
// expects would have it read planes that are not there): a frame of another shape gets a
// converter made for it; one that cannot have one is dropped, told once per file.
bool ff_audio_file::converter_takes_frame() {
    const AVFrame& f = *m_frame;
    const int channels = f.ch_layout.nb_channels;
    if (channels >= 1 && m_swr && m_shapes->reads(f)) return true;
    if (channels >= 1 && plausible(f.sample_rate, channels) && make_converter(f.ch_layout, f.sample_rate, f.format))
        return true;
    if (!m_drop_told) {
        fprintf(stderr, "%s dropped a frame of %d Hz, %d channels, sample format %d: no converter for it.\n",
                m_who.c_str(), f.sample_rate, channels, f.format);
        m_drop_told = true;
    }
    return false;
}

int ff_audio_file::convert_frame(ring_buffer& pcm) {
    if (!converter_takes_frame()) return 0;
    int want = int(swr_get_out_samples(m_swr.get(), m_frame->nb_samples));
    if (want <= 0) return 0;
    if (want > m_out_samples) {
        av_freep(&m_out);
        m_out = static_cast<uint8_t*>(av_malloc(size_t(want) * 2 * size_t(m_channels)));
        m_out_samples = m_out ? want : 0;
        if (!m_out) return 0;
    }
    int got = swr_convert(m_swr.get(), &m_out, want, const_cast<const uint8_t**>(m_frame->extended_data),
                          m_frame->nb_samples);
    if (got < 0) {
        fprintf(stderr, "MediaPlayer::decode av_audio_convert() failed.\n");
        return 0;
    }
    int bytes = got * 2 * m_channels;
    if (bytes > kMaxPacketBytes) return 0;
    return pcm.write(m_out, bytes) == bytes ? bytes : 0;
}

int ff_audio_file::decode_packet(ring_buffer& pcm) {
    if (!m_fmt) return -1;
    if (av_read_frame(m_fmt.get(), m_pkt.get()) < 0) return -1;
    int total = 0;
    if (m_pkt->stream_index == m_stream && avcodec_send_packet(m_dec.get(), m_pkt.get()) >= 0) {
        while (avcodec_receive_frame(m_dec.get(), m_frame.get()) >= 0) {
            total += convert_frame(pcm);
            av_frame_unref(m_frame.get());
        }
    }
    av_packet_unref(m_pkt.get());
    return total;
}
