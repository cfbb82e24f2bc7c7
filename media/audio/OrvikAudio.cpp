/*
 * Runs a call's talk audio on one real-time thread: microphone frames are encoded and queued for
 * sending, and received audio is decoded and played. start_talk and prepare wake the thread
 * through a semaphore only when m_running goes from 0 to 1. process then repeats talk_cycle or
 * prepare_cycle until stop clears m_running, and closes codecs and devices on the way out. Payload
 * switches requested from other threads are applied at the start of a cycle. Bytes queued under
 * the old law keep their old type for read_tx.
 */
#include "media/audio/OrvikAudio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spandsp.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/monotonic_clock.h"
#include "base/omsg.h"
#include "base/SysConfig.h"
#include "base/ThreadNames.h"
#include "media/audio/AudioDecoder.h"
#include "media/audio/AudioEncoder.h"
#include "media/rtp/PayloadDesc.h"
#include "media/audio/WebrtcAec.h"
#include "media/audio/ing_ai.h"
#include "media/audio/ing_ao.h"
#include "media/audio/tone_busy.h"

namespace {

// How long one cycle waits for microphone input; kIdleMs is the back-off after a failed or empty
// poll.
constexpr int kPollMs = 40;
constexpr int kIdleMs = 10;
// In a prepare run, a closed input is reopened once this long has passed since prepare().
constexpr int kPrepareOpenMs = 1000;
// The talk format's rate, for a run without a selected payload.
constexpr int kTalkRate = 8000;
const char kUnlockUrl[] = "/ui/r290/unlock";
const char kPlayerStopUrl[] = "/media/player/stop";

void sleep_ms(int ms) { usleep(useconds_t(ms) * 1000); }

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }


}  // namespace

OrvikAudio::OrvikAudio(SysConfig& config, AudioDecoder& decoder, AudioEncoder& encoder, ing_ai& ai, ing_ao& ao,
                       ThreadNames& thread_names)
    : m_config(config),
      m_decoder(decoder),
      m_encoder(encoder),
      m_ai(ai),
      m_ao(ao),
      m_thread_names(thread_names),
      m_decoded(new uint8_t[kDecodeBytes]) {
    // The count starts at 0: the thread sleeps until the first start.
    sem_init(&m_wake, 0, 0);
}

OrvikAudio::~OrvikAudio() {
    if (m_thread.started()) {
        // Quit is set before the wake and m_running cleared, so a running process loop ends and
        // join returns.
        m_quit = 1;
        m_running = 0;
        sem_post(&m_wake);
        m_thread.join();
    }
    sem_destroy(&m_wake);
}

void OrvikAudio::set_links(OrvikAudioLinks* links) { m_links = links ? links : &m_no_links; }

int OrvikAudio::start_thread() {
    int err = m_thread.start("orvik_audio_thread", [this] { thread_loop(); }, registered_in(m_thread_names).realtime());
    if (err != 0)
        fprintf(stderr, "orvik_audio_thread: pthread_create: %s\n", strerror(err));
    return 0;
}

void OrvikAudio::thread_loop() {
    for (;;) {
        // sem_wait fails on a signal, so it is retried; the thread goes on only after a post.
        while (sem_wait(&m_wake) != 0) {
        }
        if (m_quit) return;
        // In local relay no devices are opened: audio passes through write_rx and write_ext, and
        // the thread only waits for the run to end.
        if (m_ext_mode == kModeLocalRelay) wait_idle();
        else process();
        if (m_quit) return;
    }
}

int OrvikAudio::start_talk() {
    m_run_type = kRunTalk;
    int idle = 0;
    // Only the 0-to-1 change posts, so starts made while running add no wake-up. The run type is
    // written first and read each cycle, which lets start_talk switch a running prepare run to
    // talk.
    if (m_running.compare_exchange_strong(idle, 1)) sem_post(&m_wake);
    return 0;
}

int OrvikAudio::prepare() {
    m_prepare_time = monotonic_ms();
    m_run_type = kRunPrepare;
    int idle = 0;
    if (m_running.compare_exchange_strong(idle, 1)) sem_post(&m_wake);
    return 0;
}

// Only signals the end: the thread finishes its cycle and tears down in process. Dropping the
// encoder's selection makes the next offer list both laws.
void OrvikAudio::stop() {
    m_ext_mode = kModeCall;
    m_running = 0;
    m_encoder.clear_selection();
}

