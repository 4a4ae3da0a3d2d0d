/*
 * Tests the stored measurement settings through their accessors and, where it matters, by reading
 * the property list files behind them. Each test makes its own objects over one suite name, so a
 * value written through one object or straight into the suite is read back through another. The
 * tests expect to begin with an empty home, since absent values are part of what they check. The
 * last test starts this same executable again as a child, which writes an identity into the
 * parent's home and waits; the parent kills it and reads the values back.
 */
#include "measurement/engine/APMPersistedConfig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "measurement/engine/APMUserDefaults.h"
#include "measurement/store/APMFileUtil.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/common/TestHome.h"
#include "tests/measurement/MeasurementTesting.h"

extern char** environ;

namespace tessera {
namespace {

using foundation::Value;

constexpr const char* kChildHomeVariable = "TESSERA_MEASUREMENT_CHILD_HOME";

std::shared_ptr<APMPersistedConfig> makeConfig() { return APMPersistedConfig::create(APMPersistedConfig::kSuiteName); }

TEST(APMPersistedConfigTest, FreshInstallationAnswersAbsentValues) {
  EXPECT_EQ(APMPersistedConfig::create(""), nullptr);
  auto config = makeConfig();
  EXPECT_EQ(config->lastBackoffTimestamp(), 0);
  EXPECT_EQ(config->lastSuccessfulUploadTimestamp(), 0);
  EXPECT_EQ(config->firstOpenTimestampMilliseconds(), 0);
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  EXPECT_EQ(config->configServerLastModifiedString(), std::nullopt);
  EXPECT_TRUE(config->defaultEventParameters().isNull());
  EXPECT_TRUE(config->searchAdCampaignValue().isNull());
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_EQ(config->measurementEnabledState(), 0);
  EXPECT_FALSE(config->startNewSession());
  EXPECT_FALSE(config->shouldSetLastAdvertisingIDResetUserProperty());
}

TEST(APMPersistedConfigTest, WrongTypedValuesReadAsAbsent) {
  APMUserDefaults suite(APMPersistedConfig::kSuiteName);
  // Text under a number's key is not parsed: "12" reads as 0, not 12. The same goes for a number
  // under a string's key and an array where a dictionary belongs.
  suite.setObject("12", APMPersistedConfig::keyFor("session_number"));
  suite.setObject(5, APMPersistedConfig::keyFor("app_instance_id"));
  suite.setObject("x", APMPersistedConfig::keyFor("last_backoff"));
  suite.setObject(Value::array({1}), APMPersistedConfig::keyFor("default_event_parameters"));
  suite.setObject(42, APMPersistedConfig::keyFor("set_last_advertising_id_reset"));
  auto config = makeConfig();
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  EXPECT_EQ(config->lastBackoffTimestamp(), 0);
  EXPECT_TRUE(config->defaultEventParameters().isNull());
  EXPECT_TRUE(config->shouldSetLastAdvertisingIDResetUserProperty()) << "any non-zero integer";
}

TEST(APMPersistedConfigTest, MidnightOffsetIsDrawnOncePerInstallation) {
  auto config = makeConfig();
  double offset = config->midnightOffset();
  // The range is half open: 0 may be drawn, 86400 may not.
  EXPECT_GE(offset, 0);
  EXPECT_LT(offset, 86400);
  EXPECT_EQ(makeConfig()->midnightOffset(), offset);
  config->setSessionNumber(4);
  config->clearValues();
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_NE(config->midnightOffset(), offset) << "a wipe draws a new offset";
}

TEST(APMPersistedConfigTest, SettersReachTheDiskBeforeReturning) {
  auto config = makeConfig();
  config->setAppInstanceID("ABC");
  config->setSessionNumber(3);
  config->setStartNewSession(true);
  config->setDefaultEventParameters(Value::dictionary({{"p", 1}}));
  // Nothing waits or flushes between the setters and this read, so a value held only in memory
  // would fail here.
  Value file = test::suiteFileContents(APMPreferencesPlistPath(APMPersistedConfig::kSuiteName));
  EXPECT_EQ(file[APMPersistedConfig::keyFor("app_instance_id")], Value("ABC"));
  EXPECT_EQ(file[APMPersistedConfig::keyFor("session_number")], Value(3));
  EXPECT_EQ(file[APMPersistedConfig::keyFor("start_new_session")], Value(true));

  config->setMeasurementEnabledState(2);
  Value standard = test::suiteFileContents(foundation::UserDefaults::standard()->filePath());
  // The switch is looked for in the standard defaults' file, not in the suite's, which is how it
  // can outlast clearValues on the suite.
  EXPECT_EQ(standard[APMPersistedConfig::keyFor("measurement_enabled_state")], Value(2));
  EXPECT_EQ(config->measurementEnabledState(), 2);
  config->clearValues();
  EXPECT_EQ(config->measurementEnabledState(), 2) << "the switch survives a wipe";
}

// Stands for a first start: the engine makes its identifiers and records the
// first open, reports them, and waits to be killed.
TEST(APMPersistedConfigKillChild, DISABLED_FirstStartUntilKilled) {
  const char* home = std::getenv(kChildHomeVariable);
  ASSERT_NE(home, nullptr);
  // Done before TESSERA_HOME points at the parent's directory, so that the removal is not made
  // with the parent's home in force.
  test::removeHome();
  setenv("TESSERA_HOME", home, 1);
  auto config = APMPersistedConfig::sharedInstance();
  config->setAppInstanceID("0123456789ABCDEF0123456789ABCDEF");
  double offset = config->midnightOffset();
  config->setFirstOpenTimestampMilliseconds(1704067200123);
  char line[128];
  // Reported only after the last setter has returned, so a parent that sees this line may expect
  // all three values on disk. It goes out through write, because stdio would hold it back in its
  // buffer when stdout is a pipe.
  int length = std::snprintf(line, sizeof line, "ready %.3f\n", offset);
  (void)!::write(STDOUT_FILENO, line, static_cast<size_t>(length));
  ::pause();
}

TEST(APMPersistedConfigTest, KilledRightAfterTheFirstStartKeepsItsIdentity) {
  int pipeFds[2];
  // Close-on-exec leaves the child only the copy that dup2 makes as its stdout. With the parent's
  // write end closed too, a child that dies early ends the read loop instead of hanging it.
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::string filter = "--gtest_filter=APMPersistedConfigKillChild.DISABLED_FirstStartUntilKilled";
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), filter.data(), const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(kChildHomeVariable) + "=" + test::homePath());
  std::vector<char*> envp;
  // Pointers are taken only once the environment vector has stopped growing; a later push_back
  // could move the strings and leave these pointers dangling.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);

  std::string output;
  char buffer[256];
  // The test runner prints lines of its own on stdout, so only a newline after "ready " counts.
  // Until that word arrives the inner find gives npos, the outer one does too, and reading goes
  // on.
  while (output.find('\n', output.find("ready ")) == std::string::npos) {
    ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  // Killed at once: well within the second a deferred write-back would wait.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Reaping the child makes sure it is gone before its files are read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipeFds[0]);
  size_t ready = output.find("ready ");
  ASSERT_NE(ready, std::string::npos) << output;
  double offset = std::stod(output.substr(ready + 6));

  auto config = makeConfig();
  EXPECT_EQ(config->appInstanceID(), "0123456789ABCDEF0123456789ABCDEF");
  // The child printed the offset with three decimals, hence the tolerance.
  EXPECT_NEAR(config->midnightOffset(), offset, 0.001);
  EXPECT_EQ(config->firstOpenTimestampMilliseconds(), 1704067200123);
}

}  // namespace
}  // namespace tessera
