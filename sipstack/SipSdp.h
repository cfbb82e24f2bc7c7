// oSIP's SDP interfaces, used safely: one parse for every SDP body the unit reads, and the
// formatted values that SDP records take over.
#pragma once

#include <osipparser2/sdp_message.h>

#include <cstddef>
#include <memory>
#include <string>

namespace orvik::sip {

struct SdpFree {
    void operator()(sdp_message_t* s) const { sdp_message_free(s); }
};
// A parsed SDP owned by its holder.
using SdpPtr = std::unique_ptr<sdp_message_t, SdpFree>;

}  // namespace orvik::sip

// Parses `len` bytes of SDP text (stopping at a NUL). Line ends are made CR LF and the text is
// padded, since oSIP's parser reads past the end of some malformed or bare-LF lines.
// nullptr when the text is empty or does not parse; free the result with sdp_message_free.
sdp_message_t* sip_sdp_parse(const char* text, size_t len);

// The SDP as text; empty when oSIP cannot format it.
std::string sip_sdp_text(sdp_message_t* sdp);

// A formatted value (at most 255 characters) allocated as oSIP frees it, for the SDP records.
char* sip_sdp_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
