/*
 * Runs the camera's hardware encoders on demand. Other threads set demand bits in m_flags (call
 * RTP, snapshot, local stream), and a demand with no running period posts m_wake.
 * orvik_venc_thread then runs process, which opens the camera channels and both encoders. Every 10
 * ms the period takes pending snapshots and runs the light test, and it closes everything once the
 * bits reach zero. m_enc_lock guards the encoder pointers. m_rtp_turn orders codec changes against
 * encoders queueing packets into m_packets, which is drained whenever the call's codec or
 * packetization changes.
 */
#include "media/video/VideoEncoder.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/omsg.h"
#include "base/regular_file.h"
#include "base/xml_doc.h"
#include "base/SysConfig.h"
#include "base/Thread.h"
#include "base/ThreadNames.h"
#include "media/video/H264Encoder.h"
#include "media/video/H265Encoder.h"
#include "media/video/JpegSnapshot.h"
#include "media/rtp/Media.h"
#include "media/video/OrvikVi.h"
#include "media/video/aw_venc.h"
#include "media/rtp/rf3984.h"
#include "media/rtp/rf7798.h"
#include "sipstack/SipSdp.h"

#include <ortp/str_utils.h>

extern "C" {
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>
}

// Global, so the 3 s gap between snapshot requests holds for every caller.
std::atomic<time_t> g_snapshot_time{0};

namespace {

const char kFmtp[] = "profile-level-id=42001F; packetization-mode=1";
const char kSnapshotCopy[] = "/var/vi_tmp.jpg";
const char kSnapshotUrl[] = "/ui/r290/vi/snapshot";

// Copies a snapshot in-process; false when any byte failed. Only a regular file of a
// snapshot's size is read, and the copy is made as the snapshot itself is.
bool copy_file(const char* from, const char* to) {
    std::vector<unsigned char> data;
    int in = regular_file_open_read(from, false);
    if (in < 0 || regular_file_read(in, JpegSnapshot::kMaxFileBytes, &data) != 0) {
        fprintf(stderr, "VideoEncoder::snapshot %s not read: %s\n", from, strerror(errno));
        if (in >= 0) close(in);
        return false;
    }
    close(in);
    int fd = regular_file_create(to);
    FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    // When fdopen fails the descriptor has no owner, so it is closed here.
    if (fd >= 0 && !out) close(fd);
    if (!out) {
        fprintf(stderr, "VideoEncoder::snapshot %s not made: %s\n", to, strerror(errno));
        return false;
    }
    bool ok = fwrite(data.data(), 1, data.size(), out) == data.size();
    // fclose's result counts too, because buffered bytes may fail only when they are flushed.
    return fclose(out) == 0 && ok;
}

// Adds one payload to media line pos: its number on the m line, its rtpmap and, when non-empty,
// its fmtp.
void write_payload(sdp_message* sdp, int pos, const PayloadDesc& d) {
    sdp_message_m_payload_add(sdp, pos, sip_sdp_printf("%d", d.type));
    sdp_message_a_attribute_add(sdp, pos, osip_strdup("rtpmap"), sip_sdp_printf("%d %s", d.type, d.rtpmap));
    if (d.fmtp && d.fmtp[0])
        sdp_message_a_attribute_add(sdp, pos, osip_strdup("fmtp"), sip_sdp_printf("%d %s", d.type, d.fmtp));
}

// Clamps a requested side. A nonpositive side gives 0, which process treats as no snapshot. Any
// other side is held between 16 and max and rounded down to even; e.g. 10 gives 16, 2000 with max
// 1920 gives 1920, and 1001 gives 1000.
int bound_side(int v, int max) {
    if (v <= 0) return 0;
    if (v < VideoEncoder::kSnapMinSide) v = VideoEncoder::kSnapMinSide;
    if (v > max) v = max;
    return v & ~1;
}

}  // namespace

VideoEncoder::VideoEncoder(SysConfig& config, OrvikVi& vi, JpegSnapshot& snapshot, ThreadNames& thread_names,
                           const int& panel)
    : m_config(config), m_vi(vi), m_snapshot(snapshot), m_thread_names(thread_names), m_panel(panel) {
    sem_init(&m_wake, 0, 0);
    // Default payload numbers; start replaces them with the configured ones.
    m_h264_desc.type = 102;
    m_h264_desc.set_rtpmap("H264/90000");
    m_h264_desc.set_fmtp(kFmtp);
    m_h265_desc.type = 98;
    m_h265_desc.set_rtpmap("H265/90000");
    m_h265_desc.set_fmtp(kFmtp);
}

