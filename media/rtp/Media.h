// Base of the RTP video payload formats. The sending side turns one Annex-B NAL unit into RTP
// payloads, each in a packet buffer whose pointer goes into a caller's queue; the RTP session
// writes the header later from the marker flag (reserved1) and the media time in ms
// (reserved2) left in the buffer. The receiving side sorts received RTP packets into frame
// slots by timestamp, rebuilds each complete frame as Annex-B bytes and hands it to a
// MediaWriter.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>

#include "base/Mutex.h"
#include "media/rtp/RtpHeader.h"
#include "media/rtp/RtpPacket.h"
#include "platform/AnnexB.h"

class ring_buffer;
class MediaWriter;

// One frame under reassembly: its packets in ascending sequence order, owned by the slot.
struct frame_slot {
    static constexpr int kMaxPackets = 512;
    int used;
    int count;
    RtpPacketPtr packets[kMaxPackets];
    int marker;
    uint32_t timestamp;
    struct timeval updated;
};

class Media {
public:
    static constexpr const uint8_t (&start_code)[4] = AnnexB::kStartCode;
    // Payload limit of both formats, fragment headers included.
    static constexpr int kPayloadMax = 1300;
    // Largest RTP payload that one UDP datagram over IPv4 carries behind the fixed header.
    static constexpr int kDatagramPayloadMax = 65507 - 12;

    // How a payload format fragments a NAL unit: the unit header's length (1 or 2 bytes), the
    // header bits its fragments keep and the fragment type placed in the type field.
    struct FuFormat {
        bool h265;
        int header_len;
        uint8_t keep;
        uint8_t fu_type_bits;
    };

    Media();
    virtual ~Media();
    Media(const Media&) = delete;
    Media& operator=(const Media&) = delete;

    // One NAL unit behind a 4-byte start code: one packet, or fragments with the marker on
    // the last. False when a packet was lost to a full queue: then the rest of the unit is
    // dropped too, and the caller should ask for a key frame.
    virtual bool pack_frame(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len);
    // One NAL unit as one packet whatever its size; false when it was not queued.
    virtual bool pack(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len, int marker);
    // Receiving side: one received RTP packet (header fields in host order, as the RTP session
    // leaves them); delivers at most one complete frame to m_writer. Always 0.
    virtual int process(RtpPacketPtr packet);
    virtual void reserved() {}

    static constexpr int kSlots = 16;
    static constexpr int kParamsBytes = 512;
    static constexpr int kFrameBytes = 524288;
    // An incomplete frame is dropped this long after its latest packet.
    static constexpr int kSlotTimeoutMs = 300;
    // How far a packet of the stream may lie ahead of the highest number seen (packets lost)
    // or behind it (reordered by the network). A packet beyond that, or from another source,
    // is a sender that restarted its stream once a second one follows it.
    static constexpr int kMaxDropout = 3000;
    static constexpr int kMaxMisorder = 256;

    // Queue entries are the packet pointers' own bytes; a queued packet belongs to the queue
    // until it is popped.
    static RtpPacketPtr pop(ring_buffer* queue);
    // Empties a queue, freeing its packets; the number freed.
    static int drain(ring_buffer* queue);

    int m_idr = 0;
    MediaWriter* m_writer = nullptr;
    Mutex m_mutex;

    // Receiving side's steps, public for the tests that drive them. A packet not taken (-1)
    // is freed.
    int queue(RtpPacketPtr packet);
    int insert(int slot, RtpPacketPtr packet);
    int check_seq(int slot, int verbose);
    void free_slot(int slot);

    frame_slot m_slots[kSlots] = {};
    uint8_t m_fu_header = 0;
    ring_buffer* m_params = nullptr;
    ring_buffer* m_frame = nullptr;

protected:
    // The format's own steps of the receiving side.
    virtual const char* parser_name() const { return "media"; }
    virtual const char* class_name() const { return "Media"; }
    // Takes a parameter set into m_params; false for any other payload.
    virtual bool take_param(const uint8_t* p, int n) { return false; }
    // Whether the payload begins a NAL unit (not a middle or end fragment).
    virtual bool begins_unit(const uint8_t* p, int n) const { return true; }
    // Whether the payload can only open an access unit (a delimiter, or an aggregate that
    // starts with parameter sets).
    virtual bool begins_access_unit(const uint8_t* p, int n) const { return false; }
    // Appends one packet of a complete frame to m_frame and delivers at the marker.
    virtual void unpack(const RtpHeader& v) {}

    // Both buffers on the first packet; the receiving side's whole step under m_mutex.
    int receive(RtpPacketPtr packet);
    void store_param(const uint8_t* p, int n, bool first, bool last);
    // start_code and n bytes into m_frame, whole or not at all; a unit that does not fit
    // spoils the frame.
    void append_unit(const uint8_t* head, int head_len, const uint8_t* p, int n);
    // m_frame to the sink when this packet ends the frame and an IDR has passed.
    bool deliver(const RtpHeader& v, int key);
    // The frame under unpacking lost a part: it is not delivered.
    bool m_spoiled = false;
    // A fragmented unit is open in the frame under unpacking.
    bool m_in_fu = false;

private:
    // Whether the slot's first packet follows the end of an earlier frame (a marker packet)
    // or parameter sets: otherwise its first packets are lost or still on their way.
    bool starts_frame(int slot) const;
    bool complete(int slot);
    void deliver_slot(int slot);
    void sweep_timeouts();
    static bool seq_in(const uint16_t* ring, int n, uint16_t seq);
    uint16_t first_seq(int slot) const;
    // Sorts a packet into the stream the slots hold: `take` gets what to queue (the packet, or
    // after a restart the held one too); a packet that may start a new stream is held.
    void admit(RtpPacketPtr packet, RtpPacketPtr take[2]);
    static bool in_window(uint16_t highest, uint16_t seq);
    // The slots and what is known of frame ends belong to the old stream: all forgotten.
    void restart(const RtpHeader& first, const RtpHeader& second);

    static constexpr int kSeqRing = 32;
    uint16_t m_marks[kSeqRing] = {};
    int m_mark_count = 0;
    int m_mark_pos = 0;
    uint16_t m_param_seqs[kSeqRing] = {};
    int m_param_count = 0;
    int m_param_pos = 0;
    bool m_have_last = false;
    uint16_t m_last_seq = 0;

    bool m_have_stream = false;
    uint32_t m_ssrc = 0;
    uint16_t m_max_seq = 0;
    // A packet outside the stream, until the next one shows whether the sender restarted.
    RtpPacketPtr m_probe;
    // The stream before the last restart: its late packets are dropped, not taken for yet
    // another restart, until the new stream is past reordering.
    bool m_have_left = false;
    uint32_t m_left_ssrc = 0;
    uint16_t m_left_max = 0;
    int m_left_countdown = 0;

protected:
    // Refuses input without the 4-byte start code, with a hex dump of its first 16 bytes.
    static bool has_start_code(const uint8_t* data, int len);
    // One NAL unit behind a 4-byte start code: whole in one packet below kPayloadMax, else in
    // fragments.
    static bool pack_unit(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len, const FuFormat& f);
    // Fragments a NAL unit given without its start code.
    static bool pack_fragments(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* nal, int nal_len,
                               const FuFormat& f);
    // A filled packet: marker and time set before the pointer is pushed. False when the queue
    // is full.
    static bool push(ring_buffer* out, const uint8_t* head, int head_len, const uint8_t* body, int body_len,
                     int marker, uint32_t timestamp_ms);
};
