/*
 * Packetizes start-code-prefixed NAL units into owned RTP packets on a ring_buffer queue and, on
 * the receiving side, rebuilds frames from arriving packets. Senders call pack_unit, which sends
 * small units whole and hands larger ones to pack_fragments; push writes each packet's pointer
 * into the queue, and pop or drain take it back. receive runs under m_mutex: admit filters packets
 * by stream and sequence window, queue sorts them into timestamp slots, and the earliest complete
 * slot is unpacked into m_frame, with parameter sets kept in m_params for the writer. Stale slots
 * are freed on each call.
 */
#include "media/rtp/Media.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/ring_buffer.h"
#include "media/rtp/MediaWriter.h"

#include <ortp/str_utils.h>

Media::Media() {}

// Both buffers are made on the first receive, so either may still be null here.
Media::~Media() {
    delete m_params;
    delete m_frame;
}

bool Media::pack_frame(ring_buffer*, uint32_t, const uint8_t*, int) { return true; }

bool Media::pack(ring_buffer*, uint32_t, const uint8_t*, int, int) { return true; }

int Media::process(RtpPacketPtr) { return 0; }

// On failure up to the first 16 bytes are dumped in hex to stderr; null or empty data prints only
// a newline.
bool Media::has_start_code(const uint8_t* data, int len) {
    if (data && len >= 4 && memcmp(data, start_code, 4) == 0) return true;
    int n = data && len > 0 ? (len < 16 ? len : 16) : 0;
    for (int i = 0; i < n; ++i) fprintf(stderr, "%02X ", data[i]);
    fprintf(stderr, "\n");
    return false;
}

bool Media::pack_unit(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len, const FuFormat& f) {
    if (!has_start_code(data, len)) return true;
    int n = len - 4;
    // The start code is dropped; a unit under kPayloadMax bytes goes out in one packet with the
    // marker set.
    if (n < kPayloadMax) return push(out, nullptr, 0, data + 4, n, 1, timestamp_ms);
    return pack_fragments(out, timestamp_ms, data + 4, n, f);
}

bool Media::pack_fragments(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* nal, int nal_len,
                           const FuFormat& f) {
    const int h = f.header_len;
    // A unit no longer than its own header has nothing to fragment and is skipped as sent.
    if (nal_len < h + 1) return true;
    // The payload header (the unit's own with the fragment type), then the fragment header.
    uint8_t head[3] = {uint8_t((nal[0] & f.keep) | f.fu_type_bits), h > 1 ? nal[1] : uint8_t(0), 0};
    const int type = AnnexB::nal_type(f.h265, nal[0]);
    bool first = true;
    // The unit's header bytes are not sent as data: the payload header and the type in the
    // fragment header stand for them. Example: header_len 2 and a 5-byte unit give one 3-byte
    // fragment with both start and end bits set.
    for (int offset = h; offset < nal_len;) {
        // Headers plus chunk come to at most kPayloadMax bytes per packet.
        int chunk = nal_len - offset < kPayloadMax - (h + 1) ? nal_len - offset : kPayloadMax - (h + 1);
        bool last = offset + chunk >= nal_len;
        head[h] = uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        // A unit with a fragment missing cannot be decoded: the rest is not worth sending.
        if (!push(out, head, h + 1, nal + offset, chunk, last ? 1 : 0, timestamp_ms)) return false;
        first = false;
        offset += chunk;
    }
    return true;
}

bool Media::push(ring_buffer* out, const uint8_t* head, int head_len, const uint8_t* body, int body_len, int marker,
                 uint32_t timestamp_ms) {
    // A full queue costs no allocation.
    if (!out || out->queued() + int(sizeof(mblk_t*)) > out->size) return false;
    RtpPacketPtr packet(allocb(size_t(head_len + body_len), 0));
    if (!packet) return false;
    mblk_t* m = packet.get();
    if (head_len > 0) memcpy(m->b_wptr, head, size_t(head_len));
    m->b_wptr += head_len;
    if (body_len > 0) memcpy(m->b_wptr, body, size_t(body_len));
    m->b_wptr += body_len;
    // The marker and the millisecond timestamp ride in the block's reserved fields, not in an RTP
    // header.
    m->reserved1 = marker ? 1 : 0;
    m->reserved2 = timestamp_ms;
    // Until the pointer is fully written the packet stays owned here and is freed on return.
    if (out->write(&m, int(sizeof(m))) != int(sizeof(m))) return false;
    packet.release();  // the queue's now
    return true;
}

