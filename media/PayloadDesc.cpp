/*
 * Parses rtpmap text into a name, clock rate and channel count, keeps its own heap copy of the
 * fmtp text, and maps the name to a codec id by matching case-insensitive prefixes.
 */
#include "media/PayloadDesc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

PayloadDesc::~PayloadDesc() { free(fmtp); }

void PayloadDesc::set_rtpmap(const char* text) {
    // Without text, only static types 0 and 8 get a default mapping; any other type keeps its
    // fields unchanged.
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
    // The name is the text before the first slash: "opus/48000/2" gives name opus, clock 48000 and
    // channels 2.
    size_t len = slash ? size_t(slash - rtpmap) : strlen(rtpmap);
    memcpy(name, rtpmap, len);
    name[len] = '\0';
    channels = 1;
    if (!slash) return;
    clock_rate = atoi(slash + 1);
    const char* second = strchr(slash + 1, '/');
    if (second) channels = atoi(second + 1);
}

void PayloadDesc::set_fmtp(const char* text) {
    free(fmtp);
    // Frees the previous copy first; null leaves no fmtp.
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
    // Only the first n characters are compared, so "PCMU-X" still maps to PCMU.
    for (const Entry& e : table)
        if (strncasecmp(name, e.word, e.n) == 0) return e.id;
    return kCodecNone;
}
