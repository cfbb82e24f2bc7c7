/*
 * Starts SIPp peers with error and message tracing added to their arguments, then reads those
 * trace files back. A peer's index is its place in the deque and names its files.
 */
#include "tests/harness/SippPeers.h"

#include <gtest/gtest.h>

namespace orvik::test {

std::string SippPeers::file(const char* name, size_t i, const char* ext) const {
    return dir_.file(name + std::to_string(i) + ext);
}

Process& SippPeers::start(std::vector<std::string> argv, const std::vector<std::string>& wrapper) {
    // The index is taken before the peer is added, so the first peer gets 0 and errors0.log.
    size_t i = peers_.size();
    std::vector<std::string> trace{"-trace_err", "-error_file", file("errors", i, ".log"),
                                   "-trace_msg", "-message_file", file("messages", i, ".log")};
    argv.insert(argv.end(), trace.begin(), trace.end());
    argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
    peers_.emplace_back(argv, file("sipp", i, ".out"));
    return peers_.back();
}

void SippPeers::expect_passed(size_t i, std::chrono::milliseconds timeout) {
    // A time-out gives -1 from wait, so it fails like a non-zero exit and prints both trace files.
    int status = peers_[i].wait(timeout);
    EXPECT_EQ(0, status) << read_file(file("errors", i, ".log")) << log(i);
}

std::string SippPeers::log(size_t i) const { return read_file(file("messages", i, ".log")); }

std::vector<std::string> SippPeers::received(size_t i, const std::string& start) const {
    std::string text = log(i);
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = text.find("message received", at)) != std::string::npos) {
        // A received message's text starts after the first blank line past the marker and runs to
        // the next dashed separator or the log's end. Searching on from begin finds the next
        // marker.
        size_t begin = text.find("\n\n", at);
        if (begin == std::string::npos) break;
        begin += 2;
        size_t end = text.find("\n-----", begin);
        std::string msg = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (msg.compare(0, start.size(), start) == 0) out.push_back(msg);
        at = begin;
    }
    return out;
}

}  // namespace orvik::test
