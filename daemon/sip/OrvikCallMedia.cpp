#include "daemon/sip/OrvikCallMedia.h"

int OrvikCallMedia::start() { return m_media.start(); }

int OrvikCallMedia::reset(int alternate_ports) { return m_media.reset(alternate_ports); }

char* OrvikCallMedia::sdp() { return m_media.sdp(); }

void OrvikCallMedia::parse_sdp(sdp_message* remote) { m_media.parse_sdp(remote); }

void OrvikCallMedia::sdp_183(const char* body) { m_media.sdp_183(body); }

int OrvikCallMedia::proto_turn() { return m_media.proto_turn(); }

void OrvikCallMedia::prepare() { m_media.prepare(); }

void OrvikCallMedia::prepare_audio() { m_media.prepare_audio(); }

void OrvikCallMedia::start_talk(int no_local_audio) { m_media.start_talk(no_local_audio); }

void OrvikCallMedia::stop_talk() { m_media.stop_talk(); }

void OrvikCallMedia::set_remote_changed() { m_media.set_remote_changed(); }

void OrvikCallMedia::clear_video_destinations() { m_media.clear_video_destinations(); }

void OrvikCallMedia::send_dtmf(const char* digits) { m_media.send_dtmf(digits); }
