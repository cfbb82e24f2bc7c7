// A unit's private world on a PC: its own network namespace (lo up, eth0) and mount namespace
// with a directory of its own on /var and /orvik and its own sysfs view (net carrier files of
// its namespace, a GPIO directory under /sys/class/gpio). The daemon keeps the device's
// absolute paths and fixed ports; several units never see each other's.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace orvik::sandbox {

struct UnitOptions {
    std::string root;     // unit root directory (created when missing)
    std::string sys_xml;  // file copied to orvik/cfg/sys.xml ("" none)
    std::string model;    // text of orvik/etc/limit ("" none)
    std::vector<std::pair<std::string, std::string>> markers;  // orvik/bin/NAME holds VALUE
    std::string eth0 = "192.168.68.90/24";  // eth0 in a new namespace ("none": no eth0)
    std::string netns;    // join /run/netns/NAME (its eth0 comes from the LAN helper)
    std::string resolv_conf;  // file bound on /etc/resolv.conf ("" the host's)
};

// Creates the unit's directories and files under root: var/etc, orvik/cfg, orvik/etc,
// orvik/bin, gpio (export, gpio8/direction, active_low, value). 0 or -1.
int prepare_root(const UnitOptions& opt);

// Moves the calling (single-threaded) process into the unit: namespaces, mounts, lo up,
// eth0. 0 or -1 with a message on standard error.
int enter_unit(const UnitOptions& opt);

// Moves the calling process into the namespaces of a running unit's process. 0 or -1.
int join_unit(pid_t pid);

// Builds /sys in the current mount namespace from a fresh sysfs of the current network
// namespace, with gpio_dir as /sys/class/gpio. scratch is an empty directory. 0 or -1.
int make_sysfs_view(const std::string& scratch, const std::string& gpio_dir);

// Brings an interface of the current network namespace up (and with it its carrier file).
int link_up(const char* name);

// Virtual LAN: named namespaces joined by veth pairs to a bridge in the namespace hub.
// Each unit namespace gets eth0 with addr ("10.77.0.2/24"). 0 or -1.
int lan_add(const std::string& hub, const std::string& name, const std::string& addr);
int lan_del(const std::string& hub, const std::vector<std::string>& names);

// Runs argv and waits; its exit status, or -1.
int run_command(const std::vector<std::string>& argv);

}  // namespace orvik::sandbox
