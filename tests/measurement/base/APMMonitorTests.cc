/*
 * Checks which reports reach the console, which are kept as the health sample, how their arguments
 * are encoded, and what turns debug mode on. A test builds a monitor, logs through it, and reads
 * the lines from a LogCapture or the sample from the monitor. Lines may arrive late, so a test
 * waits for its line or drains the logger before it looks. The sample and the debug flag are
 * stored in user defaults and pass from one monitor to the next, which several tests use to act
 * out a new launch.
 */
#include "measurement/base/APMMonitor.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMError.h"
#include "measurement/base/APMUserDefaults.h"
#include "platform/base/Clock.h"
#include "platform/system/Process.h"
#include "support/utilities/RULLogger.h"
#include "tests/common/LogCapture.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

using foundation::Value;

// Comes back in the sample keys the tests expect, as in "1W_70300:first".
constexpr int64_t kVersion = 70300;

std::shared_ptr<APMMonitor> makeMonitor() {
  return std::make_shared<APMMonitor>(6, std::make_shared<APMASLLogger>(), kVersion);
}

// Matches the code 100 + level that LevelTable logs, padded to six digits: level 3 gives "00010"
// and "3", so [I-ACS000103]. From 10 up one zero fewer is needed, as in 000110.
std::string codeText(int64_t level) { return "[I-ACS" + std::string(level < 10 ? "00010" : "0001") + std::to_string(level) + "]"; }

class APMMonitorTest : public testing::Test {
 protected:
  // The logger level, the arguments and the isFAS override belong to the process, not to a
  // monitor, so they are put back even when a test stops at a failed assertion.
  void TearDown() override {
    RULLoggerSetLevel(5);
    system::setArguments(1, kProgram);
    APMAEU::setIsFASForTesting(std::nullopt);
  }
  static inline const char* kProgram[] = {"tests"};
};

