#include "daemon/sip/OrvikCallMedia.h"

#include <ctime>

#include "daemon/Globals.h"

int OrvikCallMedia::start() { return m_media.start(); }

int OrvikCallMedia::reset(int alternate_ports) {
    g_orvik_audio.m_mute = 0;
    return m_media.reset(alternate_ports);
}

char* OrvikCallMedia::sdp() { return m_media.sdp(); }

void OrvikCallMedia::parse_sdp(sdp_message* remote) { m_media.parse_sdp(remote); }

void OrvikCallMedia::sdp_183(const char* body) { m_media.sdp_183(body); }

int OrvikCallMedia::proto_turn() { return m_media.proto_turn(); }

void OrvikCallMedia::prepare() {
    // The video encoder's RTP start and the session thread's wake-up join here.
}

void OrvikCallMedia::prepare_audio() {
    if (g_panel) g_orvik_audio.prepare();
}

void OrvikCallMedia::start_talk(int no_local_audio) {
    m_media.m_last_rx = time(nullptr);
    m_media.apply_audio_payload();
    if (no_local_audio == 0) {
        g_orvik_audio.m_ext_mode = OrvikAudio::kModeCall;
        g_orvik_audio.start_talk();
    }
}

void OrvikCallMedia::stop_talk() {
    m_media.m_started = 0;
    g_orvik_audio.stop();
}

void OrvikCallMedia::set_remote_changed() { m_media.set_remote_changed(); }

void OrvikCallMedia::clear_video_destinations() { m_media.clear_video_destinations(); }

void OrvikCallMedia::send_dtmf(const char* digits) {
    for (const char* p = digits; p && *p; ++p) {
        m_media.m_audio_session.send_dtmf(*p, (uint32_t)m_media.m_send_ms.load());
        m_media.m_send_ms += 160;
    }
}