VideoEncoder::~VideoEncoder() {
    close_encoders();
    drain_packets();
    // The thread is never joined: it lives as long as the process.
}

int VideoEncoder::start() {
    reset_bitrate();
    const SysConfig::Snapshot cfg = m_config.snapshot();
    m_h264_desc.type = cfg->payload_h264;
    m_h265_desc.type = cfg->payload_h265;
    // The thread is started only when m_panel is 1, and only once. A failed start leaves
    // m_has_thread false, so the next start tries again.
    if (m_panel == 1 && !m_has_thread) {
        Thread thread;
        if (thread.start("orvik_venc_thread", [this] { thread_main(); }, registered_in(m_thread_names)) != 0) {
            perror("VideoEncoder pthread_create\n");
        } else {
            thread.detach();
            m_has_thread = true;
        }
    }
    return 0;
}

void VideoEncoder::thread_main() {
    for (;;) {
        // Retries any failed wait; each post runs one encoding period.
        while (sem_wait(&m_wake) != 0) {
        }
        process();
    }
}

MediaEncoder* VideoEncoder::encoder_locked(int codec) {
    // Any codec other than 265 maps to H.264.
    if (codec == 265) return m_h265;
    return m_h264;
}

void VideoEncoder::start_demand(int bit, int codec) {
    // fetch_or returns the bits as they were before this demand. With encoders open and a demand
    // already set, a period is running, so only a key frame is needed; otherwise the thread is
    // woken. E.g. with the local stream running (4) and a call starting (1), there is no wake and
    // the call's encoder sends an IDR.
    int old = m_flags.fetch_or(bit);
    {
        MutexLock hold(m_enc_lock);
        if (m_h264 && old != 0) {
            // The consumer joins a running stream: it needs an IDR picture of its own codec.
            if (MediaEncoder* e = encoder_locked(codec)) e->request_key_frame();
            return;
        }
    }
    sem_post(&m_wake);
}

void VideoEncoder::start_rtp() {
    if (m_panel != 1) return;
    start_demand(kRtp, codec());
}

void VideoEncoder::stop_rtp() {
    // The snapshot demand is cleared together with RTP.
    m_flags.fetch_and(~(kRtp | kSnapshot));
    {
        MutexLock hold(m_enc_lock);
        if (m_h264) m_h264->call_ended();
    }
    if (m_config.snapshot()->talk_rtsp_light != 0) m_vi.set_led(0);
    // Clearing the selection falls back to H.264 without single-NAL mode; select drains the queue
    // if that differs from the call's choice.
    select(nullptr);
}

void VideoEncoder::start_stream() { start_demand(kStream, stream_codec()); }

void VideoEncoder::stop_stream() { m_flags.fetch_and(~kStream); }

void VideoEncoder::request_key_frame() {
    MutexLock hold(m_enc_lock);
    // No demand means no period is running, so there is no encoder to ask.
    if (m_flags == 0) return;
    // The encoder that feeds the call's RTP: an H.265 call's far end needs its IDR as much.
    if (MediaEncoder* e = encoder_locked(codec())) e->request_key_frame();
}

bool VideoEncoder::starts_key_frame(const mblk_t* packet) const {
    if (!packet) return false;
    const uint8_t* p = packet->b_rptr;
    int n = int(packet->b_wptr - packet->b_rptr);
    // Reads the packet's bytes from b_rptr to b_wptr with the payload format of the call's codec:
    // RFC 7798 for H.265, RFC 3984 for H.264.
    return codec() == 265 ? rf7798::starts_key_frame(p, n) : rf3984::starts_key_frame(p, n);
}

void VideoEncoder::request_snapshot(int width, int height, int report) {
    time_t now = time(nullptr);
    time_t last = g_snapshot_time;
    // The distance is taken both ways, so a clock set far backwards does not block requests. E.g.
    // last 100 and now 102 is refused; now 103 is accepted.
    if ((now > last ? now - last : last - now) < kSnapshotGapS) return;
    g_snapshot_time = now;
    // Sizes come from requests: keep them within what the encoder can take.
    m_snap_width = bound_side(width, kSnapMaxWidth);
    m_snap_height = bound_side(height, kSnapMaxHeight);
    m_flags.fetch_or(kSnapshot);
    m_snap_report = report;
    bool open;
    {
        MutexLock hold(m_enc_lock);
        open = m_h264 != nullptr;
    }
    // An open period picks up the flag on its next pass; otherwise the thread is woken to open
    // one.
    if (!open) sem_post(&m_wake);
}

