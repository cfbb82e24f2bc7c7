// The SIP agent's reading of a received request: classification by server, whether it is
// for this unit, the peer URI, answer-after, and the Route and Contact rewriting.
#include <osipparser2/osip_parser.h>

#include <cstdint>
#include <string>

#include "daemon/Globals.h"
#include "daemon/sip/OrvikSipTalk.h"

namespace {

// u is handed to the wrapper before parsing, so the failure path that returns null does not leave
// it unowned.
orvik::sip::UriPtr uri(const char* text) {
    osip_uri_t* u = nullptr;
    osip_uri_init(&u);
    orvik::sip::UriPtr owned(u);
    if (osip_uri_parse(u, text) != 0) return nullptr;
    return owned;
}

// The agent is built once: parser setup, SIP and DNS SRV enabled, and fixed registrar, proxy, user
// and realm values that the server checks compare against.
OrvikSipTalk& agent() {
    static OrvikSipTalk* a = [] {
        parser_init();
        g_sys_config.update([&](SysConfigValues& v) {
            v.sip_enable = 1;
            v.sip_dns_srv = 1;
        });
        auto* t = new OrvikSipTalk;
        snprintf(t->m_talk_registrar, sizeof t->m_talk_registrar, "sip:192.168.68.1:5060");
        snprintf(t->m_sip_proxy, sizeof t->m_sip_proxy, "sip:proxy.example");
        snprintf(t->m_sip_user, sizeof t->m_sip_user, "2001");
        t->m_talk_registrar_uri = uri("sip:192.168.68.1:5060");
        t->m_talk_domain_uri = uri("sip:192.168.68.1");
        t->m_sip_proxy_uri = uri("sip:proxy.example");
        t->m_sip_realm_uri = uri("sip:realm.example");
        t->m_srv_port = 5070;
        return t;
    }();
    return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OrvikSipTalk& a = agent();
    std::string text(reinterpret_cast<const char*>(data), size);
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return 0;
    // The header checks run only when the message parses, while the raw-text checks after the free
    // run on every input.
    if (osip_message_parse(m, text.data(), text.size()) == 0) {
        a.is_for_me(m);
        a.to_talk_server(m);
        a.to_sip_server(m);
        a.set_remote_uri(m->from);
        a.set_remote_uri(m->to);
        a.check_answer_after(m);
        // Route and Contact rewriting is only tried when both From and To are present.
        if (m->to && m->from) {
            a.set_route(m);
            a.set_contact(m);
        }
    }
    // The message is freed whether or not it parsed, because init allocated it either way.
    osip_message_free(m);
    // These readers stop at the first NUL, so input "sip:a\0b" is matched as "sip:a".
    a.is_talk_server(text.c_str());
    a.is_sip_server(text.c_str());
    sip_same_address(text.c_str(), "sip:192.168.68.1");
    return 0;
}
