// The picture size an H.264 stream declares in its sequence parameter set, so the remote
// video's size is known without a decoder that reports it.
#pragma once

#include <cstdint>

// Looks for the first SPS in Annex-B bytes (units behind 3- or 4-byte start codes) and reads
// its cropped picture size. False when there is none or it cannot be read.
bool h264_sps_size(const uint8_t* annexb, int len, int* width, int* height);
