// Small pieces every system test shares: a private network namespace, child processes
// of real peers, temporary directories and the locations of built programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvik::test {

// Moves the calling process (and every child it starts later) into a new network namespace
// with only the loopback interface, up. Ports the product uses (omsg, SIP) are then free.
// Returns false when the kernel refuses (not root).
bool enter_private_network();

// Moves the calling thread only into the named network namespace (/run/netns/NAME, made by
// `ip netns add`): the sockets it opens afterwards, and the threads it starts, live there.
bool enter_named_network(const std::string& name);

// Gives the calling process (and every child it starts later) its own mount namespace with
// var_dir bound on /var and orvik_dir on /orvik, so fixed device paths land in the test's
// directories. A missing /orvik is created first (empty). False when the kernel refuses.
bool enter_private_mounts(const std::string& var_dir, const std::string& orvik_dir);

// A UDP socket on 127.0.0.1, bound to port unless it is 0; -1 when no socket could be made.
int loopback_udp_socket(int port);

// Whether this process may use real-time scheduling at all (tried on itself, then undone).
bool realtime_allowed();

// Brings interface `name` up in the current network namespace.
bool link_up(const char* name);

// Path of a built artefact, relative to the build tree ("tools/fake-ui").
std::string build_path(const std::string& rel);
// Path of a file in the source tree ("tests/sipstack/scenarios/uac.xml").
std::string source_path(const std::string& rel);

// A directory under /tmp removed with its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A child process: started with argv, its output sent to a file (or inherited), ended when
// the object goes (SIGTERM, then SIGKILL after a grace).
class Process {
public:
    Process() = default;
    Process(const std::vector<std::string>& argv, const std::string& output_file = "");
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& output_file = "");
    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the exit; returns the exit status, 128 + signal for a signal, -1 on time-out.
    int wait(std::chrono::milliseconds timeout);
    // Sends `sig` and waits up to `grace` for the exit, then SIGKILL.
    int stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Polls `pred` every 10 ms until it holds or `timeout` passes.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout);

// Reads a whole file; empty when missing.
std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& text);

}  // namespace orvik::test

#include <thread>

template <typename Pred>
bool orvik::test::wait_until(Pred pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}
