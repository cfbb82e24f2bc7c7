/*
 * Helpers around the osip parser: copies and text forms of messages, URIs and headers, in-place
 * edits of headers and parameters, reason phrases, random tokens, and the local address toward a
 * destination. Strings that osip allocates for text forms are copied into std::string and freed
 * with osip_free before returning. Empty strings or null pointers stand for missing input or a
 * failed osip call.
 */
#include "sipstack/SipMessage.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvik::sip {

MessagePtr clone_message(const osip_message_t* m) {
    osip_message_t* c = nullptr;
    // A null input, or a failed clone, gives an empty pointer.
    if (m && osip_message_clone(m, &c) != 0) c = nullptr;
    return MessagePtr(c);
}

FromPtr clone_from(const osip_from_t* f) {
    osip_from_t* c = nullptr;
    if (f && osip_from_clone(f, &c) != 0) c = nullptr;
    return FromPtr(c);
}

std::string uri_text(const osip_uri_t* uri) {
    char* s = nullptr;
    if (!uri || osip_uri_to_str(uri, &s) != 0 || !s) return {};
    std::string out(s);
    osip_free(s);
    return out;
}

const char* reason_of(int status) {
    switch (status) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "Version Not Supported";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    default: break;
    }
    // Unlisted codes get their class's phrase: 199 gives Session Progress, 299 gives OK, and 499
    // gives Request Failure. Codes below 100 also fall under this first test, and codes from 600
    // up give Global Failure.
    if (status < 200) return "Session Progress";
    if (status < 300) return "OK";
    if (status < 400) return "Redirection";
    if (status < 500) return "Request Failure";
    if (status < 600) return "Server Failure";
    return "Global Failure";
}

std::string wire_of(osip_message_t* m) {
    m->message_property = 2;
    char* text = nullptr;
    size_t len = 0;
    // The text is copied using the length osip returns, not up to its first NUL.
    if (osip_message_to_str(m, &text, &len) != 0 || !text) return {};
    std::string out(text, len);
    osip_free(text);
    return out;
}

std::string via_text(const char* transport, const std::string& ip, int port,
                     const std::string& branch_token) {
    return std::string("SIP/2.0/") + transport + " " + ip + ":" + std::to_string(port) +
           ";rport;branch=z9hG4bK" + branch_token;
}

// Needs a non-null m. Returns a pointer into the message's top Via, valid only as long as the
// message; null when there is no Via or no branch value.
const char* top_branch(const osip_message_t* m) {
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
    if (!via) return nullptr;
    osip_generic_param_t* b = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("branch"), &b);
    return b && b->gvalue ? b->gvalue : nullptr;
}

std::string tag_of(const osip_from_t* h) {
    if (!h) return {};
    osip_generic_param_t* t = nullptr;
    osip_generic_param_get_byname(const_cast<osip_list_t*>(&h->gen_params), const_cast<char*>("tag"), &t);
    // No tag parameter, or one without a value, gives an empty string.
    return t && t->gvalue ? t->gvalue : "";
}

std::string call_id_text(const osip_message_t* m) {
    if (!m || !m->call_id) return {};
    // Rebuilds the Call-ID as number@host, or just the number when there is no host.
    std::string out = m->call_id->number ? m->call_id->number : "";
    if (m->call_id->host) out += std::string("@") + m->call_id->host;
    return out;
}

// Replaces the value of an existing parameter with this name; otherwise appends a new one holding
// copies of both strings.
void set_param(osip_list_t* params, const char* name, const std::string& value) {
    osip_generic_param_t* p = nullptr;
    osip_generic_param_get_byname(params, const_cast<char*>(name), &p);
    if (p) {
        osip_free(p->gvalue);
        p->gvalue = osip_strdup(value.c_str());
    } else {
        osip_generic_param_add(params, osip_strdup(name), osip_strdup(value.c_str()));
    }
}

unsigned cseq_number(const osip_message_t* m) {
    // Gives 0 when the message has no CSeq number. strtoul stops at the first non-digit, so "12x"
    // gives 12 and a non-numeric value gives 0.
    return m->cseq && m->cseq->number ? static_cast<unsigned>(strtoul(m->cseq->number, nullptr, 10)) : 0;
}

