#include <gtest/gtest.h>

#include <string>

#include "daemon/Supervisor.h"
#include "platform/CameraSystem.h"
#include "tests/harness/TestSupport.h"

using orvik::test::TempDir;
using orvik::test::write_file;

namespace {
int g_reading = 0;
int g_reads = 0;
int injected_vmrss() {
    ++g_reads;
    return g_reading;
}
}  // namespace

TEST(MemWatchdog, DeviceLimitEndsFrom16385kB) {
    struct Case {
        int reading;
        bool ends;
    } cases[] = {{0, false}, {16384, false}, {16385, true}, {40000, true}};
    for (const Case& c : cases) {
        MemWatchdog dog{injected_vmrss, 16385, 0, nullptr};
        g_reading = c.reading;
        EXPECT_EQ(dog.tick(1000), c.ends) << c.reading;
    }
}

TEST(MemWatchdog, ReadsEveryFiveSecondsInEitherClockDirection) {
    MemWatchdog dog{injected_vmrss, 16385, 0, nullptr};
    g_reading = 100;
    g_reads = 0;
    struct Step {
        time_t now;
        int reads_after;
    } steps[] = {
        {1000, 1},  // the first check comes at once
        {1001, 1}, {1004, 1}, {1005, 2},  // five seconds later
        {1009, 2}, {1010, 3}, {990, 4},   // the clock set back
        {994, 4},  {995, 5},
    };
    for (const Step& s : steps) {
        dog.tick(s.now);
        EXPECT_EQ(g_reads, s.reads_after) << s.now;
    }
    // A reading over the limit only counts when it is taken.
    g_reading = 20000;
    EXPECT_FALSE(dog.tick(996));
    EXPECT_TRUE(dog.tick(1000));
}

namespace {
std::string g_steps;
int stepped_vmrss() {
    g_steps += 'r';
    return g_reading;
}
void stepped_release() { g_steps += 'f'; }
}  // namespace

// Free memory is handed back before each reading, so that memory a burst left cached in the
// allocator does not count; and only when a reading is due, not on every 100 ms pass.
TEST(MemWatchdog, ReleasesFreeMemoryBeforeEachReadingOnly) {
    MemWatchdog dog{stepped_vmrss, 16385, 0, stepped_release};
    g_reading = 100;
    g_steps.clear();
    for (time_t now : {1000, 1001, 1004, 1005, 1006, 1010}) dog.tick(now);
    EXPECT_EQ(g_steps, "frfrfr");
}

namespace {
// Readings as the daemon takes them: a status file in the format of /proc/<pid>/status.
std::string g_status_file;
int status_file_vmrss() { return vmrss_from_file(g_status_file.c_str()); }
}  // namespace

// The watchdog built as the daemon builds it (the limit from the platform stand-in), fed
// status files: where it ends the daemon and where it must not.
TEST(MemWatchdog, DecidesOnStatusReadingsAgainstThePlatformLimit) {
    struct Case {
        const char* forced;  // ORVIK_CAMSYS_MEM_LIMIT_KB, nullptr: unset
        const char* status;
        bool ends;
    } cases[] = {
        {"2048", "Name:\tvoipd\nVmRSS:\t    2047 kB\nVmData:\t 1 kB\n", false},
        {"2048", "Name:\tvoipd\nVmRSS:\t    2048 kB\nVmData:\t 1 kB\n", true},
        {"2048", "VmRSS:\t  900000 kB\n", true},
        {"2048", "Name:\tvoipd\nVmSize:\t 90000 kB\n", false},  // no reading is no reason to end
        {"2048", "", false},
        // A PC build holds its desktop libraries beyond the device's 16 MiB: the device's
        // figure alone must not end it, a runaway daemon must.
        {nullptr, "VmRSS:\t   16385 kB\n", false},
        {nullptr, "VmRSS:\t 4194304 kB\n", true},
        // Values that are no size leave the platform's own limit.
        {"0", "VmRSS:\t   16385 kB\n", false},
        {"-5", "VmRSS:\t   16385 kB\n", false},
        {"abc", "VmRSS:\t   16385 kB\n", false},
        {"abc", "VmRSS:\t 4194304 kB\n", true},
    };
    TempDir dir;
    g_status_file = dir.file("status");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.forced ? c.forced : "unset") + " " + c.status);
        if (c.forced)
            setenv("ORVIK_CAMSYS_MEM_LIMIT_KB", c.forced, 1);
        else
            unsetenv("ORVIK_CAMSYS_MEM_LIMIT_KB");
        write_file(g_status_file, c.status);
        MemWatchdog dog{status_file_vmrss, camsys_memory_limit_kb(), 0, nullptr};
        EXPECT_EQ(dog.tick(1000), c.ends);
    }
    unsetenv("ORVIK_CAMSYS_MEM_LIMIT_KB");
}

