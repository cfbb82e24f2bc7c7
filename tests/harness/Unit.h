// One intercom unit for a system test: voipd with the fake user-interface peer, both inside
// an orvik-sandbox world (own network and mount namespaces, own /var, /orvik and sysfs view).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/FakeUi.h"
#include "tests/harness/TestSupport.h"

namespace orvik::test {

struct UnitConfig {
    std::string sys_xml;  // text of /orvik/cfg/sys.xml ("" none)
    std::string model;    // text of /orvik/etc/limit ("" none)
    std::vector<std::pair<std::string, std::string>> markers;  // /orvik/bin/NAME
    std::vector<std::string> env;  // NAME=VALUE for the daemon
    std::string ui_script;         // fake-ui answer rules
    std::string netns;             // join a LAN namespace instead of a private one
    std::string resolv_conf;       // text of the unit's /etc/resolv.conf ("" the host's)
    std::string program = "daemon/voipd";  // the daemon, in the build folder
};

struct OmsgReply {
    int code = -1;
    std::string body;
};

class Unit {
public:
    explicit Unit(UnitConfig config = {});
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // Starts fake-ui and voipd; waits until "/talk/version" answers.
    bool start(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    // Starts them and returns at once: a test that asks the daemon from its first moment.
    bool launch();
    pid_t pid() const { return daemon_.pid(); }
    bool running() { return daemon_.running(); }
    // Start-up is over and the SIP loop runs: the main thread has taken the loop's name. Until
    // then the unit may answer "/talk" without its SIP identity.
    bool sip_loop_runs() const;

    // Sends an omsg request from inside the unit (omsg-send).
    OmsgReply send(const std::string& path, const std::string& body = "");
    // Starts another program inside the unit's namespaces.
    Process run_inside(const std::vector<std::string>& argv, const std::string& output_file = "");

    // Waits for the daemon's exit: its status (255 for exit(-1)), -1 on time-out.
    int wait(std::chrono::milliseconds timeout);
    int stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

    // The unit root and its files: var("talk.txt") is the daemon's /var/talk.txt.
    const std::string& root() const { return dir_.path(); }
    std::string var(const std::string& rel) const { return root() + "/var/" + rel; }
    std::string orvik(const std::string& rel) const { return root() + "/orvik/" + rel; }
    std::string gpio(const std::string& rel) const { return root() + "/gpio/" + rel; }
    // What the daemon printed (standard output and error).
    std::string output() const { return read_file(dir_.file("voipd.out")); }

    // Requests the daemon sent to the user interface, oldest first.
    std::vector<FakeUiRequest> ui_requests() const;
    std::vector<std::string> wait_for_ui(const std::string& path, std::chrono::milliseconds timeout,
                                         size_t count = 1) const;

private:
    UnitConfig config_;
    TempDir dir_;
    Process daemon_;
};

}  // namespace orvik::test
