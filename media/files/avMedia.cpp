/*
 * Records a call into a container file on one background thread. Other threads only set flags and
 * fill queues: start stores a path under m_path_lock, push_video pairs frame bytes with
 * length-and-key records, and the mixer gathers both talk directions. Each pass of the thread
 * either opens the requested file or writes one 40 ms audio block and one video frame, pads video
 * to 30 packets per audio second, handles a stop and flushes. finish asks the thread to drain,
 * close and exit.
 */
#include "media/files/avMedia.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/monotonic_clock.h"
#include "base/net_util.h"
#include "base/scoped_lock.h"
#include "base/ThreadNames.h"
#include "media/rtp/PayloadDesc.h"
#include "media/files/RecordMixer.h"
#include "media/audio/ff_codec.h"
#include "media/files/media_file.h"
#include "media/files/media_path.h"
#include "platform/AnnexB.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}


namespace {
const char kThreadName[] = "orvik_media_thread";
constexpr int kRate = 8000;
constexpr int kFps = 30;
// 8000 samples a second at 2 bytes each gives 16 bytes per ms, so kAudioBlock's 640 bytes hold 40
// ms.
constexpr int kBytesPerMs = 16;

long now_sec() { return long(time(nullptr)); }
long labs_(long v) { return v < 0 ? -v : v; }

// One m_vidx entry per frame in m_vdata; the reader takes len bytes of m_vdata for each record it
// reads.
struct FrameRecord {
    int32_t len;
    int32_t key;
};

// The recorder writes the containers the device has muxers for.
bool known_muxer(const AVOutputFormat* f) {
    return f && (strcmp(f->name, "avi") == 0 || strcmp(f->name, "mjpeg") == 0);
}
}  // namespace

avMedia::avMedia(RecordMixer& mixer, ThreadNames& thread_names) : m_mixer(mixer), m_thread_names(thread_names) {
    m_vdata.resize(kVideoBytes);
}

avMedia::~avMedia() {
    // The thread is joined before close, so the context is never freed while the thread still
    // writes to it.
    if (m_started) {
        m_quit = 1;
        m_thread.join();
    }
    close();
}

void avMedia::set_links(avMediaLinks* links) { m_links = links ? links : &m_no_links; }

int avMedia::start_thread() {
    if (m_started) return 0;
    // When the thread fails to start, this is only reported; m_started stays false, so finish
    // returns true at once.
    int err = m_thread.start(kThreadName, [this] { thread_main(); }, registered_in(m_thread_names));
    if (err != 0) {
        errno = err;
        perror("avMedia pthread_create orvik_media_thread error!\n");
        return 0;
    }
    m_started = true;
    return 0;
}

void avMedia::thread_main() {
    // m_tid lets finish recognise a call made on this very thread.
    m_tid = sys_gettid();
    process();
}

int avMedia::start(const char* path) {
    if (m_open) {
        fprintf(stderr, "avMedia::start already start!\n");
        return -1;
    }
    if (!media_path_allowed(path)) {
        fprintf(stderr, "avMedia::start refused path '%s'\n", path ? path : "");
        return -1;
    }
    {
        scoped_lock lock(&m_path_lock);
        // Any path containing ".avi" makes the thread wait for decoded video before it opens the
        // file.
        m_avi = strstr(path, ".avi") ? 1 : 0;
        snprintf(m_path, sizeof m_path, "%s", path);
        // The video wait in pass counts from this request time.
        m_request_time = now_sec();
    }
    // m_start is raised only after the path is stored, so the thread never sees a half-written
    // request.
    m_start = 1;
    return 0;
}

void avMedia::stop() {
    m_stop = 1;
    m_start = 0;
}

// A request the thread has not opened yet counts as active.
int avMedia::active() const { return m_open || m_start ? 1 : 0; }

int avMedia::length() const {
    long t = m_start_time;
    if (!m_open || t == 0) return 0;
    // Seconds since the timeline began; a clock set back gives the absolute difference rather than
    // a negative length.
    return int(labs_(now_sec() - t));
}

int avMedia::push_video(const uint8_t* data, int len, int key) {
    if (!m_has_video || !data || len <= 0) return -1;
    scoped_lock lock(&m_push_lock);
    // Both queues must take their part, or neither does: the reader pairs them one to one.
    if (m_vdata.size - m_vdata.queued() < len || m_vidx.size - m_vidx.queued() < int(sizeof(FrameRecord))) return -1;
    FrameRecord rec{len, key};
    if (m_vdata.write(data, len) != len) return -1;
    // The index write goes unchecked because the space test above, under the same lock, left room
    // for it, and the reader only removes.
    m_vidx.write(&rec, sizeof rec);
    return 0;
}

