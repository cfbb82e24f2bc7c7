// Runs in a private network namespace with its own eth0 and wlan0 (veth pairs).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "daemon/Globals.h"
#include "base/NetSelect.h"
#include "tests/harness/TestSupport.h"

namespace {

// Runs a shell command with its output discarded; the result is true only for exit status 0.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Gives eth0 and wlan0 the addresses ("" for none).
void set_addresses(const std::string& eth0, const std::string& wlan0) {
    // Both interfaces are flushed first so that no address from an earlier case lingers. The flush
    // results are not checked.
    for (const char* dev : {"eth0", "wlan0"}) sh(std::string("ip addr flush dev ") + dev);
    if (!eth0.empty()) {
        ASSERT_TRUE(sh("ip addr add " + eth0 + " dev eth0"));
    }
    if (!wlan0.empty()) {
        ASSERT_TRUE(sh("ip addr add " + wlan0 + " dev wlan0"));
    }
}

// inet_ntoa returns a static buffer, so its text is copied into a std::string at once.
std::string addr_text(const sockaddr_in& a) { return inet_ntoa(a.sin_addr); }

class NetEnvironment : public testing::Environment {
public:
    // Enters a private network namespace once for the whole run. It then creates eth0 and wlan0 as
    // veth pairs and brings up both ends of each.
    void SetUp() override {
        ASSERT_TRUE(orvik::test::enter_private_network());
        for (const char* dev : {"eth0", "wlan0"}) {
            ASSERT_TRUE(sh(std::string("ip link add ") + dev + " type veth peer name " + dev + "-far"));
            ASSERT_TRUE(sh(std::string("ip link set ") + dev + "-far up"));
            ASSERT_TRUE(sh(std::string("ip link set ") + dev + " up"));
        }
    }
};

}  // namespace

TEST(NetSelect, ChoosesTheInterface) {
    struct Case {
        const char* eth0;
        const char* wlan0;
        int net;
        const char* dest;
        int result;
        const char* addr;
    } cases[] = {
        {"10.1.0.2/24", "", 1, nullptr, 0, "10.1.0.2"},
        {"10.1.0.2/24", "", 1, "10.2.0.9", 0, "10.1.0.2"},
        {"", "10.2.0.2/24", 0, nullptr, 1, "10.2.0.2"},
        {"10.1.0.2/24", "10.2.0.2/24", 1, nullptr, 1, "10.2.0.2"},
        {"10.1.0.2/24", "10.2.0.2/24", 0, nullptr, 0, "10.1.0.2"},
        {"10.1.0.2/24", "10.2.0.2/24", 1, "10.1.0.77", 0, "10.1.0.2"},
        {"10.1.0.2/24", "10.2.0.2/24", 0, "10.2.0.77", 1, "10.2.0.2"},
        {"10.1.0.2/24", "10.2.0.2/24", 0, "10.3.0.1", 0, "10.1.0.2"},
        {"10.1.0.2/24", "10.2.0.2/24", 1, "not-an-address", 1, "10.2.0.2"},
        // A destination in both subnets: wlan0 is tested first.
        {"10.5.0.2/16", "10.5.1.2/24", 0, "10.5.1.9", 1, "10.5.1.2"},
        {"", "", 1, nullptr, 0, "0.0.0.0"},
    };
    // Each case sets the addresses, sets talk_net through g_sys_config, and expects the chosen
    // index (0 for eth0, 1 for wlan0) and that interface's address in out.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.eth0) + " " + c.wlan0 + " net=" + std::to_string(c.net) + " " +
                     (c.dest ? c.dest : "-"));
        // Without a destination, talk_net decides when both interfaces have an address, and an
        // interface without one is passed over. A destination inside one subnet overrides
        // talk_net, and one in neither subnet, or one that does not parse, falls back to it. With
        // no address at all, the result is 0 with 0.0.0.0.
        set_addresses(c.eth0, c.wlan0);
        g_sys_config.update([&](SysConfigValues& v) { v.talk_net = c.net; });
        sockaddr_in out{};
        EXPECT_EQ(select_net_interface(c.dest, &out), c.result);
        EXPECT_EQ(addr_text(out), c.addr);
    }
}

TEST(NetSelect, SameSubnet) {
    set_addresses("10.1.0.2/24", "10.2.0.2/16");
    struct Case {
        const char* name;
        const char* dest;
        int result;
    } cases[] = {
        {"eth0", "10.1.0.200", 1}, {"eth0", "10.1.1.1", 0},  {"ETH0", "10.1.0.9", 1},
        {"wlan0", "10.2.200.1", 1}, {"wlan0", "10.1.0.9", 0}, {"lo", "127.0.0.5", 0},
        {"eth1", "10.1.0.9", 0},    {"eth0", "garbage", 0},
    };
    // Interface names match without regard to case. An unknown interface, lo, or a destination
    // that does not parse all give 0.
    for (const Case& c : cases) EXPECT_EQ(same_subnet(c.name, c.dest), c.result) << c.name << " " << c.dest;
}

TEST(NetSelect, BroadcastLeavesThroughTheNamedInterface) {
    set_addresses("10.1.0.2/24", "");
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    int on = 1;
    setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(8400);
    // The receiver is bound to port 8400 on every address, so it catches the broadcast sent to the
    // /24 broadcast address of eth0.
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);

    EXPECT_EQ(broadcast_on_interface("eth0", "10.1.0.255", "<event><type>search</type></event>"), 0);
    pollfd p{rx, POLLIN, 0};
    // Waiting at most two seconds makes a lost datagram fail the test instead of blocking recv
    // forever.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char buf[256] = {};
    ssize_t n = recv(rx, buf, sizeof(buf) - 1, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "<event><type>search</type></event>");
    close(rx);

    // A null payload or a null interface is refused with -1.
    EXPECT_EQ(broadcast_on_interface("eth0", "10.1.0.255", nullptr), -1);
    EXPECT_EQ(broadcast_on_interface(nullptr, "10.1.0.255", "x"), -1);
    testing::internal::CaptureStderr();
    // An unknown interface fails at SO_BINDTODEVICE, and the message printed on stderr is checked.
    EXPECT_EQ(broadcast_on_interface("nosuchif0", "10.1.0.255", "x"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SO_BINDTODEVICE failed"), std::string::npos);
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new NetEnvironment);
    return RUN_ALL_TESTS();
}
