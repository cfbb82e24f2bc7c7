/*
 * Scans Annex-B bytes for 3- and 4-byte start codes and cuts out the units between them.
 */
#include "platform/AnnexB.h"

const uint8_t AnnexB::kStartCode[4] = {0, 0, 0, 1};

namespace {

// Index of the next 00 00 01 at or after i, or -1.
int find_short_code(const uint8_t* d, int n, int i) {
    for (; i + 3 <= n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
    return -1;
}

}  // namespace

int AnnexB::start_code_at(const uint8_t* d, int n, int i) {
    if (i + 4 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) return 4;
    if (i + 3 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return 3;
    return 0;
}

bool AnnexB::next_unit(const uint8_t* d, int n, int* pos, Unit* u) {
    if (!d) return false;
    while (*pos < n) {
        int at = find_short_code(d, n, *pos);
        if (at < 0) break;
        // A zero before the short code makes it the long one.
        int begin = at > *pos && d[at - 1] == 0 ? at - 1 : at;
        int body = at + 3;
        int next = find_short_code(d, n, body);
        // A unit runs up to the next short code and then loses its trailing zeros, which include
        // the extra zero of a following long code.
        int end = next < 0 ? n : next;
        while (end > body && d[end - 1] == 0) --end;
        *pos = end;
        // A unit made only of zeros is skipped; *pos is already past it.
        if (end == body) continue;
        u->code = d + begin;
        u->code_len = body - begin;
        u->p = d + body;
        u->n = end - body;
        return true;
    }
    *pos = n;
    return false;
}
