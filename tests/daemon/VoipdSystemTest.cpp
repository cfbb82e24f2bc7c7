// voipd as a whole, in a unit world with the fake user interface.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/Unit.h"

using namespace std::chrono_literals;
using orvik::test::Process;
using orvik::test::read_file;
using orvik::test::Unit;
using orvik::test::UnitConfig;

namespace {

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

UnitConfig with_camera_log() {
    UnitConfig cfg;
    cfg.env = {"ORVIK_CAMSYS_LOG=/var/camsys.log"};
    return cfg;
}

}  // namespace

TEST(Voipd, AnswersVersionWithTheBuildDate) {
    Unit unit;
    ASSERT_TRUE(unit.start()) << unit.output();
    orvik::test::OmsgReply reply = unit.send("/talk/version");
    EXPECT_EQ(reply.code, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reply.body, m, std::regex("<params>\\s*<version>1\\.6\\.0 (\\d{8})</version>\\s*</params>")))
        << reply.body;
    int month = std::stoi(m[1].str().substr(4, 2));
    int day = std::stoi(m[1].str().substr(6, 2));
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31) << m[1];
    EXPECT_EQ(unit.send("/talk/no/such/route").code, 400);
}

TEST(Voipd, BringsTheCameraSystemUpAndNamesTheReceiveThreadOnce) {
    Unit unit(with_camera_log());
    ASSERT_TRUE(unit.start()) << unit.output();
    EXPECT_EQ(unit.send("/talk/run").code, 200);
    EXPECT_EQ(unit.send("/talk/run").code, 200);
    EXPECT_TRUE(orvik::test::wait_until([&] { return unit.output().find("orvik_misc_thread") != std::string::npos; },
                                        5000ms));
    std::string out = unit.output();
    EXPECT_EQ(count_of(out, " - orvik_msg_thread - "), 1) << out;
    EXPECT_NE(out.find("orvik_talk: 1 - sys_sip_process - "), std::string::npos) << out;
    EXPECT_NE(out.find("ing_imp_init ok"), std::string::npos);
    EXPECT_EQ(read_file(unit.var("camsys.log")),
              "cam_isp_open\ncam_isp_add_sensor\ncam_isp_enable_sensor\ncam_system_init\ncam_isp_enable_tuning\n"
              "cam_tuning_set_contrast\ncam_tuning_set_sharpness\ncam_tuning_set_saturation\n"
              "cam_tuning_set_brightness\ncam_tuning_set_running_mode\n");
}

TEST(Voipd, FailedCameraBringUpIsPrintedAndStartUpGoesOn) {
    UnitConfig cfg;
    cfg.env = {"ORVIK_CAMSYS_FAIL=cam_isp_enable_sensor"};
    Unit unit(cfg);
    ASSERT_TRUE(unit.start()) << unit.output();
    EXPECT_TRUE(orvik::test::wait_until([&] { return unit.output().find("orvik_misc_thread") != std::string::npos; },
                                        5000ms));
    EXPECT_NE(unit.output().find("failed to EnableSensor\n"), std::string::npos);
    EXPECT_EQ(unit.output().find("ing_imp_init ok"), std::string::npos);
    EXPECT_TRUE(unit.running());
}

TEST(Voipd, SecondInstanceEndsBeforeStartingItsThreads) {
    Unit unit;
    ASSERT_TRUE(unit.start()) << unit.output();
    orvik::test::TempDir dir;
    Process second = unit.run_inside({orvik::test::build_path("daemon/voipd")}, dir.file("second.out"));
    EXPECT_EQ(second.wait(15000ms), 255) << read_file(dir.file("second.out"));
    std::string out = read_file(dir.file("second.out"));
    EXPECT_NE(out.find("omsg_init bind error!"), std::string::npos) << out;
    EXPECT_EQ(out.find("orvik_misc_thread"), std::string::npos) << out;
    EXPECT_EQ(out.find("ing_imp_init"), std::string::npos) << out;
    EXPECT_TRUE(unit.running());
    EXPECT_EQ(unit.send("/talk/version").code, 200);
}

TEST(Voipd, TerminationSignalsTakeTheCrashRoad) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        Unit unit(with_camera_log());
        ASSERT_TRUE(unit.start()) << unit.output();
        ASSERT_EQ(unit.send("/talk/run").code, 200);
        EXPECT_EQ(unit.stop(sig), 255);
        std::string log = read_file(unit.var("talk.txt"));
        // The kernel hands a process's signal to any thread that does not block it (the main
        // one when it has nothing pending): whichever it was is named.
        std::regex line("\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] (\\w+|unknown thread) \\[\\d+\\] caught signal\\[" +
                        std::to_string(sig) + " [^\\]]+\\]\n");
        EXPECT_TRUE(std::regex_match(log, line)) << log;
        EXPECT_NE(unit.output().find("sys_dump: " + std::to_string(sig) + "\n"), std::string::npos);
        EXPECT_EQ(unit.wait_for_ui("/ui/talk/stop", 2000ms).size(), 1u);
        std::string cam = read_file(unit.var("camsys.log"));
        EXPECT_NE(cam.find("cam_system_exit\ncam_isp_disable_sensor\ncam_isp_del_sensor\ncam_isp_disable_tuning\n"
                           "cam_isp_close\n"),
                  std::string::npos)
            << cam;
    }
}

