#pragma once
// Shell commands whose output the media tests judge (ffprobe, zbarimg).
#include <cstdio>
#include <string>

namespace orvik::test {

// What `cmd` wrote to stdout and stderr.
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), f)) out += buf;
    pclose(f);
    return out;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace orvik::test
