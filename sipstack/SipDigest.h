// HTTP digest (MD5, with or without qop=auth) for SIP challenges of 401 and 407 responses.
#pragma once

#include <osipparser2/osip_message.h>

#include <string>

namespace orvik::sip {

class SipDigest {
public:
    // Longest realm, nonce, opaque or qop list accepted from a challenge; longer ones are refused.
    static constexpr size_t max_field = 256;

    // Reads the first challenge of a 401 (WWW-Authenticate) or 407 (Proxy-Authenticate).
    // Returns -1 when there is none, it is not Digest/MD5, a field is too long, or only
    // qop=auth-int is offered.
    int parse(const osip_message_t* response);
    // The same for one header value, e.g. `Digest realm="x", nonce="y", qop="auth"`.
    int parse_value(const char* value, bool proxy);

    // Value of the Authorization (or Proxy-Authorization) header answering the challenge.
    // `nc` counts requests answered with this nonce, from 1. `ha1` may be empty.
    std::string authorization(const std::string& user, const std::string& userid,
                              const std::string& password, const std::string& ha1,
                              const char* method, const char* uri, unsigned nc,
                              const std::string& cnonce) const;
    // "Authorization" or "Proxy-Authorization".
    const char* header_name() const { return proxy_ ? "Proxy-Authorization" : "Authorization"; }

    const std::string& realm() const { return realm_; }
    const std::string& nonce() const { return nonce_; }
    bool proxy() const { return proxy_; }
    bool uses_qop() const { return qop_auth_; }
    bool valid() const { return valid_; }

    static std::string md5_hex(const std::string& text);

private:
    int parse_fields(const char* realm, const char* nonce, const char* opaque,
                     const char* algorithm, const char* qop, const char* scheme);

    std::string realm_, nonce_, opaque_;
    bool qop_auth_ = false;
    bool proxy_ = false;
    bool valid_ = false;
};

}  // namespace orvik::sip
