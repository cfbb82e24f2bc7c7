#pragma once
// A test fixture around UnitPeerLan: the LAN up for each test, and the unit under test and
// the peers gone before it is taken down. `Base` is ::testing::Test or a TestWithParam.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/harness/TestSupport.h"
#include "tests/harness/Unit.h"
#include "tests/harness/UnitPeerLan.h"

namespace orvik::test {

template <class Base = ::testing::Test>
class UnitPeerLanTest : public Base {
protected:
    // See UnitPeerLan::up for `prefix` and `net`.
    UnitPeerLanTest(std::string prefix, std::string net) : prefix_(std::move(prefix)), net_(std::move(net)) {}
    void SetUp() override { ASSERT_TRUE(lan_.up(prefix_, net_)); }
    void TearDown() override {
        unit_.reset();
        lan_.down();
    }

    UnitPeerLan lan_;
    std::unique_ptr<Unit> unit_;
    TempDir dir_;

private:
    std::string prefix_, net_;
};

}  // namespace orvik::test
