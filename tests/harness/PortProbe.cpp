/*
 * Tells whether a port is bound by scanning the kernel's text socket tables for the port in hex,
 * e.g. 5060 as ":13C4 "; only a match early in the line, in the local-address column, counts.
 */
#include "tests/harness/PortProbe.h"

#include <cstdio>
#include <fstream>

namespace orvik::test {

bool port_bound(int port, bool tcp, const std::string& net_dir) {
    std::ifstream f(net_dir + (tcp ? "tcp" : "udp"));
    char want[16];
    snprintf(want, sizeof want, ":%04X ", port);
    std::string line;
    while (std::getline(f, line)) {
        auto pos = line.find(want);
        if (pos != std::string::npos && pos < 20) return true;
    }
    return false;
}

bool udp_bound(pid_t pid, int port) { return port_bound(port, false, "/proc/" + std::to_string(pid) + "/net/"); }

}  // namespace orvik::test
