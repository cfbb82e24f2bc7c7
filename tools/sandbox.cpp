// orvik-sandbox: runs a command inside a unit's private world (see sandbox_unit.h).
//
//   orvik-sandbox --root DIR [--sys-xml FILE] [--model N] [--marker NAME=VALUE]...
//                 [--eth0 ADDR/PREFIX|none] [--netns NAME] [--resolv-conf FILE] -- COMMAND [ARG]...
//   orvik-sandbox --join PID -- COMMAND [ARG]...      (into a running unit)
//   orvik-sandbox --lan-add HUB NAME ADDR/PREFIX        (namespace NAME on HUB's bridge)
//   orvik-sandbox --lan-del HUB NAME...
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/sandbox_unit.h"

namespace {

// Shared exit for every malformed command line: prints the forms and yields exit status 2.
int usage() {
    fprintf(stderr,
            "usage: orvik-sandbox --root DIR [--sys-xml FILE] [--model N] [--marker NAME=VALUE]...\n"
            "                     [--eth0 ADDR/PREFIX|none] [--netns NAME] [--resolv-conf FILE]\n"
            "                     -- COMMAND [ARG]...\n"
            "       orvik-sandbox --join PID -- COMMAND [ARG]...\n"
            "       orvik-sandbox --lan-add HUB NAME ADDR/PREFIX\n"
            "       orvik-sandbox --lan-del HUB NAME...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvik::sandbox;
    // --lan-add and --lan-del are recognised only as the first argument and take positional
    // values. --lan-add needs exactly HUB, NAME and ADDR.
    if (argc >= 2 && strcmp(argv[1], "--lan-add") == 0) {
        if (argc != 5) return usage();
        return lan_add(argv[2], argv[3], argv[4]) == 0 ? 0 : 1;
    }
    if (argc >= 2 && strcmp(argv[1], "--lan-del") == 0) {
        if (argc < 3) return usage();
        // Every argument after HUB is a namespace name. With none, only the hub is removed.
        return lan_del(argv[2], std::vector<std::string>(argv + 3, argv + argc)) == 0 ? 0 : 1;
    }

    UnitOptions opt;
    pid_t join = 0;
    int i = 1;
    // Options are read until "--", after which i indexes the command. An unknown word, or an
    // option without its value, ends in the usage message.
    for (; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--root" && has_value) {
            opt.root = argv[++i];
        } else if (a == "--sys-xml" && has_value) {
            opt.sys_xml = argv[++i];
        } else if (a == "--model" && has_value) {
            opt.model = argv[++i];
        } else if (a == "--marker" && has_value) {
            std::string m = argv[++i];
            size_t eq = m.find('=');
            // The marker becomes a file NAME under orvik/bin, so an empty NAME or a '/' is
            // rejected. VALUE may be empty.
            if (eq == std::string::npos || eq == 0 || m.find('/') != std::string::npos) return usage();
            opt.markers.emplace_back(m.substr(0, eq), m.substr(eq + 1));
        } else if (a == "--eth0" && has_value) {
            opt.eth0 = argv[++i];
        } else if (a == "--netns" && has_value) {
            opt.netns = argv[++i];
            // The name is appended to /run/netns/, so a '/' is rejected.
            if (opt.netns.find('/') != std::string::npos) return usage();
        } else if (a == "--resolv-conf" && has_value) {
            opt.resolv_conf = argv[++i];
        } else if (a == "--join" && has_value) {
            join = (pid_t)atoi(argv[++i]);
        } else {
            return usage();
        }
    }
    // Reached when no command follows "--", or when "--" is absent.
    if (i >= argc) return usage();

    // --join ignores every unit option. A root is needed only when creating a unit.
    if (join > 0) {
        if (join_unit(join) != 0) return 1;
    } else {
        if (opt.root.empty()) return usage();
        // A relative root is made absolute against the current directory, so "units/a" run from
        // /home/t becomes "/home/t/units/a".
        if (opt.root[0] != '/') {
            char cwd[4096];
            if (!getcwd(cwd, sizeof(cwd))) return 1;
            opt.root = std::string(cwd) + "/" + opt.root;
        }
        if (prepare_root(opt) != 0 || enter_unit(opt) != 0) return 1;
    }
    // Returns only if exec fails, with the shell's code 127 for a command that cannot run.
    execvp(argv[i], argv + i);
    fprintf(stderr, "orvik-sandbox: cannot run %s\n", argv[i]);
    return 127;
}
