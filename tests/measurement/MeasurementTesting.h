// Helpers the measurement engine's tests share: waiting until the shared
// logger has written everything queued so far, and reading a preference
// suite's file as a new process would.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMRawEventData.h"
#include "measurement/store/APMSqliteStore.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"
#include "support/utilities/RULLogger.h"
#include "tests/common/LogCapture.h"

namespace tessera::test {

// The app the engine's tests start it for.
inline constexpr const char* kAppID = "1:482716093355:ios:7f3a9c2e41d05b68";

// Purchase and expiry dates of the purchase tests: the 5th of January,
// February and March 2024, 10:00 UTC.
inline constexpr double kJanuary = 1704448800;
inline constexpr double kFebruary = 1707127200;
inline constexpr double kMarch = 1709632800;
inline constexpr const char* kJanuaryText = "2024-01-05T10:00:00Z";
inline constexpr const char* kFebruaryText = "2024-02-05T10:00:00Z";
inline constexpr const char* kMarchText = "2024-03-05T10:00:00Z";

// Lets the process's monitor hand on its lines, then writes a forced marker
// line through the shared logger and waits for it: every line queued before
// it has then been written too (one serial queue).
inline bool drainSharedLogger(const LogCapture& log) {
  APMMeasurement::monitor()->waitUntilIdle();
  static int serial = 0;
  std::string marker = "drain-marker-" + std::to_string(++serial);
  RULLoggerWrite(3, "[Test]", true, "I-TST000000", marker);
  return log.waitForLine(marker);
}

// The suite's file as it is on disk (null when missing or unreadable).
inline foundation::Value suiteFileContents(const std::string& path) {
  auto value = foundation::PropertyList::readFile(path);
  return value ? *value : foundation::Value();
}

// The events the engine itself logs when it starts (first open, session
// start, engagement, app and OS updates): tests of other events leave them
// out.
inline bool isLaunchReport(const std::string& origin, const std::string& name) {
  static const std::set<std::string> names{"_f", "_s", "_e", "_au", "_ou"};
  return origin == "auto" && names.contains(name);
}

// Every raw event the database holds, oldest first, as stored; a row that
// cannot be read fails the test. Worker queue only.
inline std::vector<APMRawEventData> storedRawEvents(APMDatabase& database) {
  std::vector<APMRawEventData> events;
  foundation::Error error;
  auto rows =
      database.sqliteStore(&error)->recordsForQuery("SELECT rowid, * FROM raw_events ORDER BY rowid", {}, &error);
  EXPECT_TRUE(rows) << error.description();
  if (!rows) return events;
  for (const auto& row : *rows) {
    std::optional<APMRawEventData> data = APMDatabase::rawEventDataFromDictionary(row, &error);
    EXPECT_TRUE(data) << "a stored row is whole: " << error.description();
    if (data) events.push_back(std::move(*data));
  }
  return events;
}

// Removes the events the engine logged at its start (launch reports), so
// that a test of bundling or upload starts from an empty raw-event store.
// Worker queue only.
inline void dropLaunchReports(APMDatabase& database) {
  database.sqliteStore()->executeSQL("DELETE FROM raw_events", nullptr);
  database.sqliteStore()->executeSQL("DELETE FROM raw_events_metadata", nullptr);
}

}  // namespace tessera::test
