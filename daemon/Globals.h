// The daemon's global component objects. Each is declared beside its class; they are defined
// in Globals.cpp in their construction order. Daemon code includes this header to reach them all,
// the SIP agent only through its interface: the files that make and wire the agent (Globals.cpp,
// main.cpp) include daemon/sip/OrvikSipTalk.h for g_sip_talk.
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
#include "media/AudioDecoder.h"
#include "media/AMulticast.h"
#include "media/AudioEncoder.h"
#include "media/JpegSnapshot.h"
#include "media/MediaFeed.h"
#include "media/OrvikVi.h"
#include "media/VideoDecoder.h"
#include "media/VideoEncoder.h"
#include "media/AudioPrompt.h"
#include "media/AvStreamer.h"
#include "media/MediaPlayer.h"
#include "media/RecordMixer.h"
#include "media/avMedia.h"
#include "media/OrvikAudio.h"
#include "media/OrvikMove.h"
#include "media/OrvikQrcode.h"
#include "media/ing_ai.h"
#include "media/ing_ao.h"
