// The media library's codec ids for the ids PayloadDesc::codec_id gives.
#pragma once

// AV_CODEC_ID_NONE (0) for ids the library must not see (H.265 tag, unknown).
int ff_codec_id(int payload_codec_id);

#include "platform/ff_ptr.h"

struct AVCodec;
class PayloadDesc;

// A 16-bit PCM audio context of `codec` for payload `p` (its clock rate, mono or stereo),
// opened; empty when it cannot be allocated or opened.
FfCodecPtr ff_open_audio(const AVCodec* codec, const PayloadDesc& p);
