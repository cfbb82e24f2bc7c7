/*
 * Simulates the camera chip's video path on a PC, using FFmpeg: a sensor that yields a picture
 * every 40 ms, frame-source channels that crop and scale it, encoder groups bound to one frame
 * source, and encoder channels that encode into a byte ring split into packs. Pictures are made
 * lazily: whoever polls turns the time since g_epoch_us into a frame index and builds only that
 * frame's pictures, cached per index. g_lock guards the sensor, sources, groups and registration
 * fields. Each encoder channel also has its own lock, always taken before g_lock. The environment
 * is read on the first channel creation, tuning query or source change.
 */
#include "platform/CameraVideo.h"
#include "base/Mutex.h"
#include "platform/CameraIvs.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/monotonic_clock.h"
#include "platform/AnnexB.h"
#include "platform/ff_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

// 1,000,000 us / 40,000 us gives 25 frames a second; frame k starts at g_epoch_us + k * 40000.
constexpr int64_t kFrameUs = 40000;  // the sensor's 25 fps
// Ring size for a new encoder channel when neither camvideo_set_stream_buffer nor
// ORVIK_VIDEO_STREAM_BUFFER gave one.
constexpr int kDefaultStreamBuffer = 1 << 20;

// A planar 4:2:0 picture.
struct Picture {
    // size() rounds both sizes down to even so that each chroma plane is exactly a quarter of the
    // luma. For example, 1920 x 1080 gives 2,073,600 luma bytes, then two planes of 518,400 each,
    // 3,110,400 in all.
    int width = 0, height = 0;
    std::vector<uint8_t> data;
    uint8_t* y() { return data.data(); }
    uint8_t* u() { return data.data() + width * height; }
    uint8_t* v() { return u() + (width / 2) * (height / 2); }
    void size(int w, int h) {
        width = w & ~1;
        height = h & ~1;
        data.assign(size_t(width) * height * 3 / 2, 0);
    }
};

struct SwsDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

