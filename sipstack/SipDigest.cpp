/*
 * Reads one Digest challenge, from a parsed 401 or 407 or from a raw header value, into realm,
 * nonce, opaque and qop, then builds the answering header from it. Both parse paths end in
 * parse_fields, which clears valid_ first, so any refusal leaves the object invalid. authorization
 * uses whatever fields the last parse stored.
 */
#include "sipstack/SipDigest.h"

#include <openssl/evp.h>
#include <osipparser2/osip_parser.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

namespace orvik::sip {

namespace {

// Challenge parameters arrive quoted or bare; keep only the inside of the quotes.
bool unquote(const char* in, std::string& out) {
    out.clear();
    // A missing parameter counts as empty and is not an error; only a length above max_field
    // refuses it. E.g. "abc" in quotes gives abc, while a lone quote stays as it is.
    if (!in) return true;
    size_t n = strlen(in);
    if (n >= 2 && in[0] == '"' && in[n - 1] == '"') {
        out.assign(in + 1, n - 2);
    } else {
        out.assign(in, n);
    }
    return out.size() <= SipDigest::max_field;
}

bool list_has_token(const std::string& list, const char* token) {
    size_t len = strlen(token);
    size_t pos = 0;
    // Splits on commas, trims blanks and compares case-blind: "auth-int, Auth" matches auth on its
    // second item, while "auth-int" alone does not.
    while (pos <= list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        size_t a = pos, b = end;
        while (a < b && (list[a] == ' ' || list[a] == '\t')) ++a;
        while (b > a && (list[b - 1] == ' ' || list[b - 1] == '\t')) --b;
        if (b - a == len && strncasecmp(list.c_str() + a, token, len) == 0) return true;
        pos = end + 1;
    }
    return false;
}

// Finds name=value in a header value's parameter list (value may be quoted).
std::string param_of(const char* text, const char* name) {
    size_t nlen = strlen(name);
    const char* p = text;
    while (*p) {
        while (*p == ' ' || *p == ',' || *p == '\t') ++p;
        const char* key = p;
        while (*p && *p != '=' && *p != ',') ++p;
        size_t klen = p - key;
        while (klen && key[klen - 1] == ' ') --klen;
        // A key with no '=' is skipped; the loop head then steps over the comma that ended it.
        if (*p != '=') continue;
        ++p;
        while (*p == ' ') ++p;
        const char* v = p;
        // A quoted value is kept with its quotes; parse_fields strips them later through unquote.
        if (*p == '"') {
            ++p;
            while (*p && *p != '"') ++p;
            if (*p == '"') ++p;
        } else {
            while (*p && *p != ',') ++p;
        }
        size_t vlen = p - v;
        while (vlen && v[vlen - 1] == ' ') --vlen;
        if (klen == nlen && strncasecmp(key, name, nlen) == 0) return std::string(v, vlen);
    }
    return {};
}

}  // namespace

std::string SipDigest::md5_hex(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (unsigned i = 0; i < len; ++i) {
        out[2 * i] = hex[md[i] >> 4];
        out[2 * i + 1] = hex[md[i] & 15];
    }
    return out;
}

int SipDigest::parse_fields(const char* realm, const char* nonce, const char* opaque,
                            const char* algorithm, const char* qop, const char* scheme) {
    valid_ = false;
    // Only the Digest scheme is taken; anything else, or no scheme, is refused.
    if (!scheme || strcasecmp(scheme, "Digest") != 0) return -1;
    std::string alg, qops;
    if (!unquote(realm, realm_) || !unquote(nonce, nonce_) || !unquote(opaque, opaque_) ||
        !unquote(algorithm, alg) || !unquote(qop, qops))
        return -1;
    // A nonce is required; realm and opaque may be empty.
    if (nonce_.empty()) return -1;
    if (!alg.empty() && strcasecmp(alg.c_str(), "MD5") != 0) return -1;
    qop_auth_ = false;
    if (!qops.empty()) {
        // An offered qop list must contain auth, so "auth-int" alone is refused; no list at all
        // means the form without qop.
        if (!list_has_token(qops, "auth")) return -1;
        qop_auth_ = true;
    }
    valid_ = true;
    return 0;
}

int SipDigest::parse(const osip_message_t* response) {
    valid_ = false;
    if (!response) return -1;
    osip_www_authenticate_t* wa = nullptr;
    osip_proxy_authenticate_t* pa = nullptr;
    osip_message_get_www_authenticate(response, 0, &wa);
    osip_message_get_proxy_authenticate(response, 0, &pa);
    // A 407 that carries a Proxy-Authenticate is answered from that header even when a
    // WWW-Authenticate is present too; otherwise WWW-Authenticate is tried first.
    if (response->status_code == 407 && pa) wa = nullptr;
    if (wa) {
        proxy_ = false;
        return parse_fields(wa->realm, wa->nonce, wa->opaque, wa->algorithm, wa->qop_options,
                            wa->auth_type);
    }
    if (pa) {
        proxy_ = true;
        return parse_fields(pa->realm, pa->nonce, pa->opaque, pa->algorithm, pa->qop_options,
                            pa->auth_type);
    }
    return -1;
}

int SipDigest::parse_value(const char* value, bool proxy) {
    valid_ = false;
    if (!value) return -1;
    while (*value == ' ') ++value;
    // The scheme must be followed by a space or tab, so a bare "Digest" or "Digestx" is refused.
    if (strncasecmp(value, "Digest", 6) != 0 || (value[6] != ' ' && value[6] != '\t')) return -1;
    const char* rest = value + 7;
    proxy_ = proxy;
    std::string realm = param_of(rest, "realm"), nonce = param_of(rest, "nonce");
    std::string opaque = param_of(rest, "opaque"), alg = param_of(rest, "algorithm");
    std::string qop = param_of(rest, "qop");
    return parse_fields(realm.c_str(), nonce.c_str(), opaque.c_str(), alg.c_str(), qop.c_str(),
                        "Digest");
}

std::string SipDigest::authorization(const std::string& user, const std::string& userid,
                                     const std::string& password, const std::string& ha1_in,
                                     const char* method, const char* uri, unsigned nc,
                                     const std::string& cnonce) const {
    const std::string& name = userid.empty() ? user : userid;
    // A supplied ha1 replaces the password hash; the userid, when set, is the name that is both
    // hashed and sent.
    std::string ha1 = ha1_in.empty() ? md5_hex(name + ":" + realm_ + ":" + password) : ha1_in;
    std::string ha2 = md5_hex(std::string(method) + ":" + uri);
    char ncs[9];
    // nc goes out as eight hex digits: nc 1 gives 00000001, nc 26 gives 0000001a.
    snprintf(ncs, sizeof ncs, "%08x", nc);
    std::string response = qop_auth_
        ? md5_hex(ha1 + ":" + nonce_ + ":" + ncs + ":" + cnonce + ":auth:" + ha2)
        : md5_hex(ha1 + ":" + nonce_ + ":" + ha2);
    std::string out = "Digest username=\"" + name + "\", realm=\"" + realm_ + "\", nonce=\"" +
                      nonce_ + "\", uri=\"" + uri + "\", response=\"" + response +
                      "\", algorithm=MD5";
    if (!opaque_.empty()) out += ", opaque=\"" + opaque_ + "\"";
    if (qop_auth_) out += std::string(", qop=auth, nc=") + ncs + ", cnonce=\"" + cnonce + "\"";
    return out;
}

}  // namespace orvik::sip
