/*
 * Builds and enters a unit's private world. prepare_root creates the unit's directory tree and
 * fake gpio files on the host. enter_unit then moves the calling process into new mount and
 * network namespaces, or a named network namespace. It binds the unit's var and orvik trees, and
 * optionally a resolv.conf, over the host paths, and builds a /sys whose class/gpio is the unit's
 * own directory. prepare_root must run first, because enter_unit binds directories it creates.
 * join_unit enters a running unit's namespaces, while lan_add and lan_del run the ip command to
 * manage named namespaces linked by a bridge in a hub namespace.
 */
#include "tools/sandbox_unit.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace orvik::sandbox {

namespace {

constexpr int kGpioLine = 8;  // the camera LED line

// Prints the step, its argument and the errno text, then returns -1 so callers can return it
// directly.
int fail(const char* what, const std::string& arg) {
    fprintf(stderr, "orvik-sandbox: %s %s: %s\n", what, arg.c_str(), strerror(errno));
    return -1;
}

// Creates each prefix in turn. For "/a/b" it makes "/a", then "/a/b". An existing directory counts
// as success.
int mkdirs(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return fail("mkdir", cur);
        pos = next;
    }
    return 0;
}

int write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : fail("write", path);
}

int copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return fail("read", from);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return out ? 0 : fail("write", to);
}

// MS_REC carries mounts below from along with it.
int bind(const std::string& from, const std::string& to) {
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail("bind", from + " " + to);
    return 0;
}

// Names in dir without "." and "..". A directory that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
}

// Uses lstat, so a symlink to a directory does not count.
bool is_dir(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int set_ns(const std::string& path, int type) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open", path);
    int rc = setns(fd, type);
    close(fd);
    return rc == 0 ? 0 : fail("setns", path);
}

}  // namespace

// Runs argv[0] found through PATH and waits for it. Returns its exit status, or -1 if fork fails
// or the child dies by a signal. The child exits 127 when exec fails.
int run_command(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the interface flags and writes them back with IFF_UP added, in the caller's current
// network namespace.
int link_up(const char* name) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ifreq ifr{};
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
        ifr.ifr_flags |= IFF_UP;
        rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
    return rc == 0 ? 0 : -1;
}

int prepare_root(const UnitOptions& opt) {
    const std::string& r = opt.root;
    for (const char* sub : {"var/etc", "orvik/cfg", "orvik/etc", "orvik/bin", ".sys"})
        if (mkdirs(r + "/" + sub) != 0) return -1;
    std::string line = r + "/gpio/gpio" + std::to_string(kGpioLine);
    if (mkdirs(line) != 0) return -1;
    if (write_text(r + "/gpio/export", "") != 0) return -1;
    for (const char* f : {"direction", "active_low", "value"})
        if (write_text(line + "/" + f, f == std::string("direction") ? "in\n" : "0\n") != 0) return -1;
    if (!opt.sys_xml.empty() && copy_file(opt.sys_xml, r + "/orvik/cfg/sys.xml") != 0) return -1;
    if (!opt.model.empty() && write_text(r + "/orvik/etc/limit", opt.model + "\n") != 0) return -1;
    for (const auto& m : opt.markers)
        if (write_text(r + "/orvik/bin/" + m.first, m.second + "\n") != 0) return -1;
    return 0;
}

