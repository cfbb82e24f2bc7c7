// The one reader of received RTP packets, for every receiver of the unit (call audio, call
// video, multicast audio): the fixed header's fields and where the payload lies, past the
// CSRC list and any header extension and without padding.
#pragma once

#include <cstdint>

struct msgb;
typedef struct msgb mblk_t;

struct RtpHeader {
    // Byte order of the sequence number, timestamp and SSRC: as on the wire, or as the RTP
    // session leaves a packet it hands over (host order; it leaves the extension's length
    // word alone).
    enum Order { kWire, kHost };
    static constexpr int kFixedBytes = 12;

    int marker = 0;
    int payload_type = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    const uint8_t* payload = nullptr;
    // Payload bytes, padding left out; may be 0.
    int len = 0;

    // False for anything but a whole version-2 packet: shorter than its fixed header, CSRC
    // list or extension, or a padding count of 0 or beyond the bytes behind the header.
    static bool read(const uint8_t* packet, long size, Order order, RtpHeader* out);
    // A packet as the RTP session hands it over, between its read and write pointers.
    static bool read(const mblk_t* packet, RtpHeader* out);
};