// Scales (part of) src into dst, reusing the context while the sizes stay.
void scale(SwsPtr& ctx, Picture& src, int left, int top, int w, int h, Picture& dst) {
    // Even offsets keep the chroma origin at left / 2, top / 2 on the same pixel as the luma
    // origin.
    left &= ~1;
    top &= ~1;
    w &= ~1;
    h &= ~1;
    // Ownership passes to the call and back. The context is kept while the sizes match and
    // replaced when they change.
    ctx.reset(sws_getCachedContext(ctx.release(), w, h, AV_PIX_FMT_YUV420P, dst.width, dst.height,
                                   AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
    // Without a context, dst keeps whatever it held before.
    if (!ctx) return;
    // Plane pointers start at the crop origin. The rows keep the full source stride, so only w
    // columns of each row are read.
    const uint8_t* in[3] = {src.y() + top * src.width + left, src.u() + (top / 2) * (src.width / 2) + left / 2,
                            src.v() + (top / 2) * (src.width / 2) + left / 2};
    int in_stride[3] = {src.width, src.width / 2, src.width / 2};
    uint8_t* out[3] = {dst.y(), dst.u(), dst.v()};
    int out_stride[3] = {dst.width, dst.width / 2, dst.width / 2};
    sws_scale(ctx.get(), in, in_stride, 0, h, out, out_stride);
}

// A picture or video file decoded by FFmpeg, looped; a file of one picture stays.
class FileSource {
public:
    // The constructor opens at once; ok() tells whether it worked, and apply_source_locked reports
    // when it did not.
    explicit FileSource(const std::string& path) : m_path(path) { open(); }
    ~FileSource() { close(); }
    // A held single picture counts as usable even though the demuxer stays open as well.
    bool ok() const { return m_codec != nullptr || m_single; }

    // Next picture, scaled to dst's size.
    bool next(Picture& dst) {
        if (m_single) return copy_held(dst);
        // At most three tries: decode, then after the end of the file a rewind on the first try,
        // or a reopen. A file that still gives nothing returns false, and sensor_picture draws the
        // pattern instead.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (decode_one()) {
                // Counts pictures since the last open or rewind, so the end of the file can tell a
                // one-picture file from a video.
                ++m_decoded;
                scale_frame(dst);
                return true;
            }
            // End of file: a single picture is kept, a video starts again.
            if (m_decoded == 1) {
                m_single = true;
                return copy_held(dst);
            }
            m_decoded = 0;
            // Rewound, the demuxer, the decoder and its pictures stay: opened anew they would be
            // allocated and faulted in again at every loop. A file that cannot seek is reopened.
            if (attempt == 0 && rewind()) continue;
            // Reopening rebuilds every FFmpeg object. If even that fails, ok() turns false and
            // later frames use the pattern.
            close();
            open();
            if (!m_codec) return false;
        }
        return false;
    }

private:
    // Each failed step calls close(), so a half-opened file leaves m_codec null and ok() false.
    void open() {
        AVFormatContext* format = nullptr;
        if (avformat_open_input(&format, m_path.c_str(), nullptr, nullptr) < 0) return;
        m_format.reset(format);
        if (avformat_find_stream_info(format, nullptr) < 0) return close();
        m_stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (m_stream < 0) return close();
        const AVCodec* dec = avcodec_find_decoder(m_format->streams[m_stream]->codecpar->codec_id);
        if (!dec) return close();
        m_codec.reset(avcodec_alloc_context3(dec));
        avcodec_parameters_to_context(m_codec.get(), m_format->streams[m_stream]->codecpar);
        if (avcodec_open2(m_codec.get(), dec, nullptr) < 0) return close();
        m_frame.reset(av_frame_alloc());
        m_packet.reset(av_packet_alloc());
        // With the decoder ready, it may still switch to reading uncompressed pictures directly.
        open_raw();
    }
    // A file of uncompressed pictures (YUV4MPEG or raw) is read picture by picture into one
    // kept buffer: through the demuxer, each picture would come in a packet of its own,
    // picture-sized, mapped and faulted in anew. Both formats put their pictures at a fixed
    // step, which the first two give.
    void open_raw() {
        // Only raw video through the YUV4MPEG or rawvideo demuxer, and only on a seekable input,
        // takes this path.
        const AVCodecParameters* par = m_format->streams[m_stream]->codecpar;
        const std::string name = m_format->iformat->name;
        if (par->codec_id != AV_CODEC_ID_RAWVIDEO || (name != "yuv4mpegpipe" && name != "rawvideo")) return;
        if (!m_format->pb || !(m_format->pb->seekable & AVIO_SEEKABLE_NORMAL)) return;
        int size = av_image_get_buffer_size(AVPixelFormat(par->format), par->width, par->height, 1);
        if (size <= 0) return;
        int64_t pos[2] = {-1, -1};
        // Probes the first two video packets. A packet whose size is not one whole picture marks
        // the file as unsuitable with -2.
        for (int i = 0; i < 2 && av_read_frame(m_format.get(), m_packet.get()) >= 0;) {
            if (m_packet->stream_index == m_stream) pos[i++] = m_packet->size == size ? m_packet->pos : -2;
            av_packet_unref(m_packet.get());
        }
        // A single picture: the step reaches past the file's end.
        if (pos[1] == -1) pos[1] = pos[0] + size;
        // For example, positions 100 and 460906 give a step of 460806, so picture 3 is read at 100
        // + 3 * 460806.
        if (pos[0] >= 0 && pos[1] - pos[0] >= size) {
            m_raw_first = pos[0];
            m_raw_step = pos[1] - pos[0];
            m_raw_next = 0;
            m_raw.resize(size_t(size));
        } else if (!rewind_demuxer()) {
            close();
        }
    }
    // Seeks to picture m_raw_next and reads it whole. A short read, as past the last picture,
    // returns false, which next() treats as the end of the file.
    bool read_raw() {
        const AVCodecParameters* par = m_format->streams[m_stream]->codecpar;
        int64_t at = m_raw_first + m_raw_next * m_raw_step;
        int size = int(m_raw.size());
        if (avio_seek(m_format->pb, at, SEEK_SET) != at || avio_read(m_format->pb, m_raw.data(), size) != size)
            return false;
        ++m_raw_next;
        // The frame gets no buffer of its own: its plane pointers are set into m_raw, which stays
        // alive while the frame is used.
        av_frame_unref(m_frame.get());
        av_image_fill_arrays(m_frame->data, m_frame->linesize, m_raw.data(), AVPixelFormat(par->format), par->width,
                             par->height, 1);
        m_frame->width = par->width;
        m_frame->height = par->height;
        m_frame->format = par->format;
        return true;
    }
    // In the raw path, rewinding only resets the picture index; the decoder is not used there.
    bool rewind() {
        if (!m_codec) return false;
        if (!m_raw.empty()) {
            m_raw_next = 0;
            return true;
        }
        return rewind_demuxer();
    }
    // With stream index -1, start_time is in AV_TIME_BASE units. Flushing drops pictures the
    // decoder still holds from the old position.
    bool rewind_demuxer() {
        int64_t start = m_format->start_time != AV_NOPTS_VALUE ? m_format->start_time : 0;
        if (av_seek_frame(m_format.get(), -1, start, AVSEEK_FLAG_BACKWARD) < 0) return false;
        avcodec_flush_buffers(m_codec.get());
        return true;
    }
    // shrink_to_fit frees the raw buffer's memory too, since clear() alone keeps its capacity.
    void close() {
        m_raw.clear();
        m_raw.shrink_to_fit();
        m_packet.reset();
        m_frame.reset();
        m_codec.reset();
        m_format.reset();
    }
    // Receives first, so frames still buffered from earlier packets come out before more is read.
    // On EAGAIN it feeds the next packet.
    bool decode_one() {
        if (!m_codec) return false;
        if (!m_raw.empty()) return read_raw();
        for (;;) {
            int r = avcodec_receive_frame(m_codec.get(), m_frame.get());
            if (r == 0) return true;
            if (r != AVERROR(EAGAIN)) return false;
            // At the end of the input a null packet drains the decoder. Later calls take the
            // remaining drained frames from the receive at the top until it reports the end.
            if (av_read_frame(m_format.get(), m_packet.get()) < 0) {
                avcodec_send_packet(m_codec.get(), nullptr);
                return avcodec_receive_frame(m_codec.get(), m_frame.get()) == 0;
            }
            // Packets of other streams, such as audio, are dropped.
            if (m_packet->stream_index == m_stream) avcodec_send_packet(m_codec.get(), m_packet.get());
            av_packet_unref(m_packet.get());
        }
    }
    // Converts from the file's own pixel format and size to 4:2:0 at dst's size into m_held. The
    // held copy lets a one-picture file be shown again without decoding.
    void scale_frame(Picture& dst) {
        if (m_held.width != dst.width || m_held.height != dst.height) m_held.size(dst.width, dst.height);
        m_sws.reset(sws_getCachedContext(m_sws.release(), m_frame->width, m_frame->height,
                                         AVPixelFormat(m_frame->format), dst.width, dst.height, AV_PIX_FMT_YUV420P,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!m_sws) return;
        uint8_t* out[3] = {m_held.y(), m_held.u(), m_held.v()};
        int stride[3] = {m_held.width, m_held.width / 2, m_held.width / 2};
        sws_scale(m_sws.get(), m_frame->data, m_frame->linesize, 0, m_frame->height, out, stride);
        // Copies m_held into dst's vector, so dst does not share storage with the source.
        dst.data = m_held.data;
    }
    bool copy_held(Picture& dst) {
        // A still held at another size is refused; the caller then draws the pattern.
        if (m_held.width != dst.width || m_held.height != dst.height) return false;
        dst.data = m_held.data;
        return true;
    }

    std::string m_path;
    FfInputPtr m_format;
    FfCodecPtr m_codec;
    FfFramePtr m_frame;
    FfPacketPtr m_packet;
    int m_stream = -1;
    // Pictures decoded since the last open or rewind.
    int m_decoded = 0;
    // Set once a one-picture file has been recognised; from then on next() only copies m_held.
    bool m_single = false;
    Picture m_held;
    SwsPtr m_sws;
    std::vector<uint8_t> m_raw;  // the picture read from an uncompressed file; empty otherwise
    // Byte offset of the first raw picture, distance between pictures, and index of the next one
    // to read.
    int64_t m_raw_first = 0, m_raw_step = 0, m_raw_next = 0;
};

// One frame-source channel. Its picture is the cached output for frame seq (-1: none), rebuilt
// when another frame index is asked for.
struct FsChannel {
    bool created = false;
    bool enabled = false;
    // Used only when attr.type is 1.
    int source = -1;  // extension channel: the channel it takes pictures from
    CamFsAttr attr{};
    Picture picture;
    int64_t seq = -1;
    SwsPtr sws;
};

struct Group {
    bool created = false;
    // Set by cam_system_bind; each encoder channel registered in the group encodes this channel's
    // pictures.
    int fs = -1;  // bound frame-source channel
};

struct EncChannel {
    Mutex lock;  // one encode at a time; held while the stream is out
    bool created = false;
    int group = -1;
    bool receiving = false;
    // Asked for by cam_enc_request_idr; consumed by the next encode.
    bool idr = false;
    CamEncAttr attr{};
    // A change closes the codec so that the next picture reopens it with the new size.
    int slice_max_size = 0;  // H.264 only; 0: one slice per picture
    FfCodecPtr codec;
    FfFramePtr frame;
    FfPacketPtr packet;
    // Frame index last taken as input; the next poll waits for a later one.
    int64_t last_seq = -1;
    int64_t capture_us = 0;
    std::vector<uint8_t> ring;
    // Next write position in ring; an access unit's packs may wrap past the end to the start.
    uint32_t wpos = 0;
    // The packs of the last encoded access unit; each pack has an offset into ring, a length that
    // includes a 4-byte start code, and a NAL type.
    std::vector<CamEncPack> packs;
    // ready: an encoded picture waits to be fetched; held: it is handed out until
    // cam_enc_release_stream. While ready, cam_enc_poll encodes nothing, so ring is not
    // overwritten.
    bool ready = false;
    bool held = false;
    uint32_t seq = 0;
    // The frame source's picture, copied out from under g_lock into storage kept for the
    // channel's life: a fresh megabyte-sized buffer per picture would cost an mmap each.
    Picture input;
    Picture picture;  // input scaled to the channel's size, when the two differ
    SwsPtr sws;

    void free_codec() {
        packet.reset();
        frame.reset();
        codec.reset();
    }
};

// Guards every global below except g_stream_buffer, which is atomic because
// camvideo_set_stream_buffer writes it without the lock.
Mutex g_lock;
std::string g_source_text;
bool g_env_read = false;
int g_sensor_w = 1920, g_sensor_h = 1080;
// Time of frame 0, set when the environment is first read.
int64_t g_epoch_us = 0;
Picture g_sensor;
// Frame index that g_sensor currently shows; -1 forces the next request to redraw.
int64_t g_sensor_seq = -1;
std::unique_ptr<FileSource> g_file;
// 0 to 255: the sensor shows a flat grey of that luma; -1: file or pattern.
int g_level = -1;
FsChannel g_fs[kCamFsChannels];
Group g_groups[kCamEncGroups];
EncChannel g_enc[kCamEncChannels];
std::atomic<int> g_stream_buffer{0};
char g_fail[64];

// An empty g_fail makes no call fail.
bool failing(const char* call) { return g_fail[0] && strcmp(g_fail, call) == 0; }

// "level:N" gives a flat picture with N clamped to 0..255, so "level:300" shows 255. "file:path"
// plays the file; any other text shows the moving pattern. The previous file is closed first.
void apply_source_locked(const std::string& text) {
    g_source_text = text;
    g_file.reset();
    g_level = -1;
    g_sensor_seq = -1;
    if (text.compare(0, 6, "level:") == 0) {
        g_level = std::clamp(atoi(text.c_str() + 6), 0, 255);
    } else if (text.compare(0, 5, "file:") == 0) {
        g_file = std::make_unique<FileSource>(text.substr(5));
        if (!g_file->ok()) fprintf(stderr, "CameraVideo: cannot read %s, showing the pattern\n", text.c_str() + 5);
    }
}

// Runs once, under g_lock. A sensor size outside 64..4096 on either axis, or one that does not
// parse, keeps 1920 x 1080.
void read_environment_locked() {
    if (g_env_read) return;
    g_env_read = true;
    const char* sensor = getenv("ORVIK_VIDEO_SENSOR");
    int w = 0, h = 0;
    if (sensor && sscanf(sensor, "%dx%d", &w, &h) == 2 && w >= 64 && h >= 64 && w <= 4096 && h <= 4096) {
        g_sensor_w = w;
        g_sensor_h = h;
    }
    g_sensor.size(g_sensor_w, g_sensor_h);
    const char* source = getenv("ORVIK_VIDEO_SOURCE");
    apply_source_locked(source ? source : "pattern");
    const char* buffer = getenv("ORVIK_VIDEO_STREAM_BUFFER");
    // The environment's buffer size applies only when camvideo_set_stream_buffer has not already
    // set one.
    if (buffer && atoi(buffer) > 0 && g_stream_buffer == 0) g_stream_buffer = atoi(buffer);
    g_epoch_us = monotonic_us();
}

// Vertical luma bars that slide 8 pixels per frame, with coloured chroma bars, are drawn row 0
// first and copied down to every row.
void draw_pattern(Picture& p, int64_t k) {
    int w = p.width, h = p.height;
    int shift = int((k * 8) % w);
    uint8_t* y = p.y();
    for (int x = 0; x < w; ++x) y[x] = uint8_t(32 + ((x + shift) * 8 / w) * 28);
    for (int r = 1; r < h; ++r) memcpy(y + r * w, y, w);
    int cw = w / 2, ch = h / 2;
    for (int x = 0; x < cw; ++x) {
        p.u()[x] = uint8_t(64 + (((x * 2 + shift) * 8 / w) % 4) * 40);
        p.v()[x] = uint8_t(200 - (((x * 2 + shift) * 8 / w) % 3) * 50);
    }
    for (int r = 1; r < ch; ++r) {
        memcpy(p.u() + r * cw, p.u(), cw);
        memcpy(p.v() + r * cw, p.v(), cw);
    }
    // A bright box that moves down and across, so every picture differs.
    int bw = w / 8, bh = h / 8;
    // The box moves 12 pixels across and 6 down per frame, wrapping. For example, at w = 1920 the
    // box is 240 wide and sits at x = k * 12 % 1680.
    int bx = int((k * 12) % (w - bw)), by = int((k * 6) % (h - bh));
    for (int r = by; r < by + bh; ++r) memset(y + r * w + bx, 235, bw);
}

// The sensor picture of frame k (caller holds g_lock).
Picture& sensor_picture(int64_t k) {
    // Several channels asking for the same frame share one sensor picture.
    if (k == g_sensor_seq) return g_sensor;
    g_sensor_seq = k;
    if (g_level >= 0) {
        std::fill(g_sensor.data.begin(), g_sensor.data.begin() + g_sensor.width * g_sensor.height, uint8_t(g_level));
        std::fill(g_sensor.data.begin() + g_sensor.width * g_sensor.height, g_sensor.data.end(), uint8_t(128));
    } else if (!(g_file && g_file->ok() && g_file->next(g_sensor))) {
        draw_pattern(g_sensor, k);
    }
    return g_sensor;
}

// For example, 100,000 us after the epoch is frame 2, still until 120,000 us.
int64_t frame_index(int64_t t) { return (t - g_epoch_us) / kFrameUs; }

// Waits until the sensor has a frame after `after`, at most timeout_ms; its index or -1.
int64_t wait_frame(int64_t after, int timeout_ms) {
    // A negative or zero timeout gives a deadline already reached, so only a frame that is already
    // newer is returned.
    int64_t deadline = monotonic_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        int64_t now = monotonic_us();
        int64_t k = frame_index(now);
        // Frames missed while the caller was slow are skipped: the current index is returned, not
        // after + 1.
        if (k > after) return k;
        int64_t next = g_epoch_us + (after + 1) * kFrameUs;
        // When the next frame boundary lies past the deadline, the call sleeps out the rest of the
        // timeout and gives up.
        if (next > deadline) {
            if (deadline > now) usleep(useconds_t(deadline - now));
            return -1;
        }
        usleep(useconds_t(next - now));
    }
}