// Which levels 0-9 print and which feed the health sample, for the shared
// logger at 5 and 7, with verbose logging off and on.
TEST_F(APMMonitorTest, LevelTable) {
  struct Row {
    int64_t loggerLevel;
    bool verbose;
    std::set<int64_t> printed;
    std::set<int64_t> sampled;
  };
  // Printing and sampling are separate choices: levels 2 and 5 are sampled but never printed,
  // while 0, 3 and 6 are printed but never sampled. Level 7 needs the logger at 7, and level 8
  // needs verbose logging too. Level 9 is sampled only when verbose and never printed.
  const std::vector<Row> rows = {
      {5, false, {0, 1, 3, 4, 6}, {1, 2, 4, 5}},
      {7, false, {0, 1, 3, 4, 6, 7}, {1, 2, 4, 5}},
      {5, true, {0, 1, 3, 4, 6}, {1, 2, 4, 5, 9}},
      {7, true, {0, 1, 3, 4, 6, 7, 8}, {1, 2, 4, 5, 9}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("logger " + std::to_string(row.loggerLevel) + (row.verbose ? " verbose" : ""));
    auto monitor = makeMonitor();
    if (row.verbose) monitor->setVerboseLoggingEnabled(true);
    RULLoggerSetLevel(row.loggerLevel);
    for (int64_t level = 0; level <= 9; ++level) {
      // Emptied before each level, so that a sample found below can only come from this level's
      // report.
      monitor->clearMonitoringData();
      test::LogCapture log;
      monitor->log(level, 100 + level, "report at " + std::to_string(level));
      monitor->waitUntilIdle();
      // Some levels are expected to leave no line. That can be told from a line still on its way
      // only once the marker, queued later, has been written.
      ASSERT_TRUE(test::drainSharedLogger(log));
      EXPECT_EQ(!log.linesContaining(codeText(level)).empty(), row.printed.count(level) == 1) << "level " << level;
      Value sample = monitor->sampledData();
      // A filled sample is an array of four elements; any other size counts as not sampled.
      EXPECT_EQ(sample.size() == 4, row.sampled.count(level) == 1) << "level " << level;
    }
    monitor->setVerboseLoggingEnabled(false);
  }
}

TEST_F(APMMonitorTest, ConsoleLineHasTagCodeAndContexts) {
  auto monitor = makeMonitor();
  monitor->setLogTag("<Tag>");
  test::LogCapture log;
  // The contexts follow the message after a colon, separated by commas, and a null value prints as
  // (nil). Of the error only its message text is checked, as the rest of its description is not
  // fixed here.
  monitor->log(3, 23016, "Something odd. Value, error", "abc", Value(), 42,
               apm_errorWithCode(2, "no table", "ctx"));
  ASSERT_TRUE(log.waitForLine("[I-ACS023016]"));
  std::string line = log.linesContaining("[I-ACS023016]").at(0);
  EXPECT_NE(line.find("<Tag>[I-ACS023016] Something odd. Value, error: abc, (nil), 42, "), std::string::npos) << line;
  EXPECT_NE(line.find("no table"), std::string::npos) << line;

  monitor->setEncodeContexts(true);
  // With encoding on, the text shrinks to "-" and 345 to its range, so neither value shows in the
  // line. The percent sign in the message has to come through as plain text.
  monitor->log(3, 23017, "100% encoded", "abc", 345);
  ASSERT_TRUE(log.waitForLine("[I-ACS023017]"));
  EXPECT_NE(log.linesContaining("[I-ACS023017]").at(0).find("100% encoded: -, 100...999"), std::string::npos);
}

TEST(APMMonitorEncodingTest, ContextsEncodeByKind) {
  struct Case {
    APMLogContext context;
    const char* encoded;
  };
  // Numbers of up to two digits stand as they are. Longer ones become the range of their digit
  // count, lower bound first, so -1000 gives -9999...-1000. Fractions are cut off, text is hidden,
  // and null gives nothing where an array gives "?". An error shows its domain and an exception
  // its name, but in the last case the method in the Tessera stack frame takes the place of the
  // name "E".
  const std::vector<Case> cases = {
      {42, "42"},
      {-7, "-7"},
      {99, "99"},
      {100, "100...999"},
      {345, "100...999"},
      {-345, "-999...-100"},
      {-1000, "-9999...-1000"},
      {3.9, "3"},
      {"text", "-"},
      {Value(), ""},
      {Value::array({1}), "?"},
      {apm_errorWithCode(1, "x"), kAPMErrorDomain},
      {APMException{"NSRangeException", "out of range", {}}, "NSRangeException"},
      {APMException{"E", "r", {"0 a", "1 b", "2 Tessera 0x1 -[APMDatabase open] + 12"}}, "-[APMDatabase open]"},
  };
  for (const Case& c : cases) EXPECT_EQ(APMMonitor::encodedStringWithContextObject(c.context), c.encoded);
  // The letter follows the level, W for 4 and E for 1, so the same message at two levels makes two
  // different keys.
  EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("Bad", 4, kVersion), "1W_70300:Bad");
  EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("Bad", 1, kVersion), "1E_70300:Bad");
  EXPECT_EQ(APMMonitor::stringWithLogMessage("", {}, false), "(Message was empty)");
}

TEST_F(APMMonitorTest, DebugArgumentPersistsUntilTurnedOff) {
  auto standard = APMUserDefaults::standardUserDefaults();
  const char* withDebug[] = {"tests", "-RUDAnalyticsDebugEnabled"};
  system::setArguments(2, withDebug);
  // Building the monitor is enough to read the argument and store the flag; no report has to be
  // logged.
  EXPECT_TRUE(makeMonitor()->isDebugModeEnabled());
  EXPECT_TRUE(standard->boolForKey(APMMonitor::kDebugModeKey));

  system::setArguments(1, kProgram);
  auto later = makeMonitor();
  EXPECT_TRUE(later->isDebugModeEnabled()) << "the stored flag keeps debug mode on";
  EXPECT_EQ(later->logLevel(), 7);

  const char* withoutDebug[] = {"tests", "-noRUDAnalyticsDebugEnabled"};
  system::setArguments(2, withoutDebug);
  EXPECT_FALSE(makeMonitor()->isDebugModeEnabled());
  // The key is removed, not set to false, so the next launch finds no stored choice.
  EXPECT_TRUE(standard->objectForKey(APMMonitor::kDebugModeKey).isNull());
}

