// The daemon's global component objects, defined in Globals.cpp in their construction order.
// Each is declared beside its class, but those of media classes are declared at the end of this
// header, as no media library names them. The talk audio and its two codecs stay beside their
// classes, where the SIP agent (which may not include this header) reaches them. Daemon code includes this header to reach them all, the SIP agent
// only through its interface: the files that make and wire the agent (Globals.cpp, main.cpp)
// include daemon/sip/OrvikSipTalk.h for g_sip_talk.
#pragma once

#include "base/SysConfig.h"
#include "base/ThreadNames.h"
#include "daemon/MsgCenter.h"
#include "daemon/MsgRouter.h"
#include "daemon/OSG.h"
#include "daemon/OrvikHost.h"
#include "daemon/SlaveLink.h"
#include "daemon/OrvikMulticast.h"
#include "daemon/sip/SipAgent.h"
#include "media/audio/AudioDecoder.h"
#include "media/audio/AMulticast.h"
#include "media/audio/AudioEncoder.h"
#include "media/video/JpegSnapshot.h"
#include "media/video/MediaFeed.h"
#include "media/video/OrvikVi.h"
#include "media/video/VideoDecoder.h"
#include "media/video/VideoEncoder.h"
#include "media/files/AudioPrompt.h"
#include "media/files/AvStreamer.h"
#include "media/files/MediaPlayer.h"
#include "media/files/RecordMixer.h"
#include "media/files/avMedia.h"
#include "media/audio/OrvikAudio.h"
#include "media/detect/OrvikMove.h"
#include "media/detect/OrvikQrcode.h"
#include "media/audio/ing_ai.h"
#include "media/audio/ing_ao.h"

// The video and detect wings' objects: their components are handed what they use, so the
// wings' own headers name none of these.
extern VideoEncoder g_video_encoder;
extern OrvikVi g_orvik_vi;
extern JpegSnapshot g_jpeg_snapshot;
extern VideoDecoder g_video_decoder;
extern MediaFeed g_media_feed;
extern OrvikMove g_orvik_move;
extern OrvikQrcode g_orvik_qrcode;

// Of the audio and files wings: their own code uses none of these.
extern AMulticast g_a_multicast;
extern ing_ai g_ing_ai;
extern ing_ao g_ing_ao;
extern AudioPrompt g_audio_prompt;
extern AvStreamer g_av_streamer;
extern MediaPlayer g_media_player;
extern RecordMixer g_record_mixer;
extern avMedia g_av_media;