int VideoEncoder::select_payload(const PayloadDesc* remote) {
    if (!remote) return 0;
    // A non-H.264 remote is matched by codec id alone.
    if (remote->codec_id() != m_h264_desc.codec_id()) return select_payload(remote->codec_id());
    // No parameter means single NAL unit mode (RFC 6184).
    int mode = remote->format_param("packetization-mode", 0);
    // Interleaved mode needs packet types we never send.
    if (mode != 0 && mode != 1) return 0;
    select(&m_h264_desc, mode == 0);
    return 1;
}

int VideoEncoder::select_payload(int codec_id) {
    if (codec_id == m_h264_desc.codec_id()) {
        select(&m_h264_desc);
        return 1;
    }
    if (codec_id == m_h265_desc.codec_id()) {
        select(&m_h265_desc);
        return 1;
    }
    // An unknown codec leaves the selection as it was.
    return 0;
}

void VideoEncoder::select(const PayloadDesc* desc, bool single_nal) {
    // Waits for any encoder that is between its codec test and its queueing, so no packet of the
    // old choice is queued after the drain.
    MutexLock turn(m_rtp_turn);
    int before = codec();
    bool before_single = m_single_nal;
    m_selected = desc;
    m_single_nal = single_nal;
    // Queued packets of the other codec or packetization are not what the call agreed.
    if (codec() != before || single_nal != before_single) drain_packets();
}

void VideoEncoder::add_sdp_attributes(sdp_message* sdp, int pos, int nack, int rtcp_port, uint16_t trr_int) {
    const PayloadDesc* selected = m_selected;
    // After a choice the SDP carries only that payload; before one, both are offered, H.264 first.
    if (selected) {
        write_payload(sdp, pos, *selected);
    } else {
        write_payload(sdp, pos, m_h264_desc);
        write_payload(sdp, pos, m_h265_desc);
    }
    sdp_message_a_attribute_add(sdp, pos, osip_strdup("rtcp"), sip_sdp_printf("%d", rtcp_port));
    // trr-int is added only when nonzero, and nack only when nack is 1.
    if (trr_int != 0)
        sdp_message_a_attribute_add(sdp, pos, osip_strdup("rtcp-fb"), sip_sdp_printf("* trr-int %d", trr_int));
    if (nack == 1) sdp_message_a_attribute_add(sdp, pos, osip_strdup("rtcp-fb"), osip_strdup("* nack"));
}

int VideoEncoder::codec() const {
    const PayloadDesc* s = m_selected;
    // No selection counts as H.264.
    return s && s->codec_id() == m_h265_desc.codec_id() ? 265 : 264;
}

int VideoEncoder::stream_codec() const { return m_config.snapshot()->rtsp_code == 265 ? 265 : 264; }

RtpPacketPtr VideoEncoder::pop_packet() { return RtpPacketPtr(Media::pop(&m_packets)); }

void VideoEncoder::force_bitrate(int bps) {
    int current = m_bitrate;
    // A nonnegative bps is a target and a negative one is a step down. The rate only falls, and
    // never below 128000. E.g. 768000 with -100000 gives 668000, while 900000 is ignored. At
    // 200000, -100000 would give 100000 and is ignored.
    int candidate = bps >= 0 ? bps : current + bps;
    if (candidate >= current || candidate < kMinBitrate) return;
    m_bitrate = candidate;
    fprintf(stderr, "Force bitrate: %d\n", candidate);
}

void VideoEncoder::reset_bitrate() {
    // Every period starts from the format's rate, since force_bitrate can only lower it.
    switch (m_config.snapshot()->video_format) {
        case 0: m_bitrate = 384000; break;
        case 2: m_bitrate = 1500000; break;
        case 3: m_bitrate = 2500000; break;
        default: m_bitrate = 768000; break;
    }
}

int VideoEncoder::h264_clock_ms() {
    MutexLock hold(m_enc_lock);
    return m_h264 ? m_h264->clock_ms() : 0;
}

int VideoEncoder::h265_clock_ms() {
    MutexLock hold(m_enc_lock);
    return m_h265 ? m_h265->clock_ms() : 0;
}

bool VideoEncoder::encoders_open() {
    MutexLock hold(m_enc_lock);
    return m_h264 != nullptr;
}