RtpPacketPtr Media::pop(ring_buffer* queue) {
    mblk_t* m = nullptr;
    // An empty queue or a short read gives nullptr.
    if (!queue || queue->read(&m, int(sizeof(m))) != int(sizeof(m))) return nullptr;
    return RtpPacketPtr(m);
}

int Media::drain(ring_buffer* queue) {
    int n = 0;
    while (pop(queue)) ++n;
    return n;
}

// ---- receiving side ----

namespace {

// b follows a by 1..32767 in wrap-around order.
bool seq_before(uint16_t a, uint16_t b) {
    // Example: a 65535 and b 2 give d 3, so true; swapped, d is 65533, so false; equal numbers
    // give false.
    uint16_t d = uint16_t(b - a);
    return d >= 1 && d <= 32767;
}

long ms_apart(const struct timeval& a, const struct timeval& b) {
    // The absolute difference in milliseconds, so a clock set back also counts as time passed.
    long ma = long(a.tv_sec) * 1000 + long(a.tv_usec) / 1000;
    long mb = long(b.tv_sec) * 1000 + long(b.tv_usec) / 1000;
    return ma > mb ? ma - mb : mb - ma;
}

}  // namespace

int Media::receive(RtpPacketPtr packet) {
    m_mutex.lock();
    // The reassembly buffers are made lazily on the first packet.
    if (!m_params) m_params = new ring_buffer(kParamsBytes);
    if (!m_frame) m_frame = new ring_buffer(kFrameBytes);
    // admit hands over nothing, the packet itself, or a held probe followed by this packet when
    // the two start a new stream.
    RtpPacketPtr take[2];
    admit(std::move(packet), take);
    for (RtpPacketPtr& m : take)
        if (m) queue(std::move(m));
    // At most one frame is delivered per call: the complete slot whose first sequence number comes
    // earliest.
    for (int i = 0, best = -1;; ++i) {
        if (i == kSlots) {
            if (best >= 0) deliver_slot(best);
            break;
        }
        // Decoding order is sequence order: with B-frames timestamps run backwards.
        if (complete(i) && (best < 0 || seq_before(first_seq(i), first_seq(best)))) best = i;
    }
    // Runs after delivery, so a slot completed by this packet is delivered before it can time out.
    sweep_timeouts();
    m_mutex.unlock();
    return 0;
}

bool Media::in_window(uint16_t highest, uint16_t seq) {
    // True when seq runs ahead of highest by at most kMaxDropout or trails it by at most
    // kMaxMisorder, in wrap-around order; highest 65530 and seq 5 are 11 ahead.
    return uint16_t(seq - highest) <= kMaxDropout || uint16_t(highest - seq) <= kMaxMisorder;
}

void Media::admit(RtpPacketPtr packet, RtpPacketPtr take[2]) {
    RtpHeader v;
    if (!RtpHeader::read(packet.get(), &v)) return;
    // The first readable packet sets the stream unchecked; an unreadable packet is dropped.
    if (!m_have_stream) {
        m_have_stream = true;
        m_ssrc = v.ssrc;
        m_max_seq = v.seq;
    }
    if (v.ssrc == m_ssrc && in_window(m_max_seq, v.seq)) {
        if (seq_before(m_max_seq, v.seq)) m_max_seq = v.seq;
        // The previous stream is forgotten after kMaxMisorder packets of the new one.
        if (m_have_left && --m_left_countdown <= 0) m_have_left = false;
        take[0] = std::move(packet);
        return;
    }
    // Late packets of the stream just left are dropped without becoming a probe.
    if (m_have_left && v.ssrc == m_left_ssrc && in_window(m_left_max, v.seq)) return;
    // One packet far off may be a stray; a second that fits with it is a new stream.
    RtpHeader held;
    if (m_probe && RtpHeader::read(m_probe.get(), &held) && held.ssrc == v.ssrc && held.seq != v.seq &&
        in_window(held.seq, v.seq)) {
        restart(held, v);
        take[0] = std::move(m_probe);
        take[1] = std::move(packet);
        return;
    }
    // A lone packet that fits nothing replaces any earlier probe.
    m_probe = std::move(packet);
}