// Picture of frame-source channel chn for frame k (caller holds g_lock).
Picture* fs_picture(int chn, int64_t k, int depth = 0) {
    FsChannel& c = g_fs[chn];
    // depth stops a loop of extension channels that take from each other. cam_fs_set_source
    // refuses only a channel that names itself.
    if (!c.created || !c.enabled || depth > kCamFsChannels) return nullptr;
    if (c.seq == k) return &c.picture;
    Picture* src = &sensor_picture(k);
    if (c.attr.type == 1 && c.source >= 0) src = fs_picture(c.source, k, depth + 1);
    if (!src) return nullptr;
    int left = 0, top = 0, w = src->width, h = src->height;
    if (c.attr.crop.enable) {
        // The crop is clamped to at least 16 x 16 inside the source. For example, on a 1920-wide
        // source, left 1910 and width 100 become left 1904 and width 16.
        left = std::clamp(c.attr.crop.left, 0, src->width - 16);
        top = std::clamp(c.attr.crop.top, 0, src->height - 16);
        w = std::clamp(c.attr.crop.width, 16, src->width - left);
        h = std::clamp(c.attr.crop.height, 16, src->height - top);
    }
    // The scaler's output size, when enabled, takes the place of the channel's picture size.
    int ow = c.attr.pic_width, oh = c.attr.pic_height;
    if (c.attr.scaler.enable) {
        ow = c.attr.scaler.out_width;
        oh = c.attr.scaler.out_height;
    }
    // The buffer is reallocated only when the rounded size changes; the same size reuses it.
    if (c.picture.width != (ow & ~1) || c.picture.height != (oh & ~1)) c.picture.size(ow, oh);
    scale(c.sws, *src, left, top, w, h, c.picture);
    c.seq = k;
    return &c.picture;
}

