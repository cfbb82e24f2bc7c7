// Global component objects, one per line, in the order they must be constructed (and are
// destroyed in reverse). A component that does not exist yet keeps its numbered place as a
// comment; add its definition on that line.
#include "daemon/Globals.h"
#include "daemon/sip/OrvikSipTalk.h"

namespace {
// The agent for the services made before it: reached only once it exists.
SipAgent& unit_agent() { return g_sip_talk; }
}  // namespace

SysConfig g_sys_config;            // 1
VideoEncoder g_video_encoder{g_sys_config, g_orvik_vi, g_jpeg_snapshot, g_thread_names, g_panel};  // 2
AudioDecoder g_audio_decoder;      // 3
AudioEncoder g_audio_encoder{g_sys_config};  // 4
OrvikAudio g_orvik_audio{g_sys_config, g_audio_decoder, g_audio_encoder, g_ing_ai, g_ing_ao, g_thread_names};  // 5
OrvikVi g_orvik_vi{g_sys_config, g_panel};  // 6
avMedia g_av_media{g_record_mixer, g_thread_names};  // 7 (keeps references only)
RecordMixer g_record_mixer;        // 8
AudioPrompt g_audio_prompt;        // 9
AMulticast g_a_multicast{g_sys_config, g_orvik_audio, g_audio_decoder, g_audio_encoder};  // 10 (nothing starts it)
JpegSnapshot g_jpeg_snapshot{g_orvik_vi};  // 11
VideoDecoder g_video_decoder;      // 12
AvStreamer g_av_streamer{g_thread_names};  // 13 (keeps a reference only)
MediaFeed g_media_feed;            // 14
OrvikMove g_orvik_move{g_sys_config, g_orvik_vi, g_video_encoder, g_thread_names};  // 15
OrvikQrcode g_orvik_qrcode{g_sys_config, g_orvik_vi, g_thread_names};  // 16
OrvikMulticast g_orvik_multicast{unit_agent};  // 17
OrvikHost g_orvik_host{unit_agent};  // 18
OrvikSipTalk g_sip_talk;           // 19 (holds the call's OrvikMedia)
MsgRouter g_msg_router{g_sip_talk};  // 20
SlaveLink g_slave_link;            // 21 (wires the router's slave routes)
MsgCenter g_msg_center{g_sip_talk};  // 22
OSG g_osg{g_sip_talk};             // 23
ThreadNames g_thread_names;        // 24
ing_ai g_ing_ai;                   // 25
ing_ao g_ing_ao;                   // 26
MediaPlayer g_media_player{g_ing_ao, g_thread_names};  // 27

int g_model = 0;
int g_panel = 0;
int g_brimol = 0;
int g_nalvo = 0;
int g_zaq = 0;
int g_special_dtmf = 0;