namespace {

// The thread's id under /proc whose system name is comm, or 0.
pid_t thread_named(pid_t pid, const std::string& comm) {
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task.c_str());
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string name = read_file(task + "/" + e->d_name + "/comm");
        if (name == comm + "\n") found = (pid_t)std::atoi(e->d_name);
    }
    closedir(d);
    return found;
}

}  // namespace

TEST(Voipd, CrashLineNamesTheThreadThatGotTheSignal) {
    struct Case {
        const char* comm;  // the system name, cut to 15 characters
        const char* registered;
    } cases[] = {{"orvik_msg_threa", "orvik_msg_thread"}, {"orvik_misc_thre", "orvik_misc_thread"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registered);
        Unit unit;
        ASSERT_TRUE(unit.start()) << unit.output();
        ASSERT_EQ(unit.send("/talk/run").code, 200);
        pid_t tid = 0;
        ASSERT_TRUE(orvik::test::wait_until([&] { return (tid = thread_named(unit.pid(), c.comm)) > 0; }, 5000ms));
        ASSERT_EQ(syscall(SYS_tgkill, unit.pid(), tid, SIGTERM), 0);
        EXPECT_EQ(unit.wait(5000ms), 255) << unit.output();
        std::string log = read_file(unit.var("talk.txt"));
        EXPECT_EQ(count_of(log, "caught signal[15 "), 1) << log;
        EXPECT_NE(log.find(std::string("] ") + c.registered + " ["), std::string::npos) << log;
        EXPECT_EQ(unit.wait_for_ui("/ui/talk/stop", 2000ms).size(), 1u);
    }
}

TEST(Voipd, CrashLogKeepsEarlierLinesBelowItsLimit) {
    Unit unit;
    ASSERT_TRUE(unit.start()) << unit.output();
    ASSERT_TRUE(orvik::test::write_file(unit.var("talk.txt"), "[earlier] line\n"));
    EXPECT_EQ(unit.stop(SIGTERM), 255);
    std::string log = read_file(unit.var("talk.txt"));
    EXPECT_EQ(log.rfind("[earlier] line\n[", 0), 0u) << log;
    EXPECT_EQ(count_of(log, "caught signal[15 "), 1);
}

TEST(Voipd, MemoryWatchdogEndsTheDaemonOnASmallUnit) {
    UnitConfig cfg;
    cfg.env = {"ORVIK_CAMSYS_MEM_LIMIT_KB=1024"};
    Unit unit(cfg);
    ASSERT_TRUE(unit.start()) << unit.output();
    // The misc thread waits 4 s, then checks at once.
    EXPECT_EQ(unit.wait(10000ms), 255);
    std::string out = unit.output();
    EXPECT_TRUE(std::regex_search(out, std::regex("sys_mem_process VmRSS=\\d+, force exit!\n"))) << out;
    EXPECT_EQ(unit.wait_for_ui("/ui/talk/stop", 2000ms).size(), 1u);
    EXPECT_EQ(read_file(unit.var("talk.txt")), "");  // not a crash
}

TEST(Voipd, SigpipeIsOnlyLogged) {
    Unit unit;
    ASSERT_TRUE(unit.start()) << unit.output();
    ASSERT_EQ(kill(unit.pid(), SIGPIPE), 0);
    EXPECT_TRUE(orvik::test::wait_until([&] { return unit.output().find("signal: 13\n") != std::string::npos; },
                                        3000ms));
    EXPECT_TRUE(unit.running());
    EXPECT_EQ(unit.send("/talk/version").code, 200);
    EXPECT_EQ(read_file(unit.var("talk.txt")), "");
    EXPECT_TRUE(unit.wait_for_ui("/ui/talk/stop", 200ms).empty());
}

