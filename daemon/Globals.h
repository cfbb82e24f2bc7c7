// The daemon's global component objects. Each is declared beside its class; they are defined
// in Globals.cpp in their construction order. Daemon code includes this header to reach them all.
#pragma once

#include "base/SysConfig.h"
#include "base/ThreadNames.h"
#include "daemon/MsgRouter.h"
#include "daemon/OrvikMulticast.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "media/AudioDecoder.h"
#include "media/AMulticast.h"
#include "media/AudioEncoder.h"
#include "media/JpegSnapshot.h"
#include "media/OrvikVi.h"
#include "media/VideoEncoder.h"
#include "media/OrvikAudio.h"
#include "media/OrvikMove.h"
#include "media/OrvikQrcode.h"
#include "media/ing_ai.h"
#include "media/ing_ao.h"
