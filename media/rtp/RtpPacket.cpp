/*
 * Deleter that releases an owned RTP packet through oRTP's freemsg.
 */
#include "media/rtp/RtpPacket.h"

#include <ortp/ortp.h>

void RtpPacketFree::operator()(mblk_t* packet) const { freemsg(packet); }
