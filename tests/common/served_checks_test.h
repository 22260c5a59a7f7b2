// The fixture of table tests that run checks against a loopback server of the test's own: before
// each row the server is started and the checks are pointed at it. The row's test sets the
// server's handler and runs the checks.
#pragma once

#include <gtest/gtest.h>

#include "common/check_harness.h"
#include "common/test_http_server.h"

namespace kelvaro::test {

template <typename Row>
class ServedChecksTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    checks_.PointAt(server_.url(""));
  }

  TestHttpServer server_;  // made before the harness and gone after it
  CheckHarness checks_;
};

}  // namespace kelvaro::test
