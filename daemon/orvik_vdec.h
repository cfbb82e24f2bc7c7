// The hardware video decoder backend of the unit: four functions the remote video sink reaches
// through the daemon. This device's build has none (daemon/orvik_vdec.cpp): nothing opens, so
// received call video is freed unread.
#pragma once

#include <cstdint>

#include "media/video/VideoDecoder.h"

// A handle, or null when no decoder opens.
void* orvik_vdec_open(const orvik_vdec_param* param);
// 0 when the decoder took the data; anything else asks for a reopen.
int orvik_vdec_write(void* handle, const uint8_t* data, int len);
// Non-zero when a picture is ready.
int orvik_vdec_poll(void* handle);
void orvik_vdec_close(void* handle);