void Media::restart(const RtpHeader& first, const RtpHeader& second) {
    fprintf(stderr, "%s::process stream restarts: ssrc %08x seq %u\n", class_name(), unsigned(second.ssrc),
            unsigned(first.seq));
    // The old stream's ssrc and highest number are kept so its late packets can be told apart.
    m_have_left = true;
    m_left_ssrc = m_ssrc;
    m_left_max = m_max_seq;
    m_left_countdown = kMaxMisorder;
    m_ssrc = second.ssrc;
    // The later of the two numbers becomes the highest seen.
    m_max_seq = seq_before(first.seq, second.seq) ? second.seq : first.seq;
    // Every partial frame and the marker and parameter history belong to the old numbering and are
    // cleared.
    for (int i = 0; i < kSlots; ++i)
        if (m_slots[i].used) free_slot(i);
    m_mark_count = m_mark_pos = 0;
    m_param_count = m_param_pos = 0;
    m_have_last = false;
}

uint16_t Media::first_seq(int slot) const {
    RtpHeader v;
    // The slot must hold at least one packet; the read's result is not checked.
    RtpHeader::read(m_slots[slot].packets[0].get(), &v);
    return v.seq;
}

bool Media::seq_in(const uint16_t* ring, int n, uint16_t seq) {
    for (int i = 0; i < n; ++i)
        if (ring[i] == seq) return true;
    return false;
}

int Media::queue(RtpPacketPtr packet) {
    RtpHeader v;
    if (!packet || !RtpHeader::read(packet.get(), &v) || v.len < 1) return -1;
    // A parameter-set packet is kept by take_param, not slotted; its number is remembered so
    // starts_frame can see a frame preceded by it. receive ignores the -1.
    if (take_param(v.payload, v.len)) {
        m_param_seqs[m_param_pos] = v.seq;
        m_param_pos = (m_param_pos + 1) % kSeqRing;
        if (m_param_count < kSeqRing) ++m_param_count;
        return -1;
    }
    // A packet sent before the end of the frame delivered last (late or repeated) can only
    // spoil the stream.
    if (m_have_last && !seq_before(m_last_seq, v.seq)) return -1;
    int slot = -1;
    // A packet joins the slot holding its timestamp, else the first free one; with every slot
    // taken it is dropped.
    for (int i = 0; i < kSlots && slot < 0; ++i)
        if (m_slots[i].used && m_slots[i].timestamp == v.timestamp) slot = i;
    for (int i = 0; i < kSlots && slot < 0; ++i)
        if (!m_slots[i].used) slot = i;
    if (slot < 0) {
        fprintf(stderr, "%s::queue overflow...\n", class_name());
        return -1;
    }
    return insert(slot, std::move(packet));
}

int Media::insert(int slot, RtpPacketPtr packet) {
    frame_slot& s = m_slots[slot];
    RtpHeader v;
    if (!RtpHeader::read(packet.get(), &v)) return -1;
    if (s.count >= frame_slot::kMaxPackets) {
        fprintf(stderr, "%s::insert overflow...\n", class_name());
        return -1;
    }
    // Walks back from the end to keep the slot sorted by sequence number; an in-order packet stops
    // the walk at once.
    int at = s.count;
    while (at > 0) {
        RtpHeader prev;
        RtpHeader::read(s.packets[at - 1].get(), &prev);
        // A repeated packet is dropped: kept, it would break the run of numbers.
        if (prev.seq == v.seq) return -1;
        if (!seq_before(v.seq, prev.seq)) break;
        --at;
    }
    for (int i = s.count; i > at; --i) s.packets[i] = std::move(s.packets[i - 1]);
    s.packets[at] = std::move(packet);
    ++s.count;
    if (v.marker) {
        // Each marker's number goes into a ring of the last kSeqRing, read by starts_frame.
        m_marks[m_mark_pos] = v.seq;
        m_mark_pos = (m_mark_pos + 1) % kSeqRing;
        if (m_mark_count < kSeqRing) ++m_mark_count;
    }
    // The slot counts as ended only when its marker packet is the latest in sequence order.
    if (at == s.count - 1 && v.marker) s.marker = 1;
    s.timestamp = v.timestamp;
    // Refreshed on every insert, so sweep_timeouts measures time since the slot's last packet.
    gettimeofday(&s.updated, nullptr);
    s.used = 1;
    return 0;
}

int Media::check_seq(int slot, int verbose) {
    const frame_slot& s = m_slots[slot];
    int ok = 1;
    RtpHeader prev, cur;
    // Any step other than +1 is a gap; quiet mode stops at the first, verbose prints each.
    for (int i = 1; i < s.count; ++i) {
        RtpHeader::read(s.packets[i - 1].get(), &prev);
        RtpHeader::read(s.packets[i].get(), &cur);
        if (uint16_t(cur.seq - prev.seq) == 1) continue;
        if (!verbose) return 0;
        fprintf(stderr, "seq: %u %u\n", unsigned(prev.seq), unsigned(cur.seq));
        ok = 0;
    }
    return ok;
}

