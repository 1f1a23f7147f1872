/*
 * Checks that SelfExecutable resolves to an absolute path ending in this test binary's own file
 * name.
 */
#include "platform/system/process.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(SelfExecutableTest, IsThisTestBinary) {
  std::string self = platform::SelfExecutable();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self[0], '/');
  EXPECT_EQ(std::filesystem::path(self).filename(), "olv_platform_system_tests");
}

}  // namespace