bool valid_fs(int chn) { return chn >= 0 && chn < kCamFsChannels; }
bool valid_enc(int chn) { return chn >= 0 && chn < kCamEncChannels; }

// Both the picture size and any scaler output must lie in 16..4096.
bool sane_attr(const CamFsAttr* a) {
    return a && a->pic_width >= 16 && a->pic_height >= 16 && a->pic_width <= 4096 && a->pic_height <= 4096 &&
           (!a->scaler.enable || (a->scaler.out_width >= 16 && a->scaler.out_height >= 16 &&
                                  a->scaler.out_width <= 4096 && a->scaler.out_height <= 4096));
}

bool open_codec(EncChannel& e) {
    const CamEncAttr& a = e.attr;
    // An unknown profile finds no encoder, and the channel's polls fail.
    const char* name = a.profile == CAM_PROFILE_H264_BASELINE ? "libx264"
                       : a.profile == CAM_PROFILE_H265_MAIN    ? "libx265"
                       : a.profile == CAM_PROFILE_JPEG         ? "mjpeg"
                                                               : nullptr;
    const AVCodec* codec = name ? avcodec_find_encoder_by_name(name) : nullptr;
    if (!codec) return false;
    e.codec.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = e.codec.get();
    c->width = a.width & ~1;
    c->height = a.height & ~1;
    // Frame rate num/den gives time base den/num: 25/1 becomes 1/25. Missing values fall back to
    // 25 fps.
    c->time_base = AVRational{a.fps_den > 0 ? a.fps_den : 1, a.fps_num > 0 ? a.fps_num : 25};
    c->framerate = AVRational{c->time_base.den, c->time_base.num};
    c->pix_fmt = a.profile == CAM_PROFILE_JPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    c->max_b_frames = 0;
    c->thread_count = 1;
    if (a.profile == CAM_PROFILE_JPEG) {
        c->flags |= AV_CODEC_FLAG_QSCALE;
        // Fixed quantiser 3 for JPEG, with no rate control.
        c->global_quality = FF_QP2LAMBDA * 3;
    } else {
        int gop = a.gop > 0 ? a.gop : 50;
        c->gop_size = gop;
        // target_bitrate is in kbit/s, 1500 by default, so 1,500,000 bit/s. The cap equals it,
        // with a one-second buffer.
        c->bit_rate = int64_t(a.target_bitrate > 0 ? a.target_bitrate : 1500) * 1000;
        c->rc_max_rate = c->bit_rate;
        c->rc_buffer_size = int(c->bit_rate);
        av_opt_set(c->priv_data, "preset", "ultrafast", 0);
        av_opt_set(c->priv_data, "forced-idr", "1", 0);
        char params[256];
        if (a.profile == CAM_PROFILE_H264_BASELINE) {
            av_opt_set(c->priv_data, "profile", "baseline", 0);
            av_opt_set(c->priv_data, "tune", "zerolatency", 0);
            // Fixed keyframe interval with no scene cuts or B-frames, and one slice. Headers are
            // repeated before each keyframe so every IDR decodes alone. Start codes are on, since
            // store_access_unit splits on them.
            snprintf(params, sizeof(params),
                     "keyint=%d:min-keyint=%d:scenecut=0:bframes=0:slices=1:sliced-threads=0:rc-lookahead=0:"
                     "sync-lookahead=0:aud=0:repeat-headers=1:annexb=1",
                     gop, gop);
            av_opt_set(c->priv_data, "x264-params", params, 0);
            // The library counts a start code in the size too: room for the bytes it may add to
            // keep start codes out of a slice, which it only estimates.
            if (e.slice_max_size > 0) av_opt_set_int(c->priv_data, "slice-max-size", e.slice_max_size, 0);
        } else {
            av_opt_set(c->priv_data, "tune", "zerolatency", 0);
            snprintf(params, sizeof(params),
                     "log-level=error:keyint=%d:min-keyint=%d:scenecut=0:bframes=0:open-gop=0:slices=1:"
                     "frame-threads=1:pools=none:info=0:hash=0:aud=0:repeat-headers=1:annexb=1:radl=0",
                     gop, gop);
            av_opt_set(c->priv_data, "x265-params", params, 0);
        }
    }
    // Freed on failure so that the next poll tries to open again.
    if (avcodec_open2(c, codec, nullptr) < 0) {
        e.free_codec();
        return false;
    }
    // The frame's picture buffer is allocated at the first encode, not here.
    e.frame.reset(av_frame_alloc());
    e.frame->format = c->pix_fmt;
    e.frame->width = c->width;
    e.frame->height = c->height;
    e.packet.reset(av_packet_alloc());
    return true;
}

