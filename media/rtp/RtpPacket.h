// An RTP packet buffer (oRTP's mblk_t) owned by its holder and freed with the library's
// freemsg. Where a call gives or takes a packet, this type says who frees it.
#pragma once

#include <memory>

struct msgb;
typedef struct msgb mblk_t;

struct RtpPacketFree {
    void operator()(mblk_t* packet) const;
};
using RtpPacketPtr = std::unique_ptr<mblk_t, RtpPacketFree>;