void avMedia::clear_video_queues() {
    scoped_lock lock(&m_push_lock);
    m_vdata.clear();
    m_vidx.clear();
}

void avMedia::process() {
    while (!m_quit) {
        if (m_finish) {
            finish_here();
            return;
        }
        bool busy = pass();
        // Sleeps 80 ms only when neither the recording nor the prompt decoder found work; the
        // mixer keeps filling meanwhile, and busy passes catch up one block each.
        if (m_links->prompt_process() == 0 && !busy) usleep(kIdleMs * 1000);
    }
}

void avMedia::finish_here() {
    // m_finished is set last, so finish only reports success once the file is closed.
    m_start = 0;
    if (m_ctx) {
        drain_audio();
        close();
    }
    m_finished = 1;
}

bool avMedia::finish(int timeout_ms) {
    if (!m_started) return true;
    // A signal taken on the recorder's thread came in the middle of its work: the file keeps
    // what was flushed so far.
    if (m_tid == sys_gettid()) return false;
    m_finish = 1;
    const int64_t start_ms = monotonic_ms();
    while (!m_finished) {
        if (monotonic_ms() - start_ms >= timeout_ms) return false;
        // Polls every 5 ms until the thread reports back or the timeout runs out.
        timespec step{0, 5 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    return true;
}

void avMedia::drain_audio() {
    if (!m_ctx || !m_has_audio) return;
    auto* pcm = reinterpret_cast<int16_t*>(m_buf);
    // The audio thread may still add while this runs; it never adds faster than this takes.
    for (int round = 0; round < 2 * RecordMixer::kQueueBytes / kAudioBlock + 2; ++round) {
        int n = m_mixer.mix(pcm, kAudioBlock);
        // Once one direction holds less than a block, mix_rest takes the tail padded with silence.
        if (n <= 0) n = m_mixer.mix_rest(pcm, kAudioBlock);
        if (n <= 0) break;
        // While audio is gated, blocks are still taken from the mixer and then discarded.
        if (audio_due() && awrite(m_buf, n) != 0) break;
    }
}

bool avMedia::pass() {
    if (!m_ctx) {
        if (!m_start) return false;
        char path[sizeof m_path];
        int avi;
        long requested;
        {
            scoped_lock lock(&m_path_lock);
            // A copy under the lock, so start may rewrite m_path while the file is being opened.
            memcpy(path, m_path, sizeof path);
            avi = m_avi;
            requested = m_request_time;
        }
        // 1 means not opened yet: an .avi request waits while video is possible but undecoded, up
        // to 4 s after the request, and then opens without video. start2 clears m_start, so a
        // failed open is not retried.
        int opened = 1;
        if (!avi) opened = start2(path, false);
        else if (m_links->video_decoded()) opened = start2(path, true);
        else if (!m_links->video_possible() || labs_(now_sec() - requested) >= kVideoWaitSec)
            opened = start2(path, false);
        // With video the timeline starts at its first IDR frame; otherwise at the open.
        if (opened == 0 && !m_gate_audio) m_start_time = now_sec();
        return false;
    }

    bool busy = false;
    if (m_has_audio) {
        auto* pcm = reinterpret_cast<int16_t*>(m_buf);
        // One 40 ms block per pass; mix returns 0 until both directions hold a full block.
        if (m_mixer.mix(pcm, kAudioBlock) > 0) {
            busy = true;
            if (audio_due()) awrite(m_buf, kAudioBlock);
        }
    }
    FrameRecord rec;
    if (m_has_video && m_vidx.read(&rec, sizeof rec) == sizeof rec) {
        // A length outside 1..kWorkBytes means the two queues no longer pair up, so both are
        // emptied.
        if (rec.len <= 0 || rec.len > kWorkBytes) {
            clear_video_queues();
            fprintf(stderr, "avMedia::process m_vdata m_vidx error!\n");
        } else if (m_vdata.read(m_buf, rec.len) == rec.len) {
            busy = true;
            // Before the first key picture, only frames marked key are written. Parameter sets
            // pushed with key 1 get written, but idr rejects them, so the timeline starts at the
            // first real IDR frame.
            if (m_video_state == 1) {
                vwrite(m_buf, rec.len, rec.key);
            } else if (rec.key == 1) {
                if (idr(m_buf, rec.len)) {
                    m_video_state = 1;
                    m_start_time = now_sec();
                }
                vwrite(m_buf, rec.len, 1);
            }
        }
    }
    // Keep 30 video packets per second of audio, so players keep both tracks in step.
    if (m_has_video && m_audio_ms >= 501 && 1000u * unsigned(m_frames) / unsigned(m_audio_ms) < unsigned(kFps))
        vwrite(nullptr, 0, 0);
    if (m_stop) {
        usleep(kStopDelayMs * 1000);
        // Everything the talk handed over until now belongs to the recording.
        drain_audio();
        close();
        // awrite and vwrite raise m_stop on a failed write, so a write error closes the file here
        // on the same pass.
        m_stop = 0;
    }
    // What was written reaches the file at once: a daemon that ends without closing it
    // leaves a file that plays up to here.
    if (m_unflushed && m_ctx && m_ctx->pb) {
        avio_flush(m_ctx->pb);
        m_unflushed = false;
    }
    return busy;
}

bool avMedia::idr(const uint8_t* frame, int len) const {
    if (len < 5) return false;
    bool h265 = m_video_codec == PayloadDesc::kCodecH265;
    // The NAL header is read at byte 4, the byte after a four-byte start code.
    return AnnexB::key_picture(h265, AnnexB::nal_type(h265, frame[4]));
}

int avMedia::start2(const char* path, bool with_video) {
    if (m_ctx) close();
    m_has_video = 0;
    m_has_audio = 0;
    m_stop = 0;
    // Clearing m_start here means one request leads to at most one open attempt.
    m_start = 0;
    clear_video_queues();
    m_mixer.clear();
    // Drops counted before this file are discarded, so close reports only this file's losses.
    m_mixer.take_dropped();
    m_unflushed = false;
    m_frames = 0;
    m_audio_ms = 0;
    m_audio_samples = 0;
    m_video_state = 0;
    m_start_time = 0;
    m_audio_index = m_video_index = -1;

    const AVOutputFormat* fmt = av_guess_format(nullptr, path, nullptr);
    if (!known_muxer(fmt)) {
        fprintf(stderr, "avMedia::start2 av_guess_format '%s' err!\n", path);
        return -1;
    }
    AVFormatContext* ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, fmt, nullptr, path) < 0 || !ctx) {
        fprintf(stderr, "avMedia::start2 avformat_alloc_context err!\n");
        return -1;
    }
    // owner frees the context on every early return until it moves into m_ctx.
    FfFormatPtr owner(ctx);
    // Only a name the recorder takes makes its folders.
    if (!(fmt->flags & AVFMT_NOFILE) && open_output(ctx, path) != 0) {
        fprintf(stderr, "avMedia::start2 url_fopen error: %s: %s\n", path, strerror(errno));
        return -1;
    }

    // 8 kHz mono 16-bit PCM: 8000 × 16 = 128000 bit/s, matching what the mixer delivers.
    if (fmt->audio_codec != AV_CODEC_ID_NONE) {
        AVStream* st = avformat_new_stream(ctx, nullptr);
        if (st) {
            AVCodecParameters* par = st->codecpar;
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->codec_id = AV_CODEC_ID_PCM_S16LE;
            par->sample_rate = kRate;
            av_channel_layout_default(&par->ch_layout, 1);
            par->bits_per_coded_sample = 16;
            par->block_align = 2;
            par->bit_rate = 128000;
            st->time_base = AVRational{1, kRate};
            m_audio_index = st->index;
            m_has_audio = 1;
        }
    }
    int codec = 0, width = 0, height = 0;
    int psets = 0;
    if (with_video && fmt->video_codec != AV_CODEC_ID_NONE && m_links->video_format(&codec, &width, &height)) {
        // H.265 maps directly; other codecs go through ff_codec_id, and an unknown one gets no
        // video stream.
        int ff_id = codec == PayloadDesc::kCodecH265 ? AV_CODEC_ID_HEVC : ff_codec_id(codec);
        AVStream* st = ff_id != AV_CODEC_ID_NONE ? avformat_new_stream(ctx, nullptr) : nullptr;
        if (st) {
            AVCodecParameters* par = st->codecpar;
            par->codec_type = AVMEDIA_TYPE_VIDEO;
            par->codec_id = AVCodecID(ff_id);
            par->bit_rate = 1000000;
            par->width = width;
            par->height = height;
            par->format = AV_PIX_FMT_YUV420P;
            st->time_base = AVRational{1, kFps};
            st->avg_frame_rate = AVRational{kFps, 1};
            // The parameter sets go into extradata and are also queued as the first key packet of
            // the stream.
            psets = m_links->video_parameter_sets(m_buf, kWorkBytes);
            if (psets > 0) {
                par->extradata = static_cast<uint8_t*>(av_mallocz(size_t(psets) + AV_INPUT_BUFFER_PADDING_SIZE));
                if (par->extradata) {
                    memcpy(par->extradata, m_buf, size_t(psets));
                    par->extradata_size = psets;
                }
            }
            m_video_codec = codec;
            m_video_index = st->index;
            m_has_video = 1;
        }
    }
    m_gate_audio = m_has_video != 0 && strstr(path, ".avi") != nullptr;
    // Queued after the clear above and after m_has_video is set, which push_video requires, so
    // they form the first record the thread reads.
    if (psets > 0) push_video(m_buf, psets, 1);

    if (avformat_write_header(ctx, nullptr) < 0) {
        fprintf(stderr, "avMedia::start2 %s: Invalid encoding parameters\n", path);
        // close_output closes the descriptor; owner then frees the context.
        close_output(ctx);
        m_has_audio = 0;
        m_has_video = 0;
        clear_video_queues();
        return -1;
    }
    av_dump_format(ctx, 0, path, 1);
    // m_ctx and m_open are set only after a successful header.
    m_ctx = std::move(owner);
    m_open = 1;
    return 0;
}