void OrvikAudio::set_shift(int shift) {
    m_shift = shift < 0 ? 0 : shift > kMaxShift ? kMaxShift : shift;
}

int OrvikAudio::shift() const {
    // The field is also written directly by other threads: clamp where it is used.
    int s = m_shift;
    return s < 0 ? 0 : s > kMaxShift ? kMaxShift : s;
}

void OrvikAudio::wait_idle() {
    while (m_running) sleep_ms(kIdleMs);
}

// 1 only while the microphone is open and the run is a talk run.
int OrvikAudio::active() { return m_ai.is_open() && m_run_type == kRunTalk ? 1 : 0; }

int OrvikAudio::read_tx(void* buffer, int len, int* type) {
    MutexLock hold(m_tx_lock);
    int n = m_tx.read(buffer, len);
    // While m_tx_old_bytes remain, the front of the queue is the old law. With 320 old bytes and a
    // 160-byte read, the type is the old one and 160 remain.
    if (n > 0 && type) *type = m_tx_old_bytes > 0 ? m_tx_old_type : m_tx_type;
    if (n > 0 && m_tx_old_bytes > 0) m_tx_old_bytes = n < m_tx_old_bytes ? m_tx_old_bytes - n : 0;
    return n;
}

void OrvikAudio::clear_tx() {
    MutexLock hold(m_tx_lock);
    m_tx.clear();
    m_tx_old_bytes = 0;
}

bool OrvikAudio::switch_payload(int type) {
    // Records the request only; the talk thread applies it. It is refused outside a running talk
    // in call mode.
    if (!m_running || m_run_type != kRunTalk || m_ext_mode != kModeCall) return false;
    m_switch_to = type;
    return true;
}

void OrvikAudio::apply_payload_switch() {
    int type = m_switch_to;
    if (type < 0) return;
    {
        MutexLock hold(m_tx_lock);
        // Frames of the last switch are still queued: one boundary at a time.
        if (m_tx_old_bytes > 0) return;
        if (type == m_tx_type) {
            m_switch_to.compare_exchange_strong(type, -1);
            return;
        }
        m_tx_old_type = m_tx_type;
        // Everything queued now was encoded under the old type, and read_tx labels it by this
        // count.
        m_tx_old_bytes = m_tx.queued();
        m_tx_type = type;
    }
    // This clears only an unchanged request: a newer one made meanwhile stays for the next cycle.
    m_switch_to.compare_exchange_strong(type, -1);
    // open does nothing while a codec is open, so each is closed before it is reselected and
    // reopened.
    m_encoder.close();
    m_encoder.select(type);
    m_encoder.open();
    m_decoder.close();
    m_decoder.select_payload(type);
    m_decoder.open();
    // What waits to be played is of the old law.
    m_rx.clear();
}

int OrvikAudio::write_rx(const void* buffer, int len) {
    if (m_ext_mode == kModeLocalRelay) {
        // In local relay, received audio goes straight to the link and is never queued.
        m_links->send_local_audio(buffer, len);
        return len;
    }
    m_rx.write(buffer, len);
    // More than a quarter second queued: drop it all rather than lag behind the far end.
    if (m_rx.queued() >= kRxFlushBytes) m_rx.clear();
    return len;
}

int OrvikAudio::write_ext(const void* buffer, int len) {
    if (m_ext_mode == kModeLocalRelay) {
        // In local relay, external audio is queued for sending; otherwise it plays like received
        // audio.
        m_tx.write(buffer, len);
        return len;
    }
    return write_rx(buffer, len);
}

void OrvikAudio::apply_volumes() {
    m_ao.set_volume(m_ao_vol, m_ao_gain);
    m_ai.set_volume(m_ai_vol, m_ai_gain);
}

void OrvikAudio::reopen_devices() {
    m_aec.reset();
    // An input that fails to open is closed, so is_open stays false and the next prepare cycle
    // tries again.
    if (m_ai.open() != 0) m_ai.close();
    m_ao.open(ing_ao::kUserTalk);
    m_ai.set_volume(m_ai_vol, m_ai_gain);
}

void OrvikAudio::reset() {
    fprintf(stderr, "OrvikAudio::reset......\n");
    omsg_post(kPlayerStopUrl, nullptr);  // never waits for the reply
    m_aec.reset();
    // Called after too many errors or with the input closed. On failure nothing else is reset, and
    // the next cycle comes back here.
    if (m_ai.open() != 0) {
        // Also when it was still open: the next cycle finds it closed and opens it.
        m_ai.close();
        return;
    }
    m_ao.open(ing_ao::kUserTalk);
    // Warm-up restarts, so the first frames after a reset are sent as silence.
    m_warm = 0;
    m_warm_start = monotonic_ms();
    apply_volumes();
    m_rx.clear();
    clear_tx();
}