// NAL type of the unit at p, for the channel's codec.
int nal_type(const CamEncAttr& a, const uint8_t* p) { return AnnexB::nal_type(a.profile == CAM_PROFILE_H265_MAIN, p[0]); }

// Access unit delimiters and SEI units are left out of the packs.
bool dropped_nal(const CamEncAttr& a, int type) {
    if (a.profile == CAM_PROFILE_H265_MAIN)
        return type == AnnexB::kH265Aud || type == AnnexB::kH265SeiPrefix || type == AnnexB::kH265SeiSuffix;
    return type == AnnexB::kH264Sei || type == AnnexB::kH264Aud;
}

// The caller keeps n within the ring's size. For example, a ring of 1000 with wpos 990 and n 30
// puts 10 bytes at the end and 20 at the start, leaving wpos at 20.
void ring_put(EncChannel& e, const uint8_t* p, uint32_t n) {
    uint32_t size = uint32_t(e.ring.size());
    uint32_t first = std::min(n, size - e.wpos);
    memcpy(e.ring.data() + e.wpos, p, first);
    memcpy(e.ring.data(), p + first, n - first);
    e.wpos = (e.wpos + n) % size;
}

// Splits the encoder's output at its start codes into packs of the stream buffer.
bool store_access_unit(EncChannel& e, const uint8_t* data, int len) {
    // The previous unit's packs are replaced. Its bytes stay in the ring until new writes reach
    // them.
    e.packs.clear();
    if (e.attr.profile == CAM_PROFILE_JPEG) {
        // A JPEG picture is one pack without a start code. A picture larger than the whole ring is
        // lost.
        if (uint32_t(len) > e.ring.size()) return false;
        e.packs.push_back(CamEncPack{e.wpos, uint32_t(len), 0});
        ring_put(e, data, uint32_t(len));
        return true;
    }
    std::vector<AnnexB::Unit> nals;
    AnnexB::Unit unit;
    for (int at = 0; AnnexB::next_unit(data, len, &at, &unit);) nals.push_back(unit);
    size_t total = 0;
    // Counts a start code for every unit, the dropped ones too, so the check errs on the large
    // side.
    for (const AnnexB::Unit& n : nals) total += 4 + size_t(n.n);
    if (total > e.ring.size()) return false;
    for (const AnnexB::Unit& n : nals) {
        int type = nal_type(e.attr, n.p);
        if (dropped_nal(e.attr, type)) continue;
        CamEncPack pack{e.wpos, uint32_t(4 + n.n), type};
        ring_put(e, AnnexB::kStartCode, 4);
        // The hardware marks its H.265 IDR pictures as IDR_W_RADL; without leading pictures
        // IDR_N_LP says the same.
        if (e.attr.profile == CAM_PROFILE_H265_MAIN && type == AnnexB::kH265IdrNLp) {
            // Keeps the forbidden bit and the top bit of the layer id from the first header byte,
            // and puts the new type into bits 1 to 6.
            uint8_t head = uint8_t((n.p[0] & 0x81) | (AnnexB::kH265IdrWRadl << 1));
            ring_put(e, &head, 1);
            ring_put(e, n.p + 1, uint32_t(n.n - 1));
            pack.nal_type = AnnexB::kH265IdrWRadl;
        } else {
            ring_put(e, n.p, uint32_t(n.n));
        }
        e.packs.push_back(pack);
    }
    // False when every unit was dropped, so an empty access unit is never offered.
    return !e.packs.empty();
}

