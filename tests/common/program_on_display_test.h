// The fixture of the tests that run the program itself in its window on a virtual X display of
// the test's own and drive it as a user would, with xdotool. Without Xvfb and xdotool the tests
// are skipped.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "common/child_process.h"

namespace kelvaro::test {

class ProgramOnDisplayTest : public ::testing::Test {
 protected:
  // A derived fixture's SetUp calls this first and returns when it skipped or failed.
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0) {
      GTEST_SKIP() << "Xvfb and xdotool are needed (scripts/install-deps.sh)";
    }
    ASSERT_TRUE(display_.Start()) << display_.failure();
  }

  std::map<std::string, std::string> XEnvironment() const { return display_.Environment(); }

  // The program's window on the display, once it has opened.
  std::string WaitForWindow() {
    return display_.WaitForWindow("^Kelvaro By", std::chrono::seconds(30));
  }

  XvfbDisplay display_;  // made before the derived fixture's members, gone after them
};

}  // namespace kelvaro::test
