// Received RTCP compounds through the loss counter, and rtpmap texts through PayloadDesc.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/SysConfig.h"
#include "media/OrvikSession.h"
#include "media/rtp/PayloadDesc.h"

#include <ortp/str_utils.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The session is created once and reused, so each input meets one already in send-receive
    // mode.
    static OrvikSession* session = [] {
        auto* s = new OrvikSession(g_sys_config);
        s->create(OrvikSession::kModeSendRecv);
        return s;
    }();
    // The extra byte gives an empty input a block to write into; only size bytes are marked as
    // data.
    mblk_t* m = allocb(size + 1, 0);
    if (size) memcpy(m->b_wptr, data, size);
    m->b_wptr += size;
    session->count_lossy(m);
    freemsg(m);

    PayloadDesc pd;
    // This takes the low seven bits of the first byte, so 0xE5 gives 101; empty input gives 0.
    pd.type = size ? data[0] & 0x7f : 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    pd.set_rtpmap(text.c_str());
    pd.set_fmtp(text.c_str());
    pd.codec_id();
    return 0;
}
