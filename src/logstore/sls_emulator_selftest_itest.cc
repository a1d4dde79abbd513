// Runs the log-service emulator's own pytest suite, so that ctest covers it too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(SlsEmulatorSelfTest, PytestSuitePasses) {
  const char* src = std::getenv("RAMPART_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string cmd = std::string("/usr/bin/python3 -m pytest -q -p no:cacheprovider ") + src +
                    "/tools/sls-emulator";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
