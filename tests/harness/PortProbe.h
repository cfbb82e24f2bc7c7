#pragma once
// Whether a socket is bound, read from the kernel's socket tables; tests wait on this before
// talking to a peer they started, so the first packet is not lost.
#include <sys/types.h>

#include <string>

namespace orvik::test {

// Whether `port` is bound for UDP (or TCP) in the tables under `net_dir` (a namespace's
// /proc/<pid>/net/ or /proc/thread-self/net/ reads another namespace than ours).
bool port_bound(int port, bool tcp = false, const std::string& net_dir = "/proc/net/");

// Whether the process, in whatever network namespace it runs, has a UDP socket on port.
bool udp_bound(pid_t pid, int port);

}  // namespace orvik::test