// This process holds the daemon's libraries: its own reading from /proc must leave the
// watchdog quiet, or every unit would end itself right after start.
TEST(MemWatchdog, OwnReadingStaysBelowThePlatformLimit) {
    unsetenv("ORVIK_CAMSYS_MEM_LIMIT_KB");
    EXPECT_GT(sys_mem_vmrss(), 0);
    MemWatchdog dog{sys_mem_vmrss, camsys_memory_limit_kb(), 0, sys_malloc_release};
    EXPECT_FALSE(dog.tick(1000)) << sys_mem_vmrss() << " kB";
}

TEST(Supervisor, ResidentSizeFromStatusFile) {
    struct Case {
        const char* text;
        int kb;
    } cases[] = {
        {"Name:\tvoipd\nVmPeak:\t 9000 kB\nVmRSS:\t   16385 kB\nVmData:\t1 kB\n", 16385},
        {"VmRSS:16384 kB\n", 16384},
        {"Name:\tvoipd\nVmSize:\t 100 kB\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir.file("status"), c.text);
        EXPECT_EQ(vmrss_from_file(dir.file("status").c_str()), c.kb) << c.text;
    }
    EXPECT_EQ(vmrss_from_file("/nonexistent/status"), 0);
}

TEST(Supervisor, ModelFileSelectsPanels) {
    struct Case {
        const char* text;  // nullptr: no file
        int model;
        int panel;
    } cases[] = {
        {nullptr, 0, 0}, {"969\n", 969, 0}, {"970\n", 970, 1}, {"975", 975, 1},
        {"989\n", 989, 1}, {"990\n", 990, 0}, {"abc\n", 0, 0}, {" 980 \n", 980, 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.text) write_file(dir.file("limit"), c.text);
        int model = read_int_file(dir.file("limit").c_str());
        EXPECT_EQ(model, c.model) << (c.text ? c.text : "none");
        EXPECT_EQ(panel_of_model(model), c.panel) << (c.text ? c.text : "none");
    }
}

TEST(CameraSystem, BringUpCallsInOrderAndStopsAtTheFirstFailure) {
    const std::string all =
        "cam_isp_open cam_isp_add_sensor cam_isp_enable_sensor cam_system_init cam_isp_enable_tuning "
        "cam_tuning_set_contrast cam_tuning_set_sharpness cam_tuning_set_saturation cam_tuning_set_brightness "
        "cam_tuning_set_running_mode ";
    struct Case {
        const char* fail;
        const char* message;  // printed line; calls run up to and including the failing one
        int result;
    } cases[] = {
        {nullptr, "ing_imp_init ok\n", 0},
        {"cam_isp_open", "failed to open ISP\n", -1},
        {"cam_isp_add_sensor", "failed to AddSensor ret = -1, SENSOR_NAME = gc2053\n", -1},
        {"cam_isp_enable_sensor", "failed to EnableSensor\n", -1},
        {"cam_system_init", "IMP_System_Init failed\n", -1},
        {"cam_isp_enable_tuning", "IMP_ISP_EnableTuning failed\n", -1},
        {"cam_tuning_set_sharpness", "ing_imp_init ok\n", 0},  // tuning values are not checked
        {"cam_tuning_set_running_mode", "failed to set running mode\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail ? c.fail : "none");
        camsys_reset();
        camsys_fail(c.fail);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ing_imp_init(), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        std::string expect = all;
        if (c.result != 0) expect = all.substr(0, all.find(c.fail) + strlen(c.fail) + 1);
        EXPECT_EQ(camsys_calls(), expect);
    }
    camsys_fail(nullptr);
}

TEST(CameraSystem, TearDownRunsEveryStepWhateverFails) {
    const char* all = "cam_system_exit cam_isp_disable_sensor cam_isp_del_sensor cam_isp_disable_tuning cam_isp_close ";
    struct Case {
        const char* fail;
        const char* message;
    } cases[] = {
        {nullptr, ""},
        {"cam_system_exit", "IMP_System_Exit failed\n"},
        {"cam_isp_disable_sensor", "IMP_ISP_DisableSensor failed\n"},
        {"cam_isp_del_sensor", "IMP_ISP_DelSensor failed\n"},
        {"cam_isp_disable_tuning", "IMP_ISP_DisableTuning failed\n"},
        {"cam_isp_close", "IMP_ISP_Close failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail ? c.fail : "none");
        camsys_reset();
        camsys_fail(c.fail);
        testing::internal::CaptureStderr();
        ing_imp_exit();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_STREQ(camsys_calls(), all);
    }
    camsys_fail(nullptr);
}
