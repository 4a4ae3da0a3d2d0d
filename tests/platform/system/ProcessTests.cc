#include "platform/system/Process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "platform/system/Device.h"

namespace tessera::system {
namespace {

TEST(ProcessTest, ArgumentsComeFromTheCommandLineUntilSet) {
  auto initial = arguments();
  ASSERT_FALSE(initial.empty());
  EXPECT_EQ(processName(), "tessera_platform_system_tests");

  const char* argv[] = {"/opt/tessera/bin/tessera", "-RUDDebugEnabled", "value with spaces"};
  setArguments(3, argv);
  EXPECT_EQ(arguments(), (std::vector<std::string>{"/opt/tessera/bin/tessera", "-RUDDebugEnabled", "value with spaces"}));
  EXPECT_TRUE(hasArgument("-RUDDebugEnabled"));
  EXPECT_FALSE(hasArgument("-RUDDebugDisabled"));
  EXPECT_EQ(processName(), "tessera");
}

TEST(ProcessTest, ProcessAndMachineFacts) {
  EXPECT_EQ(processIdentifier(), static_cast<int64_t>(getpid()));
  EXPECT_GT(physicalMemory(), 64ull << 20);
  EXPECT_GE(processorCount(), 1);
  EXPECT_GT(systemUptime(), 0);
  EXPECT_LT(bootTime(), foundation::Date::now());
  EXPECT_NEAR(bootTime().timeIntervalSinceNow(), -systemUptime(), 5);

  setenv("TESSERA_PROCESS_TEST", "on", 1);
  EXPECT_EQ(environment("TESSERA_PROCESS_TEST"), "on");
  EXPECT_FALSE(environment("TESSERA_PROCESS_TEST_UNSET"));
}

}  // namespace
}  // namespace tessera::system