// Encodes the picture of frame k (channel lock held, g_lock not held).
bool encode(EncChannel& e, Picture& src, int64_t k) {
    // The codec is opened at the first picture, and again after cam_enc_set_slice_max_size closed
    // it.
    if (!e.codec && !open_codec(e)) return false;
    AVFrame* f = e.frame.get();
    if (!f->data[0] && av_frame_get_buffer(f, 0) < 0) return false;
    // The encoder may still hold a reference to the last picture; writing it then makes a copy
    // first.
    if (av_frame_make_writable(f) < 0) return false;
    Picture* in = &src;
    // The frame source's size may differ from the encoder's; the picture is then scaled into
    // e.picture.
    if (src.width != f->width || src.height != f->height) {
        if (e.picture.width != f->width || e.picture.height != f->height) e.picture.size(f->width, f->height);
        scale(e.sws, src, 0, 0, src.width, src.height, e.picture);
        in = &e.picture;
    }
    const uint8_t* planes[3] = {in->y(), in->u(), in->v()};
    int strides[3] = {in->width, in->width / 2, in->width / 2};
    av_image_copy(f->data, f->linesize, planes, strides, AVPixelFormat(f->format), f->width, f->height);
    // The presentation time is the sensor frame index.
    f->pts = k;
    f->pict_type = e.idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    e.idr = false;
    if (avcodec_send_frame(e.codec.get(), f) < 0) return false;
    // With no B-frames and zero latency, one packet per picture is expected. An encoder that holds
    // the picture back makes the poll fail.
    if (avcodec_receive_packet(e.codec.get(), e.packet.get()) < 0) return false;
    bool ok = store_access_unit(e, e.packet->data, e.packet->size);
    av_packet_unref(e.packet.get());
    return ok;
}

EncChannel* enc_channel(int chn) { return valid_enc(chn) ? &g_enc[chn] : nullptr; }

// Runs `step` on a channel's registration under the registry lock; -1 for no such channel.
template <typename Step>
int with_registration(int chn, Step step) {
    // A channel number out of range fails before any lock is taken.
    EncChannel* e = enc_channel(chn);
    if (!e) return -1;
    // Only g_lock, not the channel lock: registration changes do not wait for an encode in
    // progress. cam_enc_poll reads these fields under g_lock.
    MutexLock hold(g_lock);
    return step(*e);
}

}  // namespace

int cam_fs_create_chn(int chn, const CamFsAttr* attr) {
    MutexLock hold(g_lock);
    // The environment is read first, so that the sensor picture and the epoch exist before any
    // frame is asked for.
    read_environment_locked();
    if (!valid_fs(chn) || !sane_attr(attr) || g_fs[chn].created || failing("cam_fs_create_chn")) return -1;
    g_fs[chn].created = true;
    g_fs[chn].attr = *attr;
    // Drops any cached picture so that the next request builds one with the new attributes.
    g_fs[chn].seq = -1;
    return 0;
}

int cam_fs_set_chn_attr(int chn, const CamFsAttr* attr) {
    MutexLock hold(g_lock);
    if (!valid_fs(chn) || !sane_attr(attr) || !g_fs[chn].created || failing("cam_fs_set_chn_attr")) return -1;
    g_fs[chn].attr = *attr;
    g_fs[chn].seq = -1;
    return 0;
}

int cam_fs_destroy_chn(int chn) {
    MutexLock hold(g_lock);
    // An enabled channel cannot be destroyed; it must be disabled first.
    if (!valid_fs(chn) || !g_fs[chn].created || g_fs[chn].enabled) return -1;
    g_fs[chn].created = false;
    g_fs[chn].source = -1;
    g_fs[chn].picture = Picture();
    return 0;
}

int cam_fs_enable_chn(int chn) {
    MutexLock hold(g_lock);
    if (!valid_fs(chn) || !g_fs[chn].created || failing("cam_fs_enable_chn")) return -1;
    g_fs[chn].enabled = true;
    return 0;
}

int cam_fs_disable_chn(int chn) {
    MutexLock hold(g_lock);
    if (!valid_fs(chn) || !g_fs[chn].created) return -1;
    g_fs[chn].enabled = false;
    return 0;
}

// The channels need not exist yet; fs_picture checks that when it follows the link.
int cam_fs_set_source(int ext, int src) {
    MutexLock hold(g_lock);
    if (!valid_fs(ext) || !valid_fs(src) || ext == src) return -1;
    g_fs[ext].source = src;
    return 0;
}

int cam_fs_get_frame(int chn, CamFrame* frame, int timeout_ms) {
    if (!valid_fs(chn) || !frame) return -1;
    int64_t after;
    {
        // Reads the last built index, then waits without g_lock so other channels and encoders
        // keep working.
        MutexLock hold(g_lock);
        if (!g_fs[chn].enabled) return -1;
        after = g_fs[chn].seq;
    }
    int64_t k = wait_frame(after, timeout_ms);
    if (k < 0) return -1;
    MutexLock hold(g_lock);
    // The frame's pointers point into the channel's cached picture, which the next frame or
    // attribute change rewrites. Release does nothing.
    Picture* p = fs_picture(chn, k);
    if (!p) return -1;
    *frame = CamFrame{p->y(), p->u(), p->v(), p->width, p->height, p->width, p->width / 2,
                      g_epoch_us + k * kFrameUs, uint32_t(k)};
    return 0;
}

