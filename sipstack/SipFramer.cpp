/*
 * Accumulates stream bytes in buf_ and finds the length of the first complete message, which next
 * cuts off. After each feed or cut, check looks again, so frame_ describes the front of the
 * buffer. Once a limit is broken the framer stays broken and refuses all further input.
 */
#include "sipstack/SipFramer.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace orvik::sip {

int SipFramer::feed(const char* data, size_t len) {
    if (broken_) return -1;
    buf_.append(data, len);
    return check();
}

// Finds the frame at the front of the buffer, dropping keep-alive CRLFs before it.
int SipFramer::check() {
    // A frame already found waits for next; nothing is rescanned.
    if (frame_) return 0;
    size_t skip = 0;
    while (skip < buf_.size() && (buf_[skip] == '\r' || buf_[skip] == '\n')) ++skip;
    if (skip) buf_.erase(0, skip);
    size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (buf_.size() > max_header) {
            broken_ = true;
            return -1;
        }
        return 0;
    }
    if (end > max_header) {
        broken_ = true;
        return -1;
    }
    long body = 0;
    size_t pos = 0;
    while (pos < end) {
        size_t eol = buf_.find("\r\n", pos);
        if (eol == std::string::npos || eol > end) eol = end;
        const char* line = buf_.c_str() + pos;
        size_t n = eol - pos;
        size_t name_len = 0;
        // Matches "Content-Length" or the compact "l". A longer name such as Content-Length-X
        // matches the prefix but then fails the colon test below.
        if (n > 14 && strncasecmp(line, "Content-Length", 14) == 0) name_len = 14;
        else if (n > 1 && (line[0] == 'l' || line[0] == 'L') && (line[1] == ':' || line[1] == ' '))
            name_len = 1;
        if (name_len) {
            size_t i = name_len;
            while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
            if (i < n && line[i] == ':') {
                ++i;
                while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
                size_t digits = 0;
                // A later Content-Length line overrides an earlier one; more than nine digits, or
                // a value above max_body, breaks the stream.
                body = 0;
                while (i < n && isdigit(static_cast<unsigned char>(line[i]))) {
                    if (++digits > 9) break;
                    body = body * 10 + (line[i] - '0');
                    ++i;
                }
                if (digits == 0 || digits > 9 || body > static_cast<long>(max_body)) {
                    broken_ = true;
                    return -1;
                }
            }
        }
        pos = eol + 2;
    }
    // E.g. a header block ending at 300 with Content-Length 5 needs 300 + 4 + 5 = 309 bytes before
    // the frame is complete.
    size_t total = end + 4 + static_cast<size_t>(body);
    if (buf_.size() >= total) frame_ = total;
    return 0;
}

bool SipFramer::next(std::string& message) {
    if (broken_ || !frame_) return false;
    message.assign(buf_, 0, frame_);
    buf_.erase(0, frame_);
    frame_ = 0;
    check();
    return true;
}

}  // namespace orvik::sip
