#include "daemon/sip/SipText.h"

#include <osipparser2/osip_parser.h>

#include <cstdio>
#include <cstring>

void copy_text(char* dst, size_t size, const char* src) {
    if (!size) return;
    snprintf(dst, size, "%s", src ? src : "");
}

osip_uri_t* parse_uri(const char* text) {
    if (!text || !*text) return nullptr;
    osip_uri_t* u = nullptr;
    if (osip_uri_init(&u) != 0) return nullptr;
    if (osip_uri_parse(u, text) != 0) {
        osip_uri_free(u);
        return nullptr;
    }
    return u;
}

const char* without_scheme(const char* s) { return strncmp(s, "sip:", 4) == 0 ? s + 4 : s; }

void remove_routes(osip_message_t* m) {
    for (int i = 0; i < 10 && osip_list_size(&m->routes) > 0; ++i) {
        auto* r = static_cast<osip_route_t*>(osip_list_get(&m->routes, 0));
        osip_list_remove(&m->routes, 0);
        osip_route_free(r);
    }
}
