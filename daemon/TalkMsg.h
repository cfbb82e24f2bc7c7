// The "/talk" omsg service: its start and the routes of the components that exist.
#pragma once

// Only declared, so this header pulls in no SIP headers; talk_msg_init takes the agent by
// reference.
class SipAgent;

// Starts the service and registers the routes acting on `agent`; ends the process with
// status -1 when the service cannot start. 0.
int talk_msg_init(SipAgent& agent);

// 1 while a call exists, else 0.
int talk_active();
// 1 while the talk audio pipeline runs, else 0.
int audio_active();

// The route handlers, each registered by talk_msg_init under the "/talk" path matching its name.
// body is the request's XML text; the slave relays and "/talk/center/to" treat an empty body as
// null.
void orvik_talk_run(const char* body);
void orvik_talk_setid(const char* body);
void orvik_talk_start(const char* body);
void orvik_talk_reject(const char* body);
void orvik_talk_stop(const char* body);
void orvik_talk_open(const char* body);
void orvik_talk_handset(const char* body);
void orvik_talk_volume(const char* body);
void orvik_talk_version(const char* body);
void orvik_talk_prompt(const char* body);
void orvik_talk_mute(const char* body);
void orvik_talk_send_dtmf(const char* body);
// These two reply with their state in /params/data instead of a bare 200.
void orvik_talk_active(const char* body);
void orvik_audio_active(const char* body);
void orvik_talk_sip_call(const char* body);
void orvik_talk_sip_query(const char* body);
void orvik_talk_sip_sendto(const char* body);
void orvik_talk_slave_security(const char* body);
void orvik_talk_slave_mcu_io(const char* body);
void orvik_talk_slave_smart_conf(const char* body);
void orvik_talk_slave_smart_data(const char* body);
void orvik_talk_slave_smart_control(const char* body);
void orvik_talk_slave_reset(const char* body);
void orvik_talk_center_to(const char* body);
void orvik_talk_elev_appoint(const char* body);
void orvik_talk_elev_permit(const char* body);
void orvik_talk_arp_query(const char* body);
void orvik_talk_arp_query2(const char* body);
void orvik_talk_broadcast_data(const char* body);
// Start and stop the talk audio in a local mode set directly on the audio component, without the
// agent.
void orvik_audio_ext_start(const char* body);
void orvik_audio_ext_stop(const char* body);
void orvik_talk_rec_start(const char* body);
void orvik_talk_rec_length(const char* body);
void orvik_talk_rec_stop(const char* body);
void orvik_talk_player_start(const char* body);
void orvik_talk_player_stop(const char* body);
void orvik_talk_player_query(const char* body);
void orvik_audio_test(const char* body);
void orvik_talk_vi_switch(const char* body);
void orvik_talk_vi_snapshot(const char* body);
void orvik_talk_encode_start(const char* body);
void orvik_talk_encode_stop(const char* body);
// Both light routes read their parameters before replying.
void orvik_talk_light_test(const char* body);
void orvik_talk_light_set(const char* body);
void orvik_talk_sip_debug(const char* body);
void orvik_talk_move_start(const char* body);
void orvik_talk_move_stop(const char* body);
void orvik_talk_qrcode_start(const char* body);
void orvik_talk_qrcode_stop(const char* body);
