// The media library's codec ids for the ids PayloadDesc::codec_id gives.
#pragma once

// AV_CODEC_ID_NONE (0) for ids the library must not see (H.265 tag, unknown).
int ff_codec_id(int payload_codec_id);
