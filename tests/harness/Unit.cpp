/*
 * Runs a unit as one orvik-sandbox child whose shell starts fake-ui in the background, waits for
 * its ready line, then execs the daemon, so the Process pid is the daemon's. send and run_inside
 * reach the same namespaces by joining that pid. The fake-ui pid is kept in a file so the
 * destructor can end it too.
 */
#include "tests/harness/Unit.h"

#include <signal.h>

#include <cstdio>

namespace orvik::test {

namespace {

std::string shell_quote(const std::string& s) {
    // Wraps s in single quotes and turns each quote inside it into '\'', so it's becomes
    // 'it'\''s'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

Unit::Unit(UnitConfig config) : config_(std::move(config)) {}

Unit::~Unit() {
    if (daemon_.pid() > 0) daemon_.stop(9, std::chrono::milliseconds(2000));
    // fake-ui outlives the daemon in the background; it ends with the unit.
    int ui = std::atoi(read_file(dir_.file("ui.pid")).c_str());
    if (ui > 0) kill(ui, SIGKILL);
}

bool Unit::sip_loop_runs() const {
    if (daemon_.pid() <= 0) return false;
    // The comm file ends in a newline, hence the trailing newline in the name compared.
    return read_file("/proc/" + std::to_string(daemon_.pid()) + "/comm") == "sys_sip_process\n";
}

bool Unit::start(std::chrono::milliseconds timeout) {
    if (!launch()) return false;
    return wait_until(
        [this] {
            // A daemon that has exited ends the wait at once, and the running check after it then
            // gives false.
            if (!daemon_.running()) return true;
            return send("/talk/version").code == 200;
        },
        timeout) &&
           daemon_.running();
}

bool Unit::launch() {
    std::vector<std::string> argv{build_path("tools/orvik-sandbox"), "--root", dir_.path()};
    if (!config_.sys_xml.empty()) {
        write_file(dir_.file("sys.xml.in"), config_.sys_xml);
        argv.insert(argv.end(), {"--sys-xml", dir_.file("sys.xml.in")});
    }
    if (!config_.model.empty()) argv.insert(argv.end(), {"--model", config_.model});
    for (const auto& m : config_.markers) argv.insert(argv.end(), {"--marker", m.first + "=" + m.second});
    if (!config_.netns.empty()) argv.insert(argv.end(), {"--netns", config_.netns});
    if (!config_.resolv_conf.empty()) {
        write_file(dir_.file("resolv.conf"), config_.resolv_conf);
        argv.insert(argv.end(), {"--resolv-conf", dir_.file("resolv.conf")});
    }
    write_file(dir_.file("ui.script"), config_.ui_script);
    // The record is emptied before fake-ui starts, so it holds only this launch's requests.
    write_file(dir_.file("ui.jsonl"), "");

    // fake-ui first, in the background; the daemon replaces the shell so that its pid is
    // the one the test signals and waits for.
    std::string cmd = shell_quote(build_path("tools/fake-ui")) + " --record " + shell_quote(dir_.file("ui.jsonl")) +
                      " --script " + shell_quote(dir_.file("ui.script")) + " > " +
                      shell_quote(dir_.file("fake-ui.out")) + " 2>&1 & echo $! > " + shell_quote(dir_.file("ui.pid")) + "; " +
                      "for i in $(seq 100); do grep -q 'fake-ui ready' " + shell_quote(dir_.file("fake-ui.out")) +
                      " && break; sleep 0.05; done; exec env";
    // The shell polls fake-ui's output up to 100 times at 0.05 s, 5 s in all. env then runs the
    // program with each quoted NAME=VALUE added to its environment.
    for (const std::string& e : config_.env) cmd += " " + shell_quote(e);
    cmd += " " + shell_quote(build_path(config_.program));
    // Everything after -- is run by orvik-sandbox inside the unit, and the daemon's output goes to
    // voipd.out.
    argv.insert(argv.end(), {"--", "sh", "-c", cmd});
    return daemon_.start(argv, dir_.file("voipd.out"));
}

OmsgReply Unit::send(const std::string& path, const std::string& body) {
    OmsgReply reply;
    if (daemon_.pid() <= 0) return reply;
    std::string out = dir_.file("send.out");
    std::remove(out.c_str());  // the output is appended to
    // Joining the daemon's pid runs omsg-send in the unit's namespaces.
    std::vector<std::string> argv{build_path("tools/orvik-sandbox"), "--join", std::to_string(daemon_.pid()), "--",
                                  build_path("tools/omsg-send"), path};
    if (!body.empty()) argv.push_back(body);
    Process p(argv, out);
    p.wait(std::chrono::milliseconds(10000));
    std::string text = read_file(out);
    size_t nl = text.find('\n');
    if (nl == std::string::npos) return reply;
    // The first output line is the code and the rest is the body, e.g. 200, a newline and ok gives
    // 200 and "ok"; output without a newline leaves the code at -1.
    reply.code = std::atoi(text.substr(0, nl).c_str());
    reply.body = text.substr(nl + 1);
    return reply;
}

Process Unit::run_inside(const std::vector<std::string>& argv, const std::string& output_file) {
    std::vector<std::string> full{build_path("tools/orvik-sandbox"), "--join", std::to_string(daemon_.pid()), "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return Process(full, output_file);
}

int Unit::wait(std::chrono::milliseconds timeout) { return daemon_.wait(timeout); }

int Unit::stop(int sig, std::chrono::milliseconds grace) { return daemon_.stop(sig, grace); }

std::vector<FakeUiRequest> Unit::ui_requests() const { return read_fake_ui_record(dir_.file("ui.jsonl")); }

std::vector<std::string> Unit::wait_for_ui(const std::string& path, std::chrono::milliseconds timeout,
                                           size_t count) const {
    std::vector<std::string> found;
    wait_until(
        [&] {
            // found is rebuilt on each poll, so it ends as the latest full list even on a
            // time-out.
            found.clear();
            for (const FakeUiRequest& r : ui_requests())
                if (r.path == path) found.push_back(r.body);
            return found.size() >= count;
        },
        timeout);
    return found;
}

}  // namespace orvik::test
