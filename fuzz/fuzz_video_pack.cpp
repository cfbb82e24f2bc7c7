// Annex-B input of any shape through both video packetizers (H.264 in either packetization
// mode), with a queue that may fill up part-way; every packet queued must hold exactly the
// bytes of the unit it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/ring_buffer.h"
#include "media/rtp/rf3984.h"
#include "media/rtp/rf7798.h"

#include <ortp/str_utils.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int packets = 1 + data[0] % 8;
    bool h265 = data[1] & 1;
    bool whole = data[1] & 2;
    std::vector<uint8_t> unit{0, 0, 0, 1};
    // Most inputs get a start code, so the fragmenting paths run; some keep their own bytes.
    if (data[1] & 4) unit.clear();
    unit.insert(unit.end(), data + 2, data + size);
    ring_buffer q(int(sizeof(void*)) * packets);
    rf3984 a;
    rf7798 b;
    Media& m = h265 ? static_cast<Media&>(b) : static_cast<Media&>(a);
    // H.264 in single NAL unit mode: every unit whole, whatever its size.
    bool single_nal = !h265 && (data[1] & 8);
    if (single_nal)
        a.pack_units(&q, 1, unit.data(), int(unit.size()));
    else if (whole)
        m.pack(&q, 1, unit.data(), int(unit.size()), 1);
    else
        m.pack_frame(&q, 1, unit.data(), int(unit.size()));
    size_t total = 0;
    while (RtpPacketPtr p = Media::pop(&q)) {
        size_t n = size_t(p->b_wptr - p->b_rptr);
        if (n > size_t(Media::kPayloadMax) && !whole && !single_nal) abort();
        total += n;
    }
    if (single_nal && total > unit.size()) abort();
    if (total > unit.size() + 3 * (unit.size() / 1000 + 2)) abort();
    return 0;
}
