// The daemon's global component objects and plain globals. The objects are defined in
// Globals.cpp in their construction order; see the comments there.
#pragma once

#include "daemon/SysConfig.h"
#include "daemon/ThreadNames.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "media/AudioDecoder.h"
#include "media/AudioEncoder.h"
#include "media/AudioPrompt.h"
#include "media/AvStreamer.h"
#include "media/MediaPlayer.h"
#include "media/RecordMixer.h"
#include "media/avMedia.h"
#include "media/OrvikAudio.h"
#include "media/ing_ai.h"
#include "media/ing_ao.h"

extern SysConfig g_sys_config;
extern ThreadNames g_thread_names;
extern AudioDecoder g_audio_decoder;
extern AudioEncoder g_audio_encoder;
extern OrvikAudio g_orvik_audio;
extern ing_ai g_ing_ai;
extern ing_ao g_ing_ao;
extern OrvikSipTalk g_sip_talk;

// Model number from /orvik/etc/limit; g_panel is 1 for outdoor panels (970..989).
extern int g_model;
extern int g_panel;
// Customer variant markers under /orvik/bin/.
extern int g_brimol;
extern int g_nalvo;
extern int g_zaq;
extern int g_special_dtmf;