int VideoEncoder::open_encoders() {
    // Without a demand nothing opens, and process returns at once.
    if (m_flags == 0) return -1;
    m_vi.create_channels();
    const PayloadDesc* none = nullptr;
    // Sets H.264 only when nothing is selected, keeping a call's earlier choice.
    m_selected.compare_exchange_strong(none, &m_h264_desc);
    {
        MutexLock hold(m_enc_lock);
        m_h264 = new H264Encoder(*this, 0);
        m_h265 = new H265Encoder(*this, 1);
    }
    // The pipeline comes up as channels, encoder objects, the encoder backend, the bindings of
    // channels 0 and 1, enabling, then the encoders' start; close_encoders takes it down from the
    // other end.
    aw_venc_open(m_vi);
    m_vi.bind(m_vi.m_chn[0].src, m_vi.m_chn[0].dst);
    m_vi.bind(m_vi.m_chn[1].src, m_vi.m_chn[1].dst);
    m_vi.enable();
    m_h264->start();
    m_h265->start();
    return 0;
}

void VideoEncoder::close_encoders() {
    H264Encoder* h264;
    H265Encoder* h265;
    {
        MutexLock hold(m_enc_lock);
        // With nothing open there is nothing to undo, so the call returns at once.
        if (!m_h264 && !m_h265) return;
        if (m_h264) m_h264->stop();
        if (m_h265) m_h265->stop();
        // The pointers are nulled under the lock, so other threads see no encoder before the
        // objects are deleted outside it.
        h264 = m_h264;
        h265 = m_h265;
        m_h264 = nullptr;
        m_h265 = nullptr;
    }
    m_vi.disable();
    m_vi.unbind(m_vi.m_chn[0].src, m_vi.m_chn[0].dst);
    m_vi.unbind(m_vi.m_chn[1].src, m_vi.m_chn[1].dst);
    delete h264;
    delete h265;
    aw_venc_close(m_vi);
    m_vi.destroy_channels();
    // The next period starts from the format's rate, with the LED off.
    reset_bitrate();
    m_vi.set_led(0);
    // The encoders' memory was freed by threads that are gone; the allocator would keep its
    // free pages for them, call after call.
    malloc_trim(0);
}

void VideoEncoder::drain_packets() { Media::drain(&m_packets); }

void VideoEncoder::process() {
    if (open_encoders() < 0) return;
    timeval last_light{};
    gettimeofday(&last_light, nullptr);
    m_vi.reset_detect();
    for (;;) {
        // The bits are read once per pass; a demand set in the meantime is seen on the next pass,
        // 10 ms later.
        int flags = m_flags;
        if (flags == 0) {
            close_encoders();
            drain_packets();
            return;
        }
        if (flags & kSnapshot) {
            // A size of 0 from bound_side takes no picture, but the flag is cleared either way.
            if (m_snap_width != 0 && m_snap_height != 0) take_snapshot();
            m_flags.fetch_and(~kSnapshot);
        }
        int light = m_flags;
        // With talk_rtsp_light set, only the call's RTP demand runs the light test; e.g. the local
        // stream alone gives 4 & 1 = 0 and does not. The test runs at most every 200 ms.
        if (m_config.snapshot()->talk_rtsp_light != 0) light &= kRtp;
        if (light != 0 && elapsed_ms(last_light) >= kLightMs) {
            m_vi.detect();
            gettimeofday(&last_light, nullptr);
        }
        usleep(kLoopMs * 1000);
    }
}

void VideoEncoder::take_snapshot() {
    char path[64];
    // The file is named by the current second under /var.
    snprintf(path, sizeof(path), "/var/%ld.jpg", long(time(nullptr)));
    m_snapshot.create(m_snap_width, m_snap_height);
    m_snapshot.save(path);
    m_snapshot.destroy();
    m_snap_width = 0;
    m_snap_height = 0;
    struct stat st;
    // Only a file that was written is copied to the fixed path and announced to the UI through
    // omsg.
    if (stat(path, &st) == 0) {
        // Copied in-process: the path never passes through a shell.
        if (copy_file(path, kSnapshotCopy)) {
            xml_doc doc;
            doc.set_text("/params/url", kSnapshotCopy);
            omsg_post(kSnapshotUrl, doc.text());
        } else {
            fprintf(stderr, "VideoEncoder::snapshot copy to %s error!\n", kSnapshotCopy);
        }
    }
    // The consumer hears of the attempt even when no file came out.
    m_links->snapshot_taken(path, m_snap_report);
}
