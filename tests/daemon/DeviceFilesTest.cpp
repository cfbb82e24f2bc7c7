// Runs inside a unit world of its own, so /sys/class/gpio, /var and /orvik are temporary
// directories.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <string>

#include "daemon/Globals.h"
#include "base/SysConfig.h"
#include "daemon/Supervisor.h"
#include "daemon/sGpio.h"
#include "tests/harness/TestSupport.h"
#include "tools/sandbox_unit.h"

using orvik::test::read_file;
using orvik::test::write_file;

namespace {

// Temporary root of the unit world. main sets it before any test runs, and gpio() maps a name
// below its gpio directory.
orvik::test::TempDir* g_root;
std::string gpio(const std::string& rel) { return g_root->file("gpio/" + rel); }

}  // namespace

// Order matters here: the one-time initialisation belongs to the process.
TEST(sGpio, FirstOpenInitialisesOnceEvenForAnUnknownName) {
    // An unknown name still starts the one-time setup: gpio8 is exported, set to input and set not
    // active-low, and then the open returns -1.
    ASSERT_EQ(gpio_initialised, 0);
    sGpio g;
    EXPECT_EQ(g.open("door_relay", 0), -1);
    EXPECT_EQ(gpio_initialised, 1);
    EXPECT_EQ(read_file(gpio("export")), "8");
    EXPECT_EQ(read_file(gpio("gpio8/direction")).substr(0, 2), "in");
    EXPECT_EQ(read_file(gpio("gpio8/active_low")).substr(0, 1), "0");

    // Emptying export shows whether the second open writes it again. It must not, because
    // gpio_initialised is already 1.
    write_file(gpio("export"), "");
    EXPECT_EQ(g.open("cam_led", 0), 0);
    EXPECT_EQ(read_file(gpio("export")), "");  // not exported again
    EXPECT_EQ(g.open(nullptr, 0), -1);
}

TEST(sGpio, DirectionAndValue) {
    sGpio g;
    // direction is emptied before each call, so the read shows exactly what set_direction wrote.
    write_file(gpio("gpio8/direction"), "");
    EXPECT_EQ(g.set_direction("cam_led", 1), 0);
    EXPECT_EQ(read_file(gpio("gpio8/direction")), "out");
    write_file(gpio("gpio8/direction"), "");
    EXPECT_EQ(g.set_direction("cam_led", 0), 0);
    EXPECT_EQ(read_file(gpio("gpio8/direction")), "in");

    // Only 0 and 1 are written. Other values, an unknown name and null return -1 and leave the
    // value file at the "x" it was reset to.
    struct Case {
        const char* name;
        int value;
        int result;
        const char* file;  // value file afterwards (it starts as "x")
    } cases[] = {
        {"cam_led", 1, 0, "1"}, {"cam_led", 0, 0, "0"},  {"cam_led", 2, -1, "x"},
        {"cam_led", -1, -1, "x"}, {"other", 1, -1, "x"}, {nullptr, 1, -1, "x"},
    };
    for (const Case& c : cases) {
        write_file(gpio("gpio8/value"), "x");
        EXPECT_EQ(g.set_value(c.name, c.value), c.result) << c.value;
        EXPECT_EQ(read_file(gpio("gpio8/value")), c.file) << c.value;
    }
    // Direction 2 is refused, just as out-of-range values are.
    EXPECT_EQ(g.set_direction("cam_led", 2), -1);
    write_file(gpio("gpio8/value"), "1");
    EXPECT_EQ(g.get_value("cam_led"), 1);
}

TEST(sGpio, MissingLineFilesReportFailure) {
    sGpio g;
    std::string saved = gpio("gpio8.saved");
    // Renaming gpio8 away removes its value file. The rename back restores it so that later tests
    // still find it.
    ASSERT_EQ(std::rename(gpio("gpio8").c_str(), saved.c_str()), 0);
    EXPECT_EQ(g.set_value("cam_led", 1), -1);
    EXPECT_EQ(g.get_value("cam_led"), -1);
    ASSERT_EQ(std::rename(saved.c_str(), gpio("gpio8").c_str()), 0);
}

TEST(DeviceFiles, WatchdogFileHoldsOne) {
    // The file is removed first to show that touch_watchdog creates it. The second round shows it
    // replaces longer contents with exactly "1".
    std::remove(g_root->file("var/etc/watchdog").c_str());
    touch_watchdog();
    EXPECT_EQ(read_file(g_root->file("var/etc/watchdog")), "1");
    write_file(g_root->file("var/etc/watchdog"), "0000");
    touch_watchdog();
    EXPECT_EQ(read_file(g_root->file("var/etc/watchdog")), "1");
}

TEST(DeviceFiles, ModelAndMarkerFiles) {
    struct Case {
        const char* limit;  // nullptr: no model file
        const char* brimol;
        int model;
        int panel;
        int brimol_value;
    } cases[] = {
        {nullptr, nullptr, 0, 0, 0}, {"975\n", "1\n", 975, 1, 1}, {"990\n", nullptr, 990, 0, 0},
        {"970", "0", 970, 1, 0},     {"969", "7", 969, 0, 7},
    };
    // Each case removes limit and brimol, writes only the ones given and resets g_panel, so every
    // value checked comes from this load alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit ? c.limit : "none");
        std::remove(g_root->file("orvik/etc/limit").c_str());
        std::remove(g_root->file("orvik/bin/brimol").c_str());
        if (c.limit) write_file(g_root->file("orvik/etc/limit"), c.limit);
        if (c.brimol) write_file(g_root->file("orvik/bin/brimol"), c.brimol);
        write_file(g_root->file("orvik/bin/special_dtmf"), "2");
        g_panel = 0;
        load_model_files();
        EXPECT_EQ(g_model, c.model);
        // g_panel follows the model: 970 and 975 set it, while 969 and 990 do not. With no limit
        // file, g_model stays 0 and g_panel stays 0.
        EXPECT_EQ(g_panel, c.panel);
        // A missing brimol file gives 0, otherwise the number written, so "7" gives 7.
        EXPECT_EQ(g_brimol, c.brimol_value);
        EXPECT_EQ(g_nalvo, 0);
        EXPECT_EQ(g_special_dtmf, 2);
    }
}

TEST(DeviceFiles, ConfigurationFromItsFixedPath) {
    write_file(g_root->file("orvik/cfg/sys.xml"), "<sys><talk><server>10.9.8.7</server></talk></sys>");
    SysConfig cfg;
    // The file sits at SysConfig's default path inside the temporary root. rtp_port_audio, absent
    // from the file, shows that missing keys take their defaults.
    cfg.load(1);
    EXPECT_STREQ(cfg.snapshot()->talk_server, "10.9.8.7");
    EXPECT_EQ(cfg.snapshot()->rtp_port_audio, 6000);
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The temporary root lives in main so that it outlasts RUN_ALL_TESTS.
    orvik::test::TempDir root;
    g_root = &root;
    orvik::sandbox::UnitOptions opt;
    opt.root = root.path();
    opt.eth0 = "none";
    // prepare_root and enter_unit need root rights. If either fails, the run ends with 1 before
    // any test starts.
    if (orvik::sandbox::prepare_root(opt) != 0 || orvik::sandbox::enter_unit(opt) != 0) {
        fprintf(stderr, "cannot enter a unit world (needs root)\n");
        return 1;
    }
    int rc = RUN_ALL_TESTS();
    // Detaches the mount under .sys before root's destructor runs.
    umount2(root.file(".sys").c_str(), MNT_DETACH);
    return rc;
}