TEST_F(APMMonitorTest, StoreInstallIgnoresDebugArguments) {
  // Set before the monitor is built, because the arguments are read during construction.
  APMAEU::setIsFASForTesting(true);
  const char* withDebug[] = {"tests", "-RUDAnalyticsDebugEnabled", "-APMAnalyticsVerboseLoggingEnabled"};
  system::setArguments(3, withDebug);
  auto monitor = makeMonitor();
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_FALSE(monitor->isVerboseLoggingEnabled());
  // The refusal is not limited to launch arguments: an explicit request in code has no effect
  // either.
  monitor->setDebugModeEnabled(true);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
}

TEST_F(APMMonitorTest, HealthSampleDispatch) {
  base::ManualClockScope clock;
  const double period = 86400;
  auto monitor = makeMonitor();
  // Levels 4, 1 and 5 feed the sample and level 6 does not, so four reports count as three.
  monitor->log(4, 1, "first");
  monitor->log(1, 2, "second", "ctx");
  monitor->log(5, 3, "third", 7);
  monitor->log(6, 4, "not sampled");
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), std::nullopt) << "the period has not passed";

  clock.advance(period + 1);
  std::optional<std::string> health = monitor->monitoringDataForDispatchWithSamplePeriod(period, 0);
  ASSERT_TRUE(health);
  // The text is the count, the key and, if the report had one, its encoded context. Which of the
  // three reports is kept is not fixed, so each is accepted.
  EXPECT_TRUE(*health == "3:1W_70300:first" || *health == "3:1E_70300:second:-" || *health == "3:1W_70300:third:7")
      << *health;
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), std::nullopt) << "dispatched once";

  // Nothing reported for longer than a period since the last dispatch.
  double now = clock.clock().wallTime();
  // A last dispatch 86401 seconds ago gives "0:", a count of zero with no key, while one 10
  // seconds ago gives nothing. The call above passed 0 as the last dispatch and got nothing
  // either, so 0 does not count as a dispatch long past.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, now - period - 1), "0:");
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, now - 10), std::nullopt);
}

TEST_F(APMMonitorTest, HealthSampleOutlivesTheMonitorAndIgnoresMalformedValues) {
  {
    auto monitor = makeMonitor();
    monitor->log(4, 1, "kept");
    // The report has to be taken in before the monitor goes out of scope, as the next one can only
    // find what was stored.
    monitor->waitUntilIdle();
  }
  EXPECT_EQ(makeMonitor()->sampledData().at(2).asString(), "1W_70300:kept");

  APMUserDefaults suite(APMMonitor::kMonitorSuiteName);
  // One value is no array, one has three elements, and the last has the right count of four and is
  // still refused, so the size alone does not make a sample valid.
  for (const Value& malformed : {Value("text"), Value::array({"a", 1, "b"}), Value::array({1, 1, "b", "c"})}) {
    suite.setObject(malformed, APMMonitor::kHealthMonitorKey);
    EXPECT_TRUE(makeMonitor()->sampledData().empty()) << malformed.description();
  }
}

TEST_F(APMMonitorTest, MigratesTheHealthSampleOutOfTheStandardDefaults) {
  auto standard = APMUserDefaults::standardUserDefaults();
  Value stored = APMMonitoringSampledData::sampledDataEntryWithKey("1E_70300:old", 1000, "", 5);
  standard->setObject(stored, APMMonitor::kHealthMonitorKey);
  // Construction alone does the move: the entry appears in the monitor unchanged, its old key is
  // gone, and the monitor's own suite records the migration state.
  auto monitor = makeMonitor();
  EXPECT_EQ(monitor->sampledData(), stored);
  EXPECT_TRUE(standard->objectForKey(APMMonitor::kHealthMonitorKey).isNull());
  EXPECT_EQ(APMUserDefaults(APMMonitor::kMonitorSuiteName).integerForKey(APMMonitor::kMigrationStateKey), 2);
}

}  // namespace
}  // namespace tessera