void OrvikAudio::process() {
    // The volume shift is read from the configuration at the start of each run.
    set_shift(m_config.snapshot()->volume_talk);
    set_talk_format();
    // Input follows the encoder's chosen law; with none chosen, the input's format stays as it
    // was.
    if (const PayloadDesc* pd = m_encoder.selected()) m_ai.set_format(pd->clock_rate, pd->channels);
    if (m_busy_detect) tone_busy_init();
    if (m_dtmf_detect) m_dtmf = dtmf_rx_init(nullptr, nullptr, nullptr);
    m_links->close_prompt();
    m_talk_started = 0;
    m_errors = 0;
    // A switch requested before the run began is discarded.
    m_switch_to = -1;

    while (m_running && !m_quit) {
        if (m_run_type == kRunTalk) talk_cycle();
        else if (m_run_type == kRunPrepare) prepare_cycle();
        else sleep_ms(kIdleMs);
    }

    m_aec.reset();
    m_handset = 0;
    m_run_type = kRunIdle;
    m_rx.clear();
    clear_tx();
    {
        // With no type, frames left after the run are not labelled as a law.
        MutexLock hold(m_tx_lock);
        m_tx_type = -1;
    }
    m_switch_to = -1;
    // Codecs close with the run, so the next run opens them for whatever is selected then.
    m_encoder.close();
    m_decoder.close();
    m_ai.close();
    m_ao.close(ing_ao::kUserTalk);
    m_links->close_prompt();
    m_links->stop_recorder();
    if (m_dtmf) dtmf_rx_free(m_dtmf);
    m_dtmf = nullptr;
}

void OrvikAudio::set_talk_format() {
    PayloadDesc far;
    // Output follows the far end's payload; with none selected, 8000 Hz mono.
    if (m_decoder.selected(&far)) m_ao.set_format(far.clock_rate, far.channels);
    else m_ao.set_format(kTalkRate, 1);
}

void OrvikAudio::prepare_cycle() {
    if (!m_ai.is_open() && abs64(monotonic_ms() - m_prepare_time) > kPrepareOpenMs) reopen_devices();
    if (m_ai.poll(kPollMs) != 0) {
        sleep_ms(kIdleMs);
        return;
    }
    // Input is read and discarded, which keeps the device drained until talk begins.
    m_ai.read(m_frame, kFrameBytes);
}

void OrvikAudio::talk_begin() {
    m_decoder.open();
    m_encoder.open();
    {
        const PayloadDesc* pd = m_encoder.selected();
        MutexLock hold(m_tx_lock);
        // Outside call mode, queued audio carries no payload type.
        m_tx_type = pd && m_ext_mode == kModeCall ? pd->type : -1;
    }
    m_warm = 0;
    m_warm_start = monotonic_ms();
    m_links->stop_player();
    // A panel's run opened the speaker while its call rang, and a file played then may have
    // left its format on it; the answer may also have chosen another payload.
    set_talk_format();
    m_ao.apply_format();
    m_ao.clear();
    // Cleared in process, so talk_begin runs once per run.
    m_talk_started = 1;
}

