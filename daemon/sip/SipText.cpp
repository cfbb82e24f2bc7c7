/*
 * Small text helpers: a bounded copy that reads a null source as empty text, dropping a leading
 * "sip:", and emptying a message's Route list.
 */
#include "daemon/sip/SipText.h"

#include <osipparser2/osip_parser.h>

#include <cstdio>
#include <cstring>

void copy_text(char* dst, size_t size, const char* src) {
    if (!size) return;
    snprintf(dst, size, "%s", src ? src : "");
}

// Only the lowercase "sip:" prefix is dropped, and s must not be null.
const char* without_scheme(const char* s) { return strncmp(s, "sip:", 4) == 0 ? s + 4 : s; }

void remove_routes(osip_message_t* m) { orvik::sip::clear_routes(&m->routes); }