int cam_fs_release_frame(int chn, CamFrame*) { return valid_fs(chn) ? 0 : -1; }

int cam_system_bind(const CamCell* src, const CamCell* dst) {
    MutexLock hold(g_lock);
    // Only a frame-source channel can feed anything. Binding again to an encoder group replaces
    // its source.
    if (!src || !dst || src->device != CAM_DEV_FS || !valid_fs(src->group) || failing("cam_system_bind")) return -1;
    if (dst->device == CAM_DEV_ENC) {
        if (dst->group < 0 || dst->group >= kCamEncGroups || !g_groups[dst->group].created) return -1;
        g_groups[dst->group].fs = src->group;
        return 0;
    }
    // Called with g_lock held.
    return dst->device == CAM_DEV_IVS ? cam_ivs_bind_source(dst->group, src->group) : -1;
}

int cam_system_unbind(const CamCell* src, const CamCell* dst) {
    MutexLock hold(g_lock);
    if (!src || !dst) return -1;
    if (dst->device == CAM_DEV_ENC) {
        if (dst->group < 0 || dst->group >= kCamEncGroups || g_groups[dst->group].fs != src->group) return -1;
        g_groups[dst->group].fs = -1;
        return 0;
    }
    // Unbinding from an IVS group succeeds without telling the IVS unit.
    return dst->device == CAM_DEV_IVS ? 0 : -1;
}

int cam_enc_set_default_param(CamEncAttr* attr, int profile, int rc_mode, int width, int height, int fps_num,
                              int fps_den, int gop, int max_same_scene, int initial_qp, int target_bitrate) {
    if (!attr) return -1;
    *attr = CamEncAttr{profile, rc_mode, width, height, fps_num, fps_den, gop, max_same_scene, initial_qp, target_bitrate};
    return 0;
}

int cam_enc_create_group(int group) {
    MutexLock hold(g_lock);
    // A new group starts unbound.
    if (group < 0 || group >= kCamEncGroups || g_groups[group].created || failing("cam_enc_create_group")) return -1;
    g_groups[group] = Group{true, -1};
    return 0;
}

int cam_enc_destroy_group(int group) {
    MutexLock hold(g_lock);
    if (group < 0 || group >= kCamEncGroups || !g_groups[group].created) return -1;
    // A group with any registered channel cannot be destroyed.
    for (EncChannel& e : g_enc)
        if (e.created && e.group == group) return -1;
    g_groups[group] = Group{};
    return 0;
}

int cam_enc_create_chn(int chn, const CamEncAttr* attr) {
    EncChannel* e = enc_channel(chn);
    if (!e || !attr || attr->width < 16 || attr->height < 16 || attr->width > 4096 || attr->height > 4096) return -1;
    // The channel lock is taken before g_lock, in the same order as cam_enc_poll, so the two
    // cannot deadlock.
    MutexLock channel(e->lock);
    MutexLock hold(g_lock);
    read_environment_locked();
    if (e->created || failing("cam_enc_create_chn")) return -1;
    e->created = true;
    e->attr = *attr;
    e->group = -1;
    e->receiving = e->ready = e->held = e->idr = false;
    e->slice_max_size = 0;
    e->last_seq = -1;
    e->seq = 0;
    // The ring size is taken at creation. Later camvideo_set_stream_buffer calls affect only new
    // channels.
    int bytes = g_stream_buffer > 0 ? g_stream_buffer.load() : kDefaultStreamBuffer;
    e->ring.assign(size_t(bytes), 0);
    e->wpos = 0;
    return 0;
}

int cam_enc_destroy_chn(int chn) {
    EncChannel* e = enc_channel(chn);
    if (!e) return -1;
    MutexLock channel(e->lock);
    MutexLock hold(g_lock);
    // A registered channel must be unregistered first.
    if (!e->created || e->group >= 0) return -1;
    e->free_codec();
    e->created = false;
    e->ring.clear();
    e->ring.shrink_to_fit();
    e->input = Picture();
    e->picture = Picture();
    return 0;
}

int cam_enc_register_chn(int group, int chn) {
    return with_registration(chn, [group](EncChannel& e) {
        // A channel belongs to one group at a time; registering again without unregistering fails.
        if (group < 0 || group >= kCamEncGroups || !g_groups[group].created || !e.created || e.group >= 0 ||
            failing("cam_enc_register_chn"))
            return -1;
        e.group = group;
        return 0;
    });
}

int cam_enc_unregister_chn(int chn) {
    return with_registration(chn, [](EncChannel& e) {
        if (!e.created || e.group < 0) return -1;
        e.group = -1;
        // Unregistering also stops receiving, so cam_enc_start_recv is needed after the next
        // registration.
        e.receiving = false;
        return 0;
    });
}

int cam_enc_query(int chn, CamEncStatus* status) {
    if (!status) return -1;
    return with_registration(chn, [status](EncChannel& e) {
        status->registered = e.created && e.group >= 0;
        status->receiving = e.receiving;
        return 0;
    });
}

int cam_enc_start_recv(int chn) {
    return with_registration(chn, [](EncChannel& e) {
        if (!e.created || e.group < 0 || failing("cam_enc_start_recv")) return -1;
        e.receiving = true;
        return 0;
    });
}

int cam_enc_stop_recv(int chn) {
    return with_registration(chn, [](EncChannel& e) {
        if (!e.created) return -1;
        e.receiving = false;
        return 0;
    });
}

