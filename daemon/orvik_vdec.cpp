/*
 * Every call does nothing: open returns null, write returns -1, poll returns 0 and close returns.
 */
#include "daemon/orvik_vdec.h"

void* orvik_vdec_open(const orvik_vdec_param*) { return nullptr; }
int orvik_vdec_write(void*, const uint8_t*, int) { return -1; }
int orvik_vdec_poll(void*) { return 0; }
void orvik_vdec_close(void*) {}
