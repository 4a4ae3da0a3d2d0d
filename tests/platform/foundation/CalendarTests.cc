#include "platform/foundation/Calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tessera::foundation {
namespace {

// Runs the test in a time zone half an hour off the hour, so a date that is
// wrongly read as UTC, or an offset cut to whole hours, shows.
class CalendarTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "<+0530>-5:30", 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(CalendarTest, FieldsAreTheLocalTimeZones) {
  struct Case {
    double since1970;
    DateComponents expected;
  };
  const Case cases[] = {
      {0, {1970, 1, 1, 5, 30, 0, 0}},
      {-0.5, {1970, 1, 1, 5, 29, 59, 0}},  // before 1970 a fraction falls to the earlier second
      {1583020799.9, {2020, 3, 1, 5, 29, 59, 60}},  // 2020-02-29 23:59:59.9 UTC, in a leap year
      {1609439400, {2021, 1, 1, 0, 0, 0, 0}},       // 2020-12-31 18:30 UTC is the new year here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since1970);
    const DateComponents got = localDateComponents(Date::fromTimeIntervalSince1970(c.since1970));
    EXPECT_EQ(got.year, c.expected.year);
    EXPECT_EQ(got.month, c.expected.month);
    EXPECT_EQ(got.day, c.expected.day);
    EXPECT_EQ(got.hour, c.expected.hour);
    EXPECT_EQ(got.minute, c.expected.minute);
    EXPECT_EQ(got.second, c.expected.second);
    EXPECT_EQ(got.dayOfYear, c.expected.dayOfYear);
  }
}

}  // namespace
}  // namespace tessera::foundation
