// Media feed datagrams: the input is a run of datagrams, each a 2-byte big-endian length and
// the datagram's bytes, joined and packed while a feed is active.
#include <cstddef>
#include <cstdint>

#include "media/video/MediaFeed.h"

#include <ortp/str_utils.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs of odd length run a call in single NAL unit mode.
    static bool single_nal = false;
    static MediaFeed* feed = [] {
        auto* f = new MediaFeed;
        f->set_stop_request([] {});
        f->set_single_nal([] { return single_nal; });
        return f;
    }();
    single_nal = size % 2 != 0;
    feed->start();
    for (size_t i = 0; i + 2 <= size;) {
        size_t n = size_t(data[i] << 8 | data[i + 1]);
        i += 2;
        if (n > size - i) n = size - i;
        feed->write(data + i, int(n));
        i += n;
        while (feed->pop_packet()) continue;  // each is freed as it is dropped
    }
    feed->stop();
    return 0;
}