int cam_enc_poll(int chn, int timeout_ms) {
    EncChannel* e = enc_channel(chn);
    if (!e) return -1;
    // The deadline is set before the channel lock is taken, so time spent waiting for the lock
    // counts against timeout_ms.
    int64_t deadline = monotonic_us() + int64_t(timeout_ms) * 1000;
    MutexLock channel(e->lock);
    // An encoded picture not yet fetched and released is reported again without encoding a new
    // one.
    if (e->ready) return 0;
    int64_t after;
    {
        MutexLock hold(g_lock);
        after = e->last_seq;
    }
    for (;;) {
        // A spent deadline passes 0, so wait_frame returns only a frame that is already newer.
        int left = int((deadline - monotonic_us()) / 1000);
        int64_t k = wait_frame(after, left > 0 ? left : 0);
        if (k < 0) return -1;
        {
            MutexLock hold(g_lock);
            bool live = e->created && e->receiving && e->group >= 0 && !failing("cam_enc_poll");
            int fs = live ? g_groups[e->group].fs : -1;
            Picture* p = fs >= 0 ? fs_picture(fs, k) : nullptr;
            // A channel that is stopped, unbound or disabled makes the poll skip frames until the
            // deadline; it does not fail early.
            if (!p) {
                after = k;  // no picture for this channel now: wait for the next frame
                continue;
            }
            e->input.width = p->width;
            e->input.height = p->height;
            // The picture is copied under g_lock into storage the channel keeps. The encode then
            // runs without g_lock, while the frame source may rebuild its picture.
            e->input.data.assign(p->data.begin(), p->data.end());
            e->last_seq = k;
        }
        // last_seq has already advanced, so a frame that failed to encode is not tried again.
        if (!encode(*e, e->input, k)) return -1;
        e->capture_us = g_epoch_us + k * kFrameUs;
        e->ready = true;
        ++e->seq;
        return 0;
    }
}

int cam_enc_request_idr(int chn) {
    EncChannel* e = enc_channel(chn);
    if (!e) return -1;
    MutexLock channel(e->lock);
    if (!e->created) return -1;
    e->idr = true;
    return 0;
}

int cam_enc_set_slice_max_size(int chn, int bytes) {
    EncChannel* e = enc_channel(chn);
    if (!e || bytes < 0 || failing("cam_enc_set_slice_max_size")) return -1;
    MutexLock channel(e->lock);
    if (!e->created || e->attr.profile != CAM_PROFILE_H264_BASELINE) return -1;
    // The same size again keeps the open codec and forces no IDR.
    if (bytes == e->slice_max_size) return 0;
    e->slice_max_size = bytes;
    // The library takes it only when opened: the next picture opens it anew, with an IDR.
    e->free_codec();
    return 0;
}

int cam_enc_get_stream(int chn, CamEncStream* stream, int block) {
    EncChannel* e = enc_channel(chn);
    if (!e || !stream || failing("cam_enc_get_stream")) return -1;
    // Blocking waits up to a second through cam_enc_poll, which takes and drops the channel lock
    // itself before it is taken again below.
    if (block && cam_enc_poll(chn, 1000) != 0) return -1;
    MutexLock channel(e->lock);
    // A second get before release fails, as does a get with nothing encoded.
    if (!e->ready || e->held) return -1;
    e->held = true;
    *stream = CamEncStream{e->ring.data(), uint32_t(e->ring.size()), e->packs.data(), int(e->packs.size()), e->seq,
                           e->capture_us};
    return 0;
}

int cam_enc_release_stream(int chn, CamEncStream* stream) {
    EncChannel* e = enc_channel(chn);
    if (!e || !stream) return -1;
    MutexLock channel(e->lock);
    if (!e->held) return -1;
    // Clearing ready lets the next poll encode a new frame into the ring.
    e->held = e->ready = false;
    return 0;
}

int cam_tuning_get_ev(CamEvAttr* attr) {
    if (!attr || failing("cam_tuning_get_ev")) return -1;
    MutexLock hold(g_lock);
    read_environment_locked();
    // Shows the frame of the current time, the same picture the encoders see.
    Picture& p = sensor_picture(frame_index(monotonic_us()));
    uint64_t sum = 0, n = 0;
    // Samples every 8th pixel of every 8th row. With n = 0 on an empty picture, the mean is 0.
    for (int r = 0; r < p.height; r += 8)
        for (int x = 0; x < p.width; x += 8, ++n) sum += p.y()[r * p.width + x];
    uint32_t mean = n ? uint32_t(sum / n) : 0;
    // The exposure the ISP would need for this brightness: grows as the picture darkens.
    *attr = CamEvAttr{2560000u / ((mean + 1) * (mean + 1)), 40000u * 16 / (mean + 16), mean};
    return 0;
}

int camvideo_set_source(const char* source) {
    MutexLock hold(g_lock);
    read_environment_locked();
    apply_source_locked(source ? source : "pattern");
    // Dropping every channel's cache makes the new source show up within the current frame.
    for (FsChannel& c : g_fs) c.seq = -1;
    // A file that cannot be read still replaces the old source: the pattern is shown and -1
    // returned.
    return g_file && !g_file->ok() ? -1 : 0;
}

// Zero or negative restores the default size for channels created afterwards.
void camvideo_set_stream_buffer(int bytes) { g_stream_buffer = bytes > 0 ? bytes : 0; }

void camvideo_fail(const char* call) {
    MutexLock hold(g_lock);
    // Names longer than 63 characters are cut to fit g_fail.
    size_t n = call ? std::min(strlen(call), sizeof(g_fail) - 1) : 0;
    if (n) memcpy(g_fail, call, n);
    g_fail[n] = 0;
}

// Counts channels that are enabled now.
int camvideo_enabled_channels() {
    MutexLock hold(g_lock);
    int n = 0;
    for (const FsChannel& c : g_fs) n += c.enabled ? 1 : 0;
    return n;
}

// Counts channels that exist and belong to a group.
int camvideo_registered_channels() {
    MutexLock hold(g_lock);
    int n = 0;
    for (const EncChannel& e : g_enc) n += e.created && e.group >= 0 ? 1 : 0;
    return n;
}

#if defined(__SANITIZE_ADDRESS__)
// Set for AddressSanitizer builds from GCC's macro, or from Clang's feature test below.
#define CAMVIDEO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CAMVIDEO_ASAN 1
#endif
#endif

#ifdef CAMVIDEO_ASAN
// libx265 keeps copies of its parameter strings and some frame-filter tables past
// x265_encoder_close; they are the library's, freed at exit by nobody.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif
