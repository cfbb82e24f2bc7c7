#include "daemon/sip/SipText.h"

#include <osipparser2/osip_parser.h>

#include <cstdio>
#include <cstring>

void copy_text(char* dst, size_t size, const char* src) {
    if (!size) return;
    snprintf(dst, size, "%s", src ? src : "");
}

orvik::sip::UriPtr parse_uri(const char* text) {
    if (!text || !*text) return nullptr;
    osip_uri_t* raw = nullptr;
    if (osip_uri_init(&raw) != 0) return nullptr;
    orvik::sip::UriPtr u(raw);
    if (osip_uri_parse(u.get(), text) != 0) return nullptr;
    return u;
}

const char* without_scheme(const char* s) { return strncmp(s, "sip:", 4) == 0 ? s + 4 : s; }

void remove_routes(osip_message_t* m) { orvik::sip::clear_routes(&m->routes); }
