/*
 * Default sink that ignores parameter sets and accepts each frame, returning 0.
 */
#include "media/rtp/MediaWriter.h"

MediaWriter::~MediaWriter() = default;

void MediaWriter::set_params(ring_buffer*) {}

int MediaWriter::write(const uint8_t*, int, int) { return 0; }
