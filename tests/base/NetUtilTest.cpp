// Interface queries in a private network namespace with its own sysfs: eth0 and wlan0 are
// the two ends of a veth pair, so eth0 has a carrier exactly when both are up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/net_util.h"
#include "tests/harness/TestSupport.h"

namespace {

// Set by the environment only when the veth pair and both addresses were all created. Tests that
// need the pair skip without it, and the last test deletes eth0 only when it exists.
bool g_have_pair = false;

// Runs the command through the shell with all output discarded. It returns true only on exit
// status 0.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class PrivateNetworkWithSysfs : public ::testing::Environment {
public:
    // Runs once before any test. Without the private mount namespace and the recursive MS_PRIVATE,
    // the sysfs mount below could propagate back to the caller's namespace.
    void SetUp() override {
        ASSERT_TRUE(orvik::test::enter_private_network()) << "needs root";
        // sysfs shows the interfaces of the namespace that mounts it.
        ASSERT_EQ(0, unshare(CLONE_NEWNS));
        ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
        // A fresh sysfs mount taken inside the private network namespace makes /sys/class/net list
        // eth0 and wlan0 rather than the host's interfaces.
        ASSERT_EQ(0, mount("sysfs", "/sys", "sysfs", 0, nullptr));
        g_have_pair = sh("ip link add eth0 type veth peer name wlan0") &&
                      sh("ip addr add 10.77.0.5/24 dev eth0") && sh("ip addr add 10.78.1.9/16 dev wlan0");
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetworkWithSysfs);

std::string addr_of(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
}

sockaddr_in marked() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4242);
    a.sin_addr.s_addr = htonl(0x01020304);
    return a;
}

TEST(NetIfAddr, LoopbackAndMissingInterfaces) {
    sockaddr_in a = marked();
    ASSERT_EQ(0, net_if_addr("lo", &a));
    EXPECT_EQ("127.0.0.1", addr_of(a));
    EXPECT_EQ(htons(4242), a.sin_port);  // only the address is written
    // A null output pointer is accepted, and the call still reports that the interface exists.
    EXPECT_EQ(0, net_if_addr("lo", nullptr));

    // A missing name, an empty name and one longer than IFNAMSIZ must all fail and leave the
    // sentinel untouched.
    for (const std::string name : {"nosuch0", "", "a-name-longer-than-ifnamsiz"}) {
        sockaddr_in b = marked();
        EXPECT_EQ(-1, net_if_addr(name.c_str(), &b)) << name;
        EXPECT_EQ("1.2.3.4", addr_of(b)) << name;
    }
    EXPECT_EQ(-1, net_if_addr(nullptr, &a));
}

TEST(NetIfAddr, InterfaceWithoutAddress) {
    if (!g_have_pair) GTEST_SKIP() << "no veth support";
    // noaddr0 exists and is a veth like eth0 but carries no IPv4 address, so the lookup fails the
    // same way as for a missing name.
    ASSERT_TRUE(sh("ip link add noaddr0 type veth peer name noaddr1"));
    sockaddr_in a = marked();
    EXPECT_EQ(-1, net_if_addr("noaddr0", &a));
    EXPECT_EQ("1.2.3.4", addr_of(a));
}

TEST(NetIfHwaddrMask, ReadsMacAndMask) {
    if (!g_have_pair) GTEST_SKIP() << "no veth support";
    uint8_t mac[6] = {}, mask[4] = {};
    ASSERT_EQ(0, net_if_hwaddr_mask("eth0", mac, mask));
    char text[18];
    // Lowercase colon-separated hex, the same form as the sysfs address file. The result is 17
    // characters plus the terminator, hence 18.
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    std::string sys = orvik::test::read_file("/sys/class/net/eth0/address");
    // The sysfs file ends in a newline, and substr(0, 17) drops it.
    EXPECT_EQ(sys.substr(0, 17), text);
    const uint8_t want[4] = {255, 255, 255, 0};
    EXPECT_EQ(0, memcmp(want, mask, 4));

    uint8_t mask_only[4] = {};
    // The MAC pointer may be null when only the mask is wanted.
    ASSERT_EQ(0, net_if_hwaddr_mask("wlan0", nullptr, mask_only));
    const uint8_t want16[4] = {255, 255, 0, 0};
    EXPECT_EQ(0, memcmp(want16, mask_only, 4));

    EXPECT_EQ(-1, net_if_hwaddr_mask("nosuch0", mac, nullptr));
    EXPECT_EQ(-1, net_if_hwaddr_mask("nosuch0", nullptr, mask));
}

TEST(NetLocalAddr, PrefersWiredOnlyWithCarrierAndAddress) {
    if (!g_have_pair) GTEST_SKIP() << "no veth support";
    struct Case {
        bool wlan_up;      // eth0's carrier follows its peer
        bool eth_address;
        int carrier;
        const char* expected;
    } cases[] = {
        {false, true, 0, "10.78.1.9"},  // no cable: Wi-Fi, though eth0 holds an address
        {true, true, 1, "10.77.0.5"},
        {true, false, 1, "10.78.1.9"},  // cable but no address on eth0
    };
    // eth0 stays up in every case, so its carrier changes only with wlan0.
    ASSERT_TRUE(sh("ip link set eth0 up"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ASSERT_TRUE(sh(std::string("ip link set wlan0 ") + (c.wlan_up ? "up" : "down")));
        sh("ip addr flush dev eth0");
        if (c.eth_address) {
            ASSERT_TRUE(sh("ip addr add 10.77.0.5/24 dev eth0"));
        }
        // A veth carrier change is not immediate after the ip command returns, so the test polls
        // for up to 2 s before asking for the local address.
        ASSERT_TRUE(orvik::test::wait_until([&] { return net_eth0_carrier() == c.carrier; },
                                            std::chrono::milliseconds(2000)));
        sockaddr_in a = marked();
        ASSERT_EQ(0, net_local_addr(&a));
        EXPECT_EQ(c.expected, addr_of(a));
    }
}

TEST(NetLocalAddr, NoInterfacesNoAddress) {
    if (g_have_pair) {
        // Deleting one end of a veth pair removes its peer as well, so neither eth0 nor wlan0 is
        // left.
        ASSERT_TRUE(sh("ip link del eth0"));
    }
    EXPECT_EQ(0, net_eth0_carrier());  // the carrier file is gone
    sockaddr_in a = marked();
    EXPECT_EQ(-1, net_local_addr(&a));
    EXPECT_EQ("1.2.3.4", addr_of(a));
}

}  // namespace