void set_cseq_number(osip_message_t* m, unsigned number) {
    char n[16];
    snprintf(n, sizeof n, "%u", number);
    // Needs m->cseq set: it is dereferenced without a check.
    osip_free(m->cseq->number);
    m->cseq->number = osip_strdup(n);
}

std::string header_value(const osip_message_t* m, const char* name) {
    osip_header_t* h = nullptr;
    // Only the first header of that name (index 0) is read.
    if (!m || osip_message_header_get_byname(const_cast<osip_message_t*>(m), name, 0, &h) < 0 || !h ||
        !h->hvalue)
        return {};
    return h->hvalue;
}

namespace {

template <typename T>
void clear_list(osip_list_t* list, void (*free_fn)(T*)) {
    // Unlinks items from the front one by one and frees each after unlinking, until the list is
    // empty.
    while (!osip_list_eol(list, 0)) {
        T* item = static_cast<T*>(osip_list_get(list, 0));
        osip_list_remove(list, 0);
        free_fn(item);
    }
}

}  // namespace

void clear_authorizations(osip_list_t* list) { clear_list<osip_authorization_t>(list, osip_authorization_free); }
void clear_routes(osip_list_t* list) { clear_list<osip_route_t>(list, osip_route_free); }
void clear_uri_params(osip_list_t* list) { clear_list<osip_uri_param_t>(list, osip_uri_param_free); }
void clear_allows(osip_list_t* list) { clear_list<osip_allow_t>(list, osip_allow_free); }
void clear_contacts(osip_list_t* list) { clear_list<osip_contact_t>(list, osip_contact_free); }

UriPtr parse_uri(const char* text) {
    if (!text || !*text) return nullptr;
    osip_uri_t* raw = nullptr;
    if (osip_uri_init(&raw) != 0) return nullptr;
    UriPtr u(raw);
    // On a parse failure the URI held by u is dropped and null is returned.
    if (osip_uri_parse(u.get(), text) != 0) return nullptr;
    return u;
}

void replace_text(char*& field, const char* text) {
    osip_free(field);
    field = osip_strdup(text);
}

std::string contact_text(const osip_contact_t* contact) {
    char* text = nullptr;
    if (!contact || osip_contact_to_str(contact, &text) != 0 || !text) return {};
    std::string out = text;
    osip_free(text);
    return out;
}

void set_body(osip_message_t* m, const char* content_type, const char* body, size_t len) {
    osip_message_set_body(m, body, len);
    osip_message_set_content_type(m, content_type);
    // The old Content-Length is removed first, so the length set below is that of the new body.
    if (m->content_length) {
        osip_content_length_free(m->content_length);
        m->content_length = nullptr;
    }
    osip_message_set_content_length(m, std::to_string(len).c_str());
}

std::string random_token(size_t bytes) {
    unsigned char raw[32];
    // At most 32 random bytes are used, so the token is at most 64 hex characters; 8 bytes give
    // 16.
    if (bytes > sizeof raw) bytes = sizeof raw;
    RAND_bytes(raw, static_cast<int>(bytes));
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        out += hex[raw[i] >> 4];
        out += hex[raw[i] & 15];
    }
    return out;
}

std::string local_ip_for(const sockaddr_in& dest) {
    // Connecting a UDP socket sends nothing; it only makes the kernel choose a route, whose source
    // address getsockname then reports.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string out = "127.0.0.1";
    if (fd < 0) return out;
    sockaddr_in d = dest;
    // A destination without a port is given 5060 before connecting.
    if (d.sin_port == 0) d.sin_port = htons(5060);
    if (connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0) {
        sockaddr_in me{};
        socklen_t len = sizeof me;
        char text[INET_ADDRSTRLEN];
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 && me.sin_addr.s_addr &&
            inet_ntop(AF_INET, &me.sin_addr, text, sizeof text))
            out = text;
    }
    close(fd);
    return out;
}

}  // namespace orvik::sip