// sysfs is mounted fresh at scratch after the network namespace change, so its net entries are the
// unit's. A tmpfs then hides the host's /sys, and each top-level directory is bound back from
// scratch.
int make_sysfs_view(const std::string& scratch, const std::string& gpio_dir) {
    if (mount("sysfs", scratch.c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return fail("mount sysfs", scratch);
    if (mount("tmpfs", "/sys", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return fail("mount tmpfs", "/sys");
    for (const std::string& top : entries(scratch)) {
        std::string from = scratch + "/" + top;
        std::string to = "/sys/" + top;
        if (!is_dir(from)) continue;
        if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) return fail("mkdir", to);
        if (top != "class") {
            if (bind(from, to) != 0) return -1;
            continue;
        }
        // /sys/class is rebuilt so that it can hold the unit's own gpio directory.
        for (const std::string& cls : entries(from)) {
            // The real gpio class is left out, so only the unit's gpio directory appears there.
            if (cls == "gpio") continue;
            std::string cfrom = from + "/" + cls;
            std::string cto = to + "/" + cls;
            if (mkdir(cto.c_str(), 0755) != 0 && errno != EEXIST) return fail("mkdir", cto);
            if (bind(cfrom, cto) != 0) return -1;
        }
    }
    // Needed when scratch had no class directory, so the gpio bind still has a target.
    if (mkdir("/sys/class", 0755) != 0 && errno != EEXIST) return fail("mkdir", "/sys/class");
    if (mkdir("/sys/class/gpio", 0755) != 0 && errno != EEXIST) return fail("mkdir", "/sys/class/gpio");
    return bind(gpio_dir, "/sys/class/gpio");
}

int enter_unit(const UnitOptions& opt) {
    const std::string& r = opt.root;
    // The mount point of /orvik on the host: an empty directory, only ever mounted over in
    // private namespaces.
    if (mkdir("/orvik", 0755) != 0 && errno != EEXIST) return fail("mkdir", "/orvik");
    // With --netns, the named namespace from lan_add supplies the network, and only a new mount
    // namespace is made. Otherwise both are new and empty.
    if (!opt.netns.empty()) {
        if (set_ns("/run/netns/" + opt.netns, CLONE_NEWNET) != 0) return -1;
        if (unshare(CLONE_NEWNS) != 0) return fail("unshare", "mount");
    } else if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return fail("unshare", "mount+net");
    }
    // Recursive private propagation keeps the mounts below from showing up in the host's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make private", "/");
    if (link_up("lo") != 0) return fail("link up", "lo");
    // eth0 is made here only for a fresh namespace. A namespace made by lan_add already has its
    // own eth0.
    if (opt.netns.empty() && opt.eth0 != "none") {
        // A veth pair whose far end stays in the unit: eth0 has its carrier once both are up.
        if (run_command({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0-far"}) != 0 ||
            run_command({"ip", "addr", "add", opt.eth0, "dev", "eth0"}) != 0 || link_up("eth0-far") != 0 ||
            link_up("eth0") != 0) {
            // errno is set because run_command failures leave it unrelated to the cause.
            errno = EINVAL;
            return fail("set up eth0", opt.eth0);
        }
    }
    // These binds hide the host's /var and /orvik only inside this mount namespace.
    if (bind(r + "/var", "/var") != 0) return -1;
    if (bind(r + "/orvik", "/orvik") != 0) return -1;
    // The unit's own name servers; the host's file stays as it was outside.
    if (!opt.resolv_conf.empty() && bind(opt.resolv_conf, "/etc/resolv.conf") != 0) return -1;
    return make_sysfs_view(r + "/.sys", r + "/gpio");
}

int join_unit(pid_t pid) {
    std::string base = "/proc/" + std::to_string(pid) + "/ns/";
    char cwd[4096];
    // Joining a mount namespace resets the current directory. It is restored by path afterwards,
    // or falls back to "/".
    bool have_cwd = getcwd(cwd, sizeof(cwd)) != nullptr;
    if (set_ns(base + "net", CLONE_NEWNET) != 0) return -1;
    if (set_ns(base + "mnt", CLONE_NEWNS) != 0) return -1;
    if (have_cwd && chdir(cwd) != 0) {
        if (chdir("/") != 0) return fail("chdir", "/");
    }
    return 0;
}

int lan_add(const std::string& hub, const std::string& name, const std::string& addr) {
    std::string port = "v" + name;
    // Interface names hold at most 15 characters, so "v" plus a long NAME is cut to its first 15.
    if (port.size() > 15) port.resize(15);
    // The hub namespace and its bridge br0 are created only on first use and then shared by later
    // names.
    if (access(("/run/netns/" + hub).c_str(), F_OK) != 0) {
        if (run_command({"ip", "netns", "add", hub}) != 0) return -1;
        if (run_command({"ip", "-n", hub, "link", "add", "br0", "type", "bridge"}) != 0) return -1;
        if (run_command({"ip", "-n", hub, "link", "set", "br0", "up"}) != 0) return -1;
    }
    if (run_command({"ip", "netns", "add", name}) != 0) return -1;
    // The veth's hub end joins br0, and its far end appears as eth0 inside namespace NAME.
    if (run_command({"ip", "-n", hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", name}) != 0)
        return -1;
    if (run_command({"ip", "-n", hub, "link", "set", port, "master", "br0", "up"}) != 0) return -1;
    if (run_command({"ip", "-n", name, "addr", "add", addr, "dev", "eth0"}) != 0) return -1;
    if (run_command({"ip", "-n", name, "link", "set", "eth0", "up"}) != 0) return -1;
    if (run_command({"ip", "-n", name, "link", "set", "lo", "up"}) != 0) return -1;
    return 0;
}

// Deletes every name even after a failure, then the hub unless it is empty. Returns -1 if any
// deletion failed.
int lan_del(const std::string& hub, const std::vector<std::string>& names) {
    int rc = 0;
    for (const std::string& n : names)
        if (run_command({"ip", "netns", "del", n}) != 0) rc = -1;
    if (!hub.empty() && run_command({"ip", "netns", "del", hub}) != 0) rc = -1;
    return rc;
}

}  // namespace orvik::sandbox
