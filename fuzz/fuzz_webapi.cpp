// The web API's decoders of client input: multipart bodies, query strings, form bodies and
// percent-decoding. Input: a boundary line (up to the first '\n'), then the body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "webapi/cgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const char* nl = static_cast<const char*>(memchr(text, '\n', size));
    size_t head = nl ? static_cast<size_t>(nl - text) : 0;
    std::string type = "multipart/form-data; boundary=" + std::string(text, head);
    type.resize(strlen(type.c_str()));
    size_t start = nl ? head + 1 : 0;

    // Exactly sized, so that any read past the body shows.
    std::vector<char> body(text + start, text + size);
    cgi_decode_multipart(type.c_str(), body.data(), static_cast<int>(body.size()));
    for (const cgi_part& p : cgi_parts) {
        if (p.data[p.length] != '\0') __builtin_trap();
    }
    cgi_free();

    std::string str(text + start, size - start);
    str.resize(strlen(str.c_str()));
    cgi_map query, form;
    cgi_decode_query(str.c_str(), query);
    cgi_decode_form(&str[0], form);
    for (const auto& [k, v] : query)
        if (k.size() > 31 || v.size() > 511) __builtin_trap();
    std::string url = str;
    cgi_url_decode(&url[0]);
    return 0;
}
