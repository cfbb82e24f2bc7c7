/*
 * Wraps the system calls tests need: network and mount namespaces, interface flags, forked
 * children with their output in files, temporary directories and a real-time probe. Process keeps
 * the child's pid until running reaps it. running also caches the exit status that wait and stop
 * return.
 */
#include "tests/harness/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvik::test {

bool link_up(const char* name) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    // Reads the flags first so that setting up and running keeps every other flag the interface
    // has.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
    return ok;
}

bool enter_private_network() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    // A fresh network namespace has its loopback down, so it is brought up before returning.
    return link_up("lo");
}

bool enter_named_network(const std::string& name) {
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

bool enter_private_mounts(const std::string& var_dir, const std::string& orvik_dir) {
    // The bind mount below needs an existing target, so /orvik is made first; one that already
    // exists is accepted.
    if (mkdir("/orvik", 0755) != 0 && errno != EEXIST) return false;
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Private, so that nothing mounted here shows in the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount(var_dir.c_str(), "/var", nullptr, MS_BIND, nullptr) == 0 &&
           mount(orvik_dir.c_str(), "/orvik", nullptr, MS_BIND, nullptr) == 0;
}

static std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset.
    return v && *v ? v : fallback;
}

std::string build_path(const std::string& rel) {
    return env_or("ORVIK_BUILD_DIR", ORVIK_DEFAULT_BUILD_DIR) + "/" + rel;
}

std::string source_path(const std::string& rel) {
    return env_or("ORVIK_SOURCE_DIR", ORVIK_DEFAULT_SOURCE_DIR) + "/" + rel;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/orvik-test-XXXXXX";
    const char* p = mkdtemp(tmpl);
    // If mkdtemp fails, the path is /tmp itself, which the destructor then leaves in place.
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    if (path_ != "/tmp") {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

Process::Process(const std::vector<std::string>& argv, const std::string& output_file) {
    start(argv, output_file);
}

Process::~Process() {
    if (pid_ > 0) stop();
}

Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) {
    other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0) stop();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

bool Process::start(const std::vector<std::string>& argv, const std::string& output_file) {
    if (argv.empty()) return false;
    // The argument pointers are built before fork, so the child only redirects and execs.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The child leads its own process group, which lets stop kill it together with what it
        // started.
        setpgid(0, 0);
        if (!output_file.empty()) {
            int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execvp(args[0], args.data());
        // Reached only when exec failed; _exit skips the parent's atexit handlers and buffered
        // output, and wait reports 127.
        _exit(127);
    }
    pid_ = pid;
    status_ = -1;
    return true;
}

bool Process::running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    // A death by signal is folded into one number, e.g. SIGKILL as 128 + 9 = 137; any other
    // waitpid result leaves status_ as it was.
    if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return false;
}

int Process::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return status_;
    // A time-out returns -1 while pid_ stays set, so a later stop can still end the child.
    if (!wait_until([this] { return !running(); }, timeout)) return -1;
    return status_;
}

int Process::stop(int sig, std::chrono::milliseconds grace) {
    if (pid_ <= 0) return status_;
    kill(pid_, sig);
    int st = wait(grace);
    if (st == -1 && pid_ > 0) {
        // The negative pid reaches the whole group the child leads, then the child itself.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        st = wait(std::chrono::milliseconds(5000));
    }
    return st;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool realtime_allowed() {
    sched_param probe{};
    probe.sched_priority = 1;
    int mine = sched_getscheduler(0);
    sched_param old{};
    sched_getparam(0, &old);
    bool allowed = sched_setscheduler(0, SCHED_RR, &probe) == 0;
    // Restores the saved policy and priority only when the probe actually switched them.
    if (allowed) sched_setscheduler(0, mine, &old);
    return allowed;
}

}  // namespace orvik::test

int orvik::test::loopback_udp_socket(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // A failed socket is returned as -1, and port 0 leaves the socket unbound.
    if (fd < 0 || port == 0) return fd;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}
