/*
 * Builds one SDP payload description and reads it back. set_rtpmap splits the rtpmap text into
 * encoding name, clock rate and channel count, and set_fmtp keeps its own heap copy of the fmtp
 * text, which the destructor frees. codec_id maps the name to a codec id by case-insensitive
 * prefix. format_param scans the fmtp copy for one integer parameter.
 */
#include "media/rtp/PayloadDesc.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

PayloadDesc::~PayloadDesc() { free(fmtp); }

void PayloadDesc::set_rtpmap(const char* text) {
    // With no text, only static types 0 and 8 get a default; for example, type 8 ends up with name
    // PCMA, clock_rate 8000 and 1 channel.
    if (!text) {
        if (type == 0)
            text = "PCMU/8000/1";
        else if (type == 8)
            text = "PCMA/8000/1";
        else
            return;
    }
    snprintf(rtpmap, sizeof rtpmap, "%s", text);

    const char* slash = strchr(rtpmap, '/');
    // The name is the text before the first slash, or the whole rtpmap; it fits because rtpmap and
    // name are both 128 bytes and snprintf terminated rtpmap.
    size_t len = slash ? size_t(slash - rtpmap) : strlen(rtpmap);
    memcpy(name, rtpmap, len);
    name[len] = '\0';
    // Channels falls back to 1 unless a second slash gives a count; with no slash, clock_rate
    // keeps its earlier value.
    channels = 1;
    if (!slash) return;
    clock_rate = atoi(slash + 1);
    const char* second = strchr(slash + 1, '/');
    if (second) channels = atoi(second + 1);
}

void PayloadDesc::set_fmtp(const char* text) {
    free(fmtp);
    fmtp = text ? strdup(text) : nullptr;
}

int PayloadDesc::codec_id() const {
    struct Entry {
        const char* word;
        size_t n;
        int id;
    };
    // Order matters: the first prefix that matches wins. "H265" compares its terminator too.
    static const Entry table[] = {
        {"PCMU", 4, kCodecPcmu},   {"PCMA", 4, kCodecPcma},  {"H264", 4, kCodecH264},
        {"MP4V-ES", 7, kCodecMpeg4}, {"MJPEG", 5, kCodecMjpeg}, {"H265", 5, kCodecH265},
    };
    for (const Entry& e : table)
        if (strncasecmp(name, e.word, e.n) == 0) return e.id;
    return kCodecNone;
}

int PayloadDesc::format_param(const char* param, int absent) const {
    if (!fmtp || !param) return absent;
    size_t want = strlen(param);
    for (const char* p = fmtp; *p;) {
        while (*p == ' ' || *p == '\t' || *p == ';') ++p;
        const char* end = strchr(p, ';');
        if (!end) end = p + strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', size_t(end - p)));
        if (eq) {
            const char* name_end = eq;
            while (name_end > p && (name_end[-1] == ' ' || name_end[-1] == '\t')) --name_end;
            // Trailing blanks before '=' are trimmed, so "mode =1" matches "mode".
            if (size_t(name_end - p) == want && strncasecmp(p, param, want) == 0) {
                char* stop = nullptr;
                long v = strtol(eq + 1, &stop, 10);
                // A value counts only if digits were read, it fits an int and nothing but blanks
                // follows up to the semicolon: "x= 12 ;" gives 12, while "x=1a" gives absent.
                bool number = stop != eq + 1 && v >= INT_MIN && v <= INT_MAX;
                while (stop && (*stop == ' ' || *stop == '\t')) ++stop;
                return number && (stop == end) ? int(v) : absent;
            }
        }
        p = end;
    }
    return absent;
}
