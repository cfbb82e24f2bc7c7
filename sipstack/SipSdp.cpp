/*
 * Wraps oSIP's SDP parser and printer, returning text as std::string and values allocated with
 * oSIP's allocator.
 */
#include "sipstack/SipSdp.h"

#include <osipparser2/osip_port.h>

#include <cstdarg>
#include <cstdio>
#include <string>

sdp_message_t* sip_sdp_parse(const char* text, size_t len) {
    // Null, zero length or a leading NUL.
    if (!text || len == 0 || !*text) return nullptr;
    std::string norm;
    norm.reserve(len + 64);
    for (size_t i = 0; i < len && text[i]; ++i) {
        char c = text[i];
        bool next_lf = i + 1 < len && text[i + 1] == '\n';
        // A bare LF gets a CR: "a\nb" becomes "a\r\nb"; a lone CR gets an LF below.
        if (c == '\n' && (i == 0 || text[i - 1] != '\r')) norm += '\r';
        norm += c;
        if (c == '\r' && !next_lf) norm += '\n';
    }
    // norm is not empty here, since the first byte is not NUL.
    if (norm.back() != '\n') norm += "\r\n";
    // NULs past the end, for parser reads beyond it.
    norm.append(32, '\0');
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) return nullptr;
    if (sdp_message_parse(sdp, norm.c_str()) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

std::string sip_sdp_text(sdp_message_t* sdp) {
    char* text = nullptr;
    const int rc = sdp ? sdp_message_to_str(sdp, &text) : -1;
    std::string out = rc == 0 && text ? text : "";
    osip_free(text);
    return out;
}

char* sip_sdp_printf(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf truncates longer output to 255 characters.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return osip_strdup(buf);
}
