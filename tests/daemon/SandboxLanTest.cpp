// Several units on one virtual LAN: namespaces joined to a bridge by the sandbox's helper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/harness/Unit.h"
#include "tools/sandbox_unit.h"

using namespace std::chrono_literals;
using orvik::test::read_file;
using orvik::test::Unit;
using orvik::test::UnitConfig;

namespace {

// The names carry the pid so that runs started at the same time get distinct bridge and namespace
// names. The destructor calls lan_del even when an assertion ends the test early.
struct Lan {
    std::string hub, a, b;
    Lan() {
        std::string tag = std::to_string(getpid());
        hub = "orvik-hub-" + tag;
        a = "orvik-a-" + tag;
        b = "orvik-b-" + tag;
    }
    ~Lan() { orvik::sandbox::lan_del(hub, {a, b}); }
};

}  // namespace

TEST(SandboxLan, UnitsOnOneLanReachEachOther) {
    Lan lan;
    ASSERT_EQ(orvik::sandbox::lan_add(lan.hub, lan.a, "10.77.0.2/24"), 0);
    ASSERT_EQ(orvik::sandbox::lan_add(lan.hub, lan.b, "10.77.0.3/24"), 0);
    UnitConfig ca, cb;
    ca.netns = lan.a;
    cb.netns = lan.b;
    ca.model = "975";
    Unit ua(ca), ub(cb);
    // Both daemons own port 9800: each namespace has its own loopback.
    ASSERT_TRUE(ua.start()) << ua.output();
    ASSERT_TRUE(ub.start()) << ub.output();

    orvik::test::TempDir dir;
    // The probe prints the carrier and the model file, then sends one UDP datagram to b so that a
    // neighbour entry for b appears. After a short wait it prints that entry.
    orvik::test::Process probe = ua.run_inside(
        {"bash", "-c",
         "cat /sys/class/net/eth0/carrier; cat /orvik/etc/limit; echo x > /dev/udp/10.77.0.3/9; sleep 0.3; "
         "ip neigh show 10.77.0.3"},
        dir.file("a.out"));
    EXPECT_EQ(probe.wait(5000ms), 0);
    orvik::test::Process mac = ub.run_inside({"cat", "/sys/class/net/eth0/address"}, dir.file("b.out"));
    EXPECT_EQ(mac.wait(5000ms), 0);
    std::string b_mac = read_file(dir.file("b.out"));
    ASSERT_FALSE(b_mac.empty());
    // Drops the newline cat printed, so the MAC can be searched for as "lladdr <mac>".
    b_mac.pop_back();
    std::string a_out = read_file(dir.file("a.out"));
    // rfind at position 0 checks that the output starts with carrier 1 and the model set in ca.
    EXPECT_EQ(a_out.rfind("1\n975\n", 0), 0u) << a_out;
    EXPECT_NE(a_out.find("lladdr " + b_mac), std::string::npos) << a_out;
}
