// One Xvfb per test, as a GoogleTest fixture.
#pragma once

#include <gtest/gtest.h>

#include "x_server.h"

namespace vornik::test {

// One Xvfb for each test of the fixture.
class XServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string error = server.start();
        ASSERT_EQ(error, "");
    }
    XServer server;
};

}  // namespace vornik::test
