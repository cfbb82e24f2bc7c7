// Message helpers of the SIP layer, shared with the agent: owning pointers for oSIP's records,
// header and parameter access, the wire text, the Via we put on requests and the local address
// that reaches a peer.
#pragma once

#include <netinet/in.h>
#include <osipparser2/osip_message.h>

#include <memory>
#include <string>

namespace orvik::sip {

// The methods this layer and its agent take, for Allow headers.
inline constexpr const char* sip_allowed_methods =
    "INVITE, ACK, CANCEL, OPTIONS, BYE, MESSAGE, INFO, NOTIFY";

struct MessageFree {
    void operator()(osip_message_t* m) const { osip_message_free(m); }
};
struct FromFree {
    void operator()(osip_from_t* f) const { osip_from_free(f); }
};
struct UriFree {
    void operator()(osip_uri_t* u) const { osip_uri_free(u); }
};
// An oSIP message owned by its holder: the layer's calls hand built messages out and take
// messages to send in as one, so nobody above the layer frees an oSIP record by hand.
using MessagePtr = std::unique_ptr<osip_message_t, MessageFree>;
using FromPtr = std::unique_ptr<osip_from_t, FromFree>;
using UriPtr = std::unique_ptr<osip_uri_t, UriFree>;

// A parsed URI, empty for empty or unparsable text.
UriPtr parse_uri(const char* text);

// Deep copy; an empty pointer for null or on failure.
MessagePtr clone_message(const osip_message_t* m);
FromPtr clone_from(const osip_from_t* f);

// The URI as text ("sip:user@host:port;params"), empty for null.
std::string uri_text(const osip_uri_t* uri);
// Standard reason phrase of a status code.
const char* reason_of(int status);
// The message as sent on the wire; empty when oSIP cannot print it.
std::string wire_of(osip_message_t* m);

// A Via header value: "SIP/2.0/<transport> ip:port;rport;branch=z9hG4bK<token>";
// transport is "UDP", "TCP" or "TLS".
std::string via_text(const char* transport, const std::string& ip, int port,
                     const std::string& branch_token);

const char* top_branch(const osip_message_t* m);
std::string tag_of(const osip_from_t* h);
// "number@host" of the Call-ID, or the number alone.
std::string call_id_text(const osip_message_t* m);
void set_param(osip_list_t* params, const char* name, const std::string& value);
unsigned cseq_number(const osip_message_t* m);
void set_cseq_number(osip_message_t* m, unsigned number);
// A header's first value, empty when absent.
std::string header_value(const osip_message_t* m, const char* name);

void clear_authorizations(osip_list_t* list);
void clear_routes(osip_list_t* list);
void clear_uri_params(osip_list_t* list);
void clear_allows(osip_list_t* list);
void clear_contacts(osip_list_t* list);
// Replaces an oSIP text field (host, port, display name...) with a copy of `text`.
void replace_text(char*& field, const char* text);
// The Contact as text, empty for null or when oSIP cannot print it.
std::string contact_text(const osip_contact_t* contact);
// Sets `len` bytes of body with its Content-Type, and a Content-Length that replaces any
// earlier one.
void set_body(osip_message_t* m, const char* content_type, const char* body, size_t len);

// Lowercase hex of `bytes` random bytes (at most 32).
std::string random_token(size_t bytes);

// The local IPv4 address the kernel would use to reach `dest`; "127.0.0.1" when none.
std::string local_ip_for(const sockaddr_in& dest);

}  // namespace orvik::sip
