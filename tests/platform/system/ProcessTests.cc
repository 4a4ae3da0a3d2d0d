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

  setenv("TESSERA_PROCESS_TEST", "on", 1);
  EXPECT_EQ(environment("TESSERA_PROCESS_TEST"), "on");
  EXPECT_FALSE(environment("TESSERA_PROCESS_TEST_UNSET"));
}

// Not a timing check: the boot time and the uptime come from one kernel clock,
// so wall time minus the boot time is the uptime, give or take the second the
// boot time drops and however long the reads take on a busy machine.
TEST(ProcessTest, BootTimeIsOneStableAnswerThatAgreesWithTheUptime) {
  const foundation::Date boot = bootTime();
  EXPECT_EQ(bootTime(), boot) << "equal boot times must mean the same boot";
  const double since1970 = boot.timeIntervalSince1970();
  EXPECT_EQ(since1970, static_cast<double>(static_cast<int64_t>(since1970)));
  EXPECT_NEAR(foundation::Date::now().timeIntervalSinceDate(boot), systemUptime(), 10);
}

}  // namespace
}  // namespace tessera::system
