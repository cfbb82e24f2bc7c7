#pragma once
// For the LAN tests that call the daemon's handlers in their own process: a private network
// namespace with the fake user interface as the peer, up for the whole test program.
#include <gtest/gtest.h>

#include "tests/harness/FakeUi.h"
#include "tests/harness/TestSupport.h"

namespace orvik::test {

// The fake user interface while the environment is up.
inline FakeUi* g_ui = nullptr;

class PrivateUiEnvironment : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(enter_private_network());
        g_ui = new FakeUi;
        ASSERT_TRUE(g_ui->start());
    }
    void TearDown() override {
        delete g_ui;
        g_ui = nullptr;
    }
};

}  // namespace orvik::test
