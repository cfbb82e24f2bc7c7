// Cuts a TCP or TLS byte stream into SIP messages by their Content-Length.
#pragma once

#include <cstddef>
#include <string>

namespace orvik::sip {

class SipFramer {
public:
    static constexpr size_t max_header = 16384;
    static constexpr size_t max_body = 65536;

    // Appends received bytes. Returns -1 when the peer must be disconnected: a header block
    // longer than max_header, a Content-Length above max_body or not a number.
    int feed(const char* data, size_t len);
    // Takes the next complete message (header and body). False when none is complete yet.
    bool next(std::string& message);
    size_t buffered() const { return buf_.size(); }

private:
    int check();
    std::string buf_;
    size_t frame_ = 0;  // length of the complete message at the front, 0 when unknown
    bool broken_ = false;
};

}  // namespace orvik::sip