void OrvikAudio::talk_cycle() {
    // One routing for the whole cycle: stop() resets the mode from another thread, and
    // local PCM decoded as G.711 would play as a full-scale click.
    const int mode = m_ext_mode;
    if (!m_talk_started) talk_begin();
    // Payload switches apply only to call audio.
    if (mode == kModeCall) apply_payload_switch();
    // Failed reads and playback writes add to m_errors; at kMaxErrors, or with input closed, the
    // devices are reset.
    if (m_errors >= kMaxErrors || !m_ai.is_open()) {
        reset();
        m_errors = 0;
    }
    // A failed or closed input answers at once: wait a little so the thread never spins.
    if (m_ai.poll(kPollMs) != 0) {
        sleep_ms(kIdleMs);
        return;
    }

    int n = m_ai.read(m_frame, kFrameBytes);
    if (n < 0) {
        ++m_errors;
        sleep_ms(kIdleMs);
    }
    bool send = n > 0;
    // Until kWarmupMs after the reset or talk_begin, frames go out as silence. Then volumes are
    // applied, the echo canceller is created, and queued far-end audio is dropped so playback
    // starts with it.
    if (send && !m_warm) {
        if (abs64(monotonic_ms() - m_warm_start) >= kWarmupMs) {
            m_warm = 1;
            apply_volumes();
            m_aec.reset(new WebrtcAec);
            m_rx.clear();
        } else {
            memset(m_frame, 0, size_t(n));
        }
    }
    if (send && m_mute) memset(m_frame, 0, size_t(n));
    if (send && !m_handset && m_aec) {
        // The canceller works in samples: 320 bytes are 160 samples in, and 160 samples out become
        // 320 bytes again.
        n = 2 * m_aec->process(m_frame, m_frame, n / 2);
        send = n > 0;
    }
    if (send && m_warm) {
        if (mode == kModeLocalPcm) {
            m_links->send_local_audio(m_frame, n);
        } else {
            // Prompt mode 0 mixes the prompt into the sent audio; any other mode mixes it into the
            // played audio below.
            if (m_links->prompt_mode() == 0) m_links->mix_prompt(m_frame, n);
            if (m_links->recorder_active()) m_links->record_near(m_frame, n);
            // kG711Frame output bytes means kG711Frame samples are taken from m_frame.
            int m = m_encoder.encode(m_frame, m_g711, kG711Frame);
            if (m > 0) m_tx.write(m_g711, m);
        }
    }

    if (mode == kModeLocalPcm) receive_local_pcm();
    else receive_call_audio();
}

void OrvikAudio::receive_call_audio() {
    uint8_t in[kG711Frame];
    auto* pcm = reinterpret_cast<int16_t*>(m_decoded.get());
    int d = 0;
    // Only a full kG711Frame read is decoded.
    if (m_rx.read(in, kG711Frame) == kG711Frame) {
        d = m_decoder.decode(in, kG711Frame, m_decoded.get(), kDecodeBytes);
        // A frame the decoder could not take (it was opening) is played as silence too.
        if (d <= 0) d = 0;
    }
    if (d == 0) {
        // Nothing received yet, or a gap: true silence. The law's fill byte decodes to a
        // small constant, which a speaker plays as an offset.
        d = kFrameBytes;
        memset(pcm, 0, size_t(d));
    }
    const int samples = d / 2;

    if (m_busy_detect && tone_busy_detect(pcm, samples)) {
        fprintf(stderr, "tone_busy_detect talk stop!\n");
        m_links->stop_talk();
    }
    if (m_dtmf_detect && m_dtmf) detect_dtmf(pcm, samples);
    if (int s = shift()) {
        // Each step halves the amplitude: with shift 1, 1000 becomes 500 and -1000 becomes -500.
        for (int i = 0; i < samples; ++i) pcm[i] = int16_t(pcm[i] >> s);
    }
    if (m_links->prompt_mode() != 0) m_links->mix_prompt(pcm, d);
    if (m_links->recorder_active()) m_links->record_far(pcm, d);
    // The canceller gets the far audio after attenuation, as it is played.
    if (!m_handset && m_aec) m_aec->push_far(pcm, samples);
    if (m_ao.write(pcm, d) < 0) ++m_errors;
}

void OrvikAudio::detect_dtmf(const int16_t* pcm, int samples) {
    dtmf_rx(m_dtmf, pcm, samples);
    char digits[129];
    size_t got = dtmf_rx_get(m_dtmf, digits, 128);
    for (size_t i = 0; i < got && i < 128; ++i) {
        // Any * or # in this frame's digits posts one unlock, however many there are.
        if (digits[i] == '#' || digits[i] == '*') {
            omsg_post(kUnlockUrl, nullptr);
            break;
        }
    }
}

void OrvikAudio::receive_local_pcm() {
    auto* pcm = reinterpret_cast<int16_t*>(m_decoded.get());
    // A short queue is topped up with one silent frame, so every cycle plays a full frame.
    if (m_rx.queued() < kFrameBytes) {
        memset(pcm, 0, kFrameBytes);
        m_rx.write(pcm, kFrameBytes);
    }
    if (m_rx.read(pcm, kFrameBytes) != kFrameBytes) return;
    if (m_links->prompt_mode() != 0) m_links->mix_prompt(pcm, kFrameBytes);
    if (m_aec) m_aec->push_far(pcm, kFrameBytes / 2);
    if (m_ao.write(pcm, kFrameBytes) < 0) ++m_errors;
}