namespace {

constexpr int kTalkPort = 9800;  // the daemon's "/talk" service on 127.0.0.1
constexpr int kPeerPort = 5090;  // our SIP peer inside the unit

// Moves the calling thread into the unit's network namespace (its sockets then live there)
// as soon as the unit has one of its own.
bool join_network(pid_t pid) {
    const std::string ns = "/proc/" + std::to_string(pid) + "/ns/net";
    char ours[64] = {}, theirs[64] = {};
    if (readlink("/proc/thread-self/ns/net", ours, sizeof ours - 1) < 0) return false;
    if (!orvik::test::wait_until([&] { return readlink(ns.c_str(), theirs, sizeof theirs - 1) > 0 &&
                                              strcmp(ours, theirs) != 0; },
                                 10000ms))
        return false;
    int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

int loopback_socket(int port, bool connected) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr* sa = reinterpret_cast<sockaddr*>(&a);
    if (fd >= 0 && (connected ? connect(fd, sa, sizeof a) : bind(fd, sa, sizeof a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One "/talk" request on a socket of its own, its answer awaited up to wait_ms (longer than
// omsg's own 400 ms: a ThreadSanitizer build is slow): the answer's code, or -1.
int talk_request(const char* path, const char* body, int wait_ms = 10000) {
    int fd = loopback_socket(kTalkPort, true);
    if (fd < 0) return -1;
    std::string text = std::string("POST ") + path + " MSG/1.0\r\n\r\n" + body;
    int code = -1;
    pollfd p{fd, POLLIN, 0};
    char buf[2048];
    if (send(fd, text.data(), text.size(), 0) == ssize_t(text.size()) && poll(&p, 1, wait_ms) == 1) {
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n > 0) {
            buf[n] = 0;
            if (sscanf(buf, "MSG/1.0 %d", &code) != 1) code = -1;
        }
    }
    close(fd);
    return code;
}

// The first line of each SIP request that reached `fd` so far.
void read_sip(int fd, std::vector<std::string>& seen) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        std::string text(buf, size_t(n));
        seen.push_back(text.substr(0, text.find("\r\n")));
    }
}

bool has_request(const std::vector<std::string>& seen, const std::string& method) {
    for (const std::string& line : seen)
        if (line.rfind(method + " ", 0) == 0) return true;
    return false;
}

}  // namespace

// A user interface that asks at once: calls, messages and the other requests that reach the
// SIP agent, from the moment "/talk" first answers until the SIP loop runs. Each is answered,
// none reaches the stacks before they exist (scripts/tsan.sh daemon_system_tests reports
// nothing), and the call and the message go out once they do.
TEST(Voipd, TalkRequestsDuringStartUpAreAnswered) {
    const std::string peer = "sip:100@127.0.0.1:" + std::to_string(kPeerPort);
    const std::string call = "<params><url>" + peer + "</url><eUrl1>sip:101@127.0.0.1:" +
                             std::to_string(kPeerPort) + "</eUrl1></params>";
    const std::string to = "<params><to>" + peer + "</to><data><params><x>1</x></params></data></params>";
    const struct {
        const char* path;
        const char* body;
    } requests[] = {
        {"/talk/sip/call", call.c_str()},  {"/talk/sip/sendto", to.c_str()},
        {"/talk/vi/switch", "<params><mode>1</mode></params>"},
        {"/talk/setid", ""},               {"/talk/elev/appoint", to.c_str()},
        {"/talk/center/to", "<params/>"},  {"/talk/send_dtmf", "<params><dtmf>1</dtmf></params>"},
        {"/talk/active", ""},              {"/talk/stop", ""},
    };

    Unit unit;
    ASSERT_TRUE(unit.launch());
    std::atomic<bool> loop_runs{false};
    int rounds_before_loop = 0;
    std::vector<std::string> unanswered;
    std::vector<std::string> sip;
    bool answers = false;
    std::thread ui([&] {
        if (!join_network(unit.pid())) return;
        int peer_fd = loopback_socket(kPeerPort, false);
        // Until the service binds its port a request is refused by the kernel at once.
        answers = orvik::test::wait_until([&] { return talk_request("/talk/version", "", 100) == 200 || loop_runs; },
                                          60000ms) &&
                  !loop_runs;
        // Until the loop runs, then one round more.
        for (bool last = !answers; !last;) {
            last = loop_runs.load();
            for (const auto& r : requests) {
                if (talk_request(r.path, r.body) != 200) unanswered.push_back(r.path);
                if (peer_fd >= 0) read_sip(peer_fd, sip);
            }
            if (!last) ++rounds_before_loop;
        }
        // What was placed goes out once the stacks exist.
        orvik::test::wait_until(
            [&] {
                read_sip(peer_fd, sip);
                return !answers || (has_request(sip, "INVITE") && has_request(sip, "MESSAGE"));
            },
            20000ms);
        if (peer_fd >= 0) close(peer_fd);
    });
    bool ran = orvik::test::wait_until([&] { return unit.sip_loop_runs() || !unit.running(); }, 60000ms);
    loop_runs = true;
    ui.join();
    ASSERT_TRUE(answers) << "no answer before the SIP loop ran\n" << unit.output();
    ASSERT_TRUE(ran && unit.running()) << unit.output();
    EXPECT_GE(rounds_before_loop, 1);
    EXPECT_TRUE(unanswered.empty()) << ::testing::PrintToString(unanswered);
    EXPECT_TRUE(has_request(sip, "INVITE") && has_request(sip, "MESSAGE")) << ::testing::PrintToString(sip);
    // A call asked for before the stacks existed was refused, not tried: tried without them,
    // it fails at once, as a call none of whose INVITEs could go out.
    for (const orvik::test::FakeUiRequest& r : unit.ui_requests()) EXPECT_NE(r.path, "/ui/sip/result") << r.body;
    EXPECT_TRUE(unit.running()) << unit.output();
}
