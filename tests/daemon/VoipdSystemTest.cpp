// voipd as a whole, in a unit world with the fake user interface.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>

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
        std::regex line("\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] (sys_sip_process|orvik_msg_thread|"
                        "orvik_misc_thread|unknown thread) \\[\\d+\\] caught signal\\[" +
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