void Media::free_slot(int slot) {
    frame_slot& s = m_slots[slot];
    for (int i = 0; i < s.count; ++i) s.packets[i].reset();
    s.count = 0;
    s.used = 0;
    s.marker = 0;
}

bool Media::starts_frame(int slot) const {
    RtpHeader first;
    RtpHeader::read(m_slots[slot].packets[0].get(), &first);
    // The slot's first packet must begin a unit, not continue a fragmented one.
    if (!begins_unit(first.payload, first.len)) return false;
    if (begins_access_unit(first.payload, first.len)) return true;
    // Example: a first packet 100 with parameter sets at 99 and 98 walks back to 97; a parameter
    // set just before, or a marker at the number before, shows nothing of the frame is missing in
    // front.
    uint16_t before = uint16_t(first.seq - 1);
    bool through_params = false;
    // The walk is bounded by kSeqRing steps, the most numbers the ring holds.
    for (int i = 0; i < kSeqRing && seq_in(m_param_seqs, m_param_count, before); ++i) {
        through_params = true;
        --before;
    }
    // Parameter sets are sent only in front of a frame.
    return through_params || seq_in(m_marks, m_mark_count, before);
}

bool Media::complete(int slot) {
    const frame_slot& s = m_slots[slot];
    // Checks run cheapest first: the slot needs its marker, an unbroken run of numbers and a known
    // start.
    return s.used && s.marker && check_seq(slot, 0) && starts_frame(slot);
}

void Media::deliver_slot(int slot) {
    // The frame buffer and per-frame flags start afresh for each delivered slot.
    m_frame->clear();
    m_spoiled = false;
    m_in_fu = false;
    frame_slot& s = m_slots[slot];
    for (int i = 0; i < s.count; ++i) {
        RtpHeader v;
        // Empty payloads are skipped; unpack gets each packet's parsed header in sequence order.
        if (RtpHeader::read(s.packets[i].get(), &v) && v.len > 0) unpack(v);
    }
    RtpHeader last;
    RtpHeader::read(s.packets[s.count - 1].get(), &last);
    m_have_last = true;
    // Later packets at or before this number are refused by queue.
    m_last_seq = last.seq;
    free_slot(slot);
    // Frames sent before this one and still collecting can no longer be delivered in order.
    for (int i = 0; i < kSlots; ++i)
        if (m_slots[i].used && seq_before(first_seq(i), m_last_seq)) free_slot(i);
}

void Media::sweep_timeouts() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    for (int i = 0; i < kSlots; ++i) {
        if (!m_slots[i].used || ms_apart(now, m_slots[i].updated) <= kSlotTimeoutMs) continue;
        // The gaps of a timed-out slot are printed before it is dropped.
        check_seq(i, 1);
        free_slot(i);
        fprintf(stderr, "%s::process packet timeout...\n", parser_name());
    }
}

void Media::store_param(const uint8_t* p, int n, bool first, bool last) {
    // The first set of a group empties the buffer; a set that does not fit with its start code is
    // left out while the others are kept.
    if (first) m_params->clear();
    if (m_params->size - m_params->used >= 4 + n) {
        m_params->write(start_code, 4);
        m_params->write(p, n);
    }
    // The writer gets the group only at its last set.
    if (last && m_writer) m_writer->set_params(m_params);
}

void Media::append_unit(const uint8_t* head, int head_len, const uint8_t* p, int n) {
    // A unit's first piece carries a start code and its rebuilt header; later pieces are bare
    // bytes. Example: head_len 2 and 100 bytes need 106.
    int need = (head ? 4 + head_len : 0) + n;
    // Writing nothing and marking the frame spoiled keeps a cut unit out; deliver then refuses the
    // whole frame.
    if (m_frame->size - m_frame->used < need) {
        m_spoiled = true;
        return;
    }
    if (head) {
        m_frame->write(start_code, 4);
        m_frame->write(head, head_len);
    }
    if (n > 0) m_frame->write(p, n);
}

bool Media::deliver(const RtpHeader& v, int key) {
    // Writes only at the frame's marker, with a writer, once m_idr is set, and only if nothing was
    // spoiled.
    if (!v.marker || !m_writer || !m_idr || m_spoiled) return false;
    m_writer->write(m_frame->data, m_frame->used, key);
    return true;
}