void avMedia::close() {
    // The flags are cleared even when nothing is open, so pass stops writing either way.
    m_has_video = 0;
    m_has_audio = 0;
    if (!m_ctx) return;
    // The audio thread never waits for the recorder: what did not fit its queue is gone.
    int lost = m_mixer.take_dropped();
    if (lost > 0) fprintf(stderr, "avMedia::close %d ms of talk audio dropped!\n", lost / kBytesPerMs);
    // The trailer is written only for a file-backed format that still has its I/O context.
    if (!(m_ctx->oformat->flags & AVFMT_NOFILE) && m_ctx->pb) av_write_trailer(m_ctx.get());
    // Readable by the device's other processes; never executable, never writable by them.
    if (m_fd >= 0 && fchmod(m_fd, 0644) != 0) fprintf(stderr, "avMedia::close chmod %s error!\n", m_ctx->url);
    close_output(m_ctx.get());
    m_ctx.reset();
    m_open = 0;
    m_start_time = 0;
}

int avMedia::open_output(AVFormatContext* ctx, const char* path) {
    std::string real;
    m_fd = media_file_create(path, &real);
    if (m_fd < 0) return -1;
    ctx->pb = media_file_avio(&m_fd, true);
    if (!ctx->pb) {
        close_output(ctx);
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

void avMedia::close_output(AVFormatContext* ctx) {
    media_file_avio_free(&ctx->pb);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

int avMedia::awrite(const uint8_t* pcm, int len) {
    FfPacketPtr pkt(av_packet_alloc());
    if (!pkt) return -1;
    AVStream* st = m_ctx->streams[m_audio_index];
    pkt->data = const_cast<uint8_t*>(pcm);
    pkt->size = len;
    pkt->stream_index = m_audio_index;
    pkt->flags |= AV_PKT_FLAG_KEY;
    // pts counts samples: after three 640-byte blocks m_audio_samples is 960, which is 120 ms,
    // rescaled to the stream's time base, which the muxer may have changed at the header.
    pkt->pts = pkt->dts = av_rescale_q(m_audio_samples, AVRational{1, kRate}, st->time_base);
    pkt->duration = av_rescale_q(len / 2, AVRational{1, kRate}, st->time_base);
    int ret = av_interleaved_write_frame(m_ctx.get(), pkt.get());
    if (ret < 0) {
        fprintf(stderr, "avMedia::awrite av_interleaved_write_frame err!\n");
        // m_stop makes the next pass close the file.
        m_stop = 1;
        return -1;
    }
    m_audio_samples += len / 2;
    m_audio_ms += len / kBytesPerMs;
    m_unflushed = true;
    return 0;
}

int avMedia::vwrite(const uint8_t* data, int len, int key) {
    FfPacketPtr pkt(av_packet_alloc());
    if (!pkt) return -1;
    AVStream* st = m_ctx->streams[m_video_index];
    pkt->data = const_cast<uint8_t*>(data);
    pkt->size = len;
    pkt->stream_index = m_video_index;
    if (key > 0) pkt->flags |= AV_PKT_FLAG_KEY;
    // pts counts frames at 1/30 s, so frame 45 lands at 1.5 s, empty padding packets included.
    pkt->pts = pkt->dts = av_rescale_q(m_frames, AVRational{1, kFps}, st->time_base);
    pkt->duration = av_rescale_q(1, AVRational{1, kFps}, st->time_base);
    int ret = av_interleaved_write_frame(m_ctx.get(), pkt.get());
    if (ret < 0) {
        fprintf(stderr, "avMedia::vwrite av_interleaved_write_frame err!\n");
        m_stop = 1;
        return -1;
    }
    ++m_frames;
    m_unflushed = true;
    return 0;
}
