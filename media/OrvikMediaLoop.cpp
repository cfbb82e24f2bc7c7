// The session-thread half of OrvikMedia: the call flow the SIP agent drives and the loop
// that moves a call's RTP. The SDP half is OrvikMedia.cpp.
#include "base/Mutex.h"
#include "media/OrvikMedia.h"

#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/monotonic_clock.h"
#include "base/omsg.h"
#include "base/xml_doc.h"
#include "base/SysConfig.h"
#include "media/audio/AudioDecoder.h"
#include "media/audio/AudioEncoder.h"
#include "media/audio/OrvikAudio.h"
#include "media/rtp/RtpHeader.h"

#include <ortp/str_utils.h>

namespace {

constexpr int kFrameBytes = 160;        // one 20 ms G.711 frame
constexpr int kFrameMs = 20;
constexpr int kDtmfStepMs = 160;
constexpr int kWaitMs = 10;
constexpr int kVideoBurst = 40;         // packets sent before a 10 ms pause
constexpr int kBurstPauseMs = 10;
constexpr int kBlankIdleMs = 2000;      // no video for this long: a blank filler
constexpr int kZaqFillerMs = 40;
constexpr int kIndoorStartMs = 1000;
constexpr int kIndoorBlanks = 32;
constexpr int kSessionLingerMs = 30;
constexpr int kAudioStopWaitMs = 200;
constexpr int kStopWaitMs = 250;
constexpr int kMaxTxBacklog = 5;       // frames: 100 ms, more than any late pass holds
constexpr int kLossyReports = 2;
constexpr int kBitrateStep = 128000;

const uint8_t kBlankFiller[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// An H.264 non-IDR slice (NAL type 1): keeps the far end's video path alive.
const uint8_t kFrameFiller[26] = {0x21, 0xE0, 0x00, 0x80, 0x57, 0x00, 0x35, 0xB4, 0x0F, 0xF9, 0xE0, 0x48, 0x02,
                                  0x2C, 0x09, 0x3C, 0xDE, 0x32, 0x0B, 0xC0, 0x32, 0x0B, 0xC0, 0x07, 0x0B, 0x80};
const char kDtmfChars[] = "0123456789*#ABCD";
const char kDtmfUrl[] = "/ui/r290/dtmf";
const char kUnlockUrl[] = "/ui/r290/unlock";
const char kRtspPlayUrl[] = "/media/rtsp/play";

void sleep_ms(int ms) { usleep(useconds_t(ms) * 1000); }

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

}  // namespace

bool OrvikMedia::loop_busy() {
    MutexLock hold(m_loop_lock);
    return m_loop_pending;
}

void OrvikMedia::thread_loop() {
    for (;;) {
        while (sem_wait(&m_session_sem) != 0) {
        }
        if (m_quit) return;
        process();
        {
            MutexLock hold(m_loop_lock);
            m_loop_pending = false;
        }
        m_loop_done.notify_all();
        if (m_quit) return;
    }
}

void OrvikMedia::wake() {
    int idle = 0;
    if (!m_started.compare_exchange_strong(idle, 1)) return;
    if (m_thread.started()) {
        MutexLock hold(m_loop_lock);
        m_loop_pending = true;
    }
    sem_post(&m_session_sem);
}

void OrvikMedia::prepare() {
    if (m_unit.panel == 1) m_links->start_video_rtp();
    wake();
}

void OrvikMedia::prepare_audio() {
    if (m_unit.panel == 1) m_unit.audio.prepare();
}

void OrvikMedia::start_talk(int no_local_audio) {
    // The call is answered (or answered again after a re-INVITE).
    far_end_may_send();
    m_audio_session.answered(m_offer_received);
    m_video_session.answered(m_offer_received);
    m_answered = true;
    wake();
    m_last_rx = time(nullptr);
    apply_audio_payload();
    if (no_local_audio == 0) {
        m_unit.audio.m_ext_mode = OrvikAudio::kModeCall;
        m_unit.audio.start_talk();
    }
    if (m_video_on) {
        m_links->start_video_rtp();
        m_links->start_video_decoder();
    } else {
        m_links->stop_video_rtp();
        m_links->stop_video_decoder();
    }
}

void OrvikMedia::stop_talk() {
    m_answered = false;
    m_started = 0;
    m_unit.audio.stop();
    m_links->stop_video_rtp();
    m_links->stop_video_decoder();
    m_links->stop_feed();
    // The loop destroys the sessions when it ends; a re-INVITE's reset must not find them
    // still in use, nor have its new ones destroyed by the old loop.
    // The loop lets go within one pass and its linger; the bound keeps a caller holding the
    // call lock, or the audio thread ending a call on a busy tone, from stalling longer.
    if (m_thread.is_current()) return;
    if (!wait_loop_done(kStopWaitMs)) fprintf(stderr, "OrvikMedia::stop_talk session loop still running error!\n");
}

bool OrvikMedia::wait_loop_done(int ms) {
    MutexLock hold(m_loop_lock);
    return m_loop_done.wait_for(m_loop_lock, std::chrono::milliseconds(ms), [this] { return !m_loop_pending; });
}

void OrvikMedia::send_dtmf(const char* digits) {
    for (const char* p = digits; p && *p; ++p) {
        int ms = m_send_ms.fetch_add(kDtmfStepMs);
        m_audio_session.send_dtmf(*p, uint32_t(ms));
    }
}

void OrvikMedia::switch_video(int index) {
    MutexLock hold(m_switch_lock);
    if (!m_links->call_active() || !m_video_on) return;
    if (index == m_video_index) return;
    if (index >= 1) {
        const SysConfig::Snapshot cfg = m_unit.config.snapshot();
        if (index > cfg->feed_max || index > kMaxFeeds) return;
        const std::string& url = cfg->feed_url[index - 1];
        if (url.size() < 9) return;
        m_links->stop_feed();
        m_links->start_feed();
        xml_doc doc;
        doc.set_int("/params/talk", 1);
        doc.set_int("/params/mode", 1);
        doc.set_text("/params/url", url.c_str());
        omsg_post(kRtspPlayUrl, doc.text());
    } else {
        m_links->stop_feed();
    }
    m_video_index = index;
}

void OrvikMedia::audio_payloadtype_cb(struct _RtpSession*, void* a1, void*, void*) {
    if (a1) static_cast<OrvikMedia*>(a1)->on_payload_type_changed();
}

void OrvikMedia::telephone_event_cb(struct _RtpSession*, void* a1, void* a2, void*) {
    // The library puts the user data right after the event, except for event 0, which it
    // cannot tell from "no argument": then the user data comes first.
    if (a2)
        static_cast<OrvikMedia*>(a2)->on_telephone_event(int(reinterpret_cast<intptr_t>(a1)));
    else if (a1)
        static_cast<OrvikMedia*>(a1)->on_telephone_event(0);
}

void OrvikMedia::on_payload_type_changed() {
    int p = m_audio_session.recv_payload_type();
    fprintf(stderr, "audio_payloadtype_cb: payload=%d\n", p);
    if (m_started != 1) return;
    // Only a switch between the G.711 laws can be followed; comfort noise or anything else
    // we cannot encode keeps the current codec.
    if (p != 0 && p != 8) return;
    // The library calls this inside a receive, under the session's lock: the loop takes the
    // change once the receive is over.
    m_payload_change = p;
}

void OrvikMedia::follow_payload_change(int64_t now) {
    int p = m_payload_change.exchange(-1);
    if (p >= 0) {
        // A talk run of call audio changes its codecs between two frames; the frames carry
        // their type to send_audio, which changes the session's with the first new one.
        if (m_unit.audio.switch_payload(p)) return;
        if (p == m_audio_session.send_payload_type()) return;
        // Any other run starts again with the new law once it has let go of its codecs.
        m_unit.audio.stop();
        m_audio_restart = p;
        m_audio_restart_by = now + kAudioStopWaitMs;
    }
    if (m_audio_restart < 0) return;
    if (m_unit.audio.m_run_type != OrvikAudio::kRunIdle && now < m_audio_restart_by) return;
    m_audio_restart = -1;
    if (!m_started) return;
    apply_audio_payload();
    m_unit.audio.start_talk();
}

void OrvikMedia::on_telephone_event(int event) {
    if (event < 0 || event >= kDtmfEvents) return;
    char c = kDtmfChars[event];
    // Digits of a call that nobody answered yet open nothing and switch nothing.
    if (!m_answered) {
        fprintf(stderr, "dtmf %c before the answer ignored\n", c);
        return;
    }
    if (m_unit.special_dtmf) {
        fprintf(stderr, "This is bas dtmf %c\n", c);
        if (c >= '1' && c <= '5') switch_video(c - '1');
        xml_doc doc;
        doc.set_int("/params/dtmf", int(c));
        omsg_post(kDtmfUrl, doc.text());
        return;
    }
    fprintf(stderr, "This is dtmf %c\n", c);
    int unlock = -1;
    if (c >= '1' && c <= '5') switch_video(c - '1');
    else if (c == '#') unlock = 0;
    else if (c == '0') unlock = 1;
    else if (c == '*') unlock = 2;
    if (unlock < 0) return;
    xml_doc doc;
    doc.set_int("/params/index", unlock);
    omsg_post(kUnlockUrl, doc.text());
}

void OrvikMedia::send_blank_filler() { m_video_session.send_payload(kBlankFiller, sizeof kBlankFiller, 1, 0); }

void OrvikMedia::send_frame_filler(uint32_t ms) {
    m_video_session.send_payload(kFrameFiller, sizeof kFrameFiller, 1, ms);
}

void OrvikMedia::await_camera_key() {
    {
        MutexLock hold(m_camera_send_lock);
        m_camera_key_wait = true;
    }
    m_links->request_camera_key_frame();
}

bool OrvikMedia::send_camera_packet(mblk_t* p) {
    MutexLock hold(m_camera_send_lock);
    // Pictures before the first key frame cannot be decoded by whoever receives them.
    if (m_camera_key_wait && !m_links->camera_key_start(p)) return false;
    m_camera_key_wait = false;
    m_video_session.send(p);
    return true;
}

bool OrvikMedia::move_video(bool remote_applied, int64_t& last_video_ms) {
    bool moved = false;
    int count = 0;
    for (;;) {
        bool took = false;
        for (int source = 0; source < 2; ++source) {
            RtpPacketPtr p = source == 0 ? m_links->pop_camera_packet() : m_links->pop_feed_packet();
            if (!p) continue;
            took = true;
            int index = m_video_index;
            // Back from a feed: the receivers missed the camera's pictures meanwhile.
            if (index == 0 && m_seen_index != 0) await_camera_key();
            m_seen_index = index;
            bool mine = source == 0 ? index == 0 : index != 0;
            bool sent = false;
            if (mine && (remote_applied || m_extra_count != 0)) {
                if (source == 0) {
                    sent = send_camera_packet(p.get());
                } else {
                    m_video_session.send(p.get());
                    sent = true;
                }
                if (sent) ++count;
            }
            p.reset();
            last_video_ms = monotonic_ms();
            if (sent && count % kVideoBurst == 0) sleep_ms(kBurstPauseMs);
        }
        if (!took) return moved;
        moved = true;
    }
}

void OrvikMedia::process_video_events() {
    while (m_video_session.process_event()) {
        if (m_video_session.lossy() >= kLossyReports) {
            m_links->adjust_bitrate(-kBitrateStep);
            m_video_session.clear_lossy();
        }
    }
}

bool OrvikMedia::receive_video() {
    bool moved = false;
    while (RtpPacketPtr m = m_video_session.recv()) {
        moved = true;
        m_links->push_video(std::move(m));
        // Each receive may have read RTCP too: handled as it comes, so a long run of RTP
        // leaves no pile of events behind it.
        process_video_events();
    }
    // A receive reads the RTCP socket as well, also when no RTP came: a far end without a
    // camera, or anyone else, may send RTCP alone.
    process_video_events();
    return moved;
}

bool OrvikMedia::receive_audio() {
    bool moved = false;
    while (RtpPacketPtr m = m_audio_session.recv()) {
        moved = true;
        RtpHeader h;
        if (RtpHeader::read(m.get(), &h) && h.len > 0) m_unit.audio.write_rx(h.payload, h.len);
        m.reset();
        m_last_rx = time(nullptr);
        m_audio_session.process_events();
    }
    m_audio_session.process_events();
    return moved;
}

bool OrvikMedia::send_audio() {
    bool moved = false;
    uint8_t frame[kFrameBytes];
    // Frames held back (a late pass, or audio before the far end was known) are stale by
    // now: send only the newest few so the far end hears us paced from the start, not a burst.
    while (m_unit.audio.m_tx.queued() > kMaxTxBacklog * kFrameBytes && m_unit.audio.read_tx(frame, kFrameBytes) > 0)
        moved = true;
    int type = -1;
    while (m_unit.audio.read_tx(frame, kFrameBytes, &type) > 0) {
        moved = true;
        // Without a destination the frame is dropped, and so is its media time.
        if (!m_audio_session.has_destination()) continue;
        // The first frame of the other law after the far end changed.
        if ((type == 0 || type == 8) && type != m_audio_session.send_payload_type())
            m_audio_session.set_payload_type(type);
        int ms = m_send_ms.fetch_add(kFrameMs);
        m_audio_session.send_payload(frame, kFrameBytes, 0, uint32_t(ms));
    }
    return moved;
}

void OrvikMedia::wait_packets(int timeout_ms) {
    fd_set readable;
    FD_ZERO(&readable);
    int top = -1;
    for (int fd : {m_audio_session.socket(), m_video_session.socket()}) {
        if (fd < 0 || fd >= FD_SETSIZE) continue;
        FD_SET(fd, &readable);
        if (fd > top) top = fd;
    }
    timeval tv{0, timeout_ms * 1000};
    select(top + 1, top >= 0 ? &readable : nullptr, nullptr, nullptr, &tv);
}

void OrvikMedia::process() {
    const int64_t begin_ms = monotonic_ms();
    int64_t last_video_ms = begin_ms;
    int64_t change_ms = -1;
    int64_t loop_start_ms = 0, last_filler_ms = 0;
    const int grace_ms = m_unit.zaq ? 1500 : 120;
    bool remote_applied = false;
    m_seen_index = 0;
    // An indoor unit has no camera: a second into the call it tells the far end's video path
    // that it is alive. The loop runs meanwhile, so audio is never held back.
    const bool indoor = m_unit.panel != 1;
    bool indoor_started = !indoor;
    m_payload_change = -1;
    m_audio_restart = -1;

    while (m_started) {
        int64_t now = monotonic_ms();
        if (m_remote_changed.exchange(0)) {
            change_ms = now;
            m_video_session.set_fanout(nullptr, nullptr, 0);
            if (m_v_addr[0]) m_video_session.set_remote_addr(m_v_addr, m_v_port);
            remote_applied = true;
            await_camera_key();
        } else if (change_ms >= 0 && abs64(now - change_ms) > grace_ms) {
            // Past the grace both sessions follow where the far end really sends from, as
            // far as their source filters accept it.
            change_ms = -1;
            for (OrvikSession* s : {&m_audio_session, &m_video_session}) s->set_symmetric(true);
        }

        if (!indoor_started && abs64(now - begin_ms) >= kIndoorStartMs) {
            indoor_started = true;
            if (m_video_on)
                for (int i = 0; i < kIndoorBlanks; ++i) send_blank_filler();
            loop_start_ms = now;
        }

        if (m_video_on) {
            move_video(remote_applied, last_video_ms);
            now = monotonic_ms();
            if (!m_unit.zaq && abs64(now - last_video_ms) >= kBlankIdleMs) {
                send_blank_filler();
                last_video_ms = now;
            } else if (m_unit.zaq && indoor && indoor_started && abs64(now - last_filler_ms) >= kZaqFillerMs) {
                last_filler_ms = now;
                uint32_t t = uint32_t(now - loop_start_ms);
                send_frame_filler(t);
                send_frame_filler(t);
            }
        }

        bool moved = receive_video();
        moved = receive_audio() || moved;
        m_video_session.follow_host(m_audio_session.latched_host());
        follow_payload_change(monotonic_ms());
        moved = send_audio() || moved;
        if (!moved) wait_packets(kWaitMs);
    }

    sleep_ms(kSessionLingerMs);
    m_video_session.destroy();
    m_audio_session.destroy();
}
