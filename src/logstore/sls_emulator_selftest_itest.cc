// Runs the log-service emulator's own pytest suite, so that ctest covers it too.
#include <gtest/gtest.h>

#include <string>

#include "testing/shell.h"

TEST(SlsEmulatorSelfTest, PytestSuitePasses) {
  const rampart::testing::CommandResult r = rampart::testing::RunShell(
      "/usr/bin/python3 -m pytest -q -p no:cacheprovider " + rampart::testing::SourcePath("tools/sls-emulator"));
  EXPECT_EQ(r.exit_code, 0) << r.output;
}
