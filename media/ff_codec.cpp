#include "media/ff_codec.h"

#include "media/PayloadDesc.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

int ff_codec_id(int payload_codec_id) {
    // Our ids keep the numbering of an older library release; map each one explicitly.
    switch (payload_codec_id) {
    case PayloadDesc::kCodecPcmu: return AV_CODEC_ID_PCM_MULAW;
    case PayloadDesc::kCodecPcma: return AV_CODEC_ID_PCM_ALAW;
    case PayloadDesc::kCodecH264: return AV_CODEC_ID_H264;
    case PayloadDesc::kCodecMpeg4: return AV_CODEC_ID_MPEG4;
    case PayloadDesc::kCodecMjpeg: return AV_CODEC_ID_MJPEG;
    default: return AV_CODEC_ID_NONE;
    }
}
