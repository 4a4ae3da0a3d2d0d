// The camera's settings on the real user-defaults store in the test's fresh
// home: defaults, values kept across a restart, what lands on disk, and a
// damaged preferences file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "app/UserSettings.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Value.h"

namespace tessera {
namespace {

using foundation::PropertyList;
using foundation::UserDefaults;
using foundation::Value;

// A new process: the store forgets what it holds in memory and reads the
// preferences file again.
void restart() { UserDefaults::resetForTesting(); }

// The preferences file as another process would read it.
Value fileContents() {
  // Reading by path goes round the store's own memory, so a value found here has really been
  // written. When the file yields no contents, the result is a default-made Value.
  const auto contents = PropertyList::readFile(UserDefaults::standard()->filePath());
  return contents ? *contents : Value();
}

struct Settings {
  int32_t colorMode;
  float pixelSize;
  float colorPrecision;
  int64_t pixelShape;
  int32_t cameraMode;
  bool helpAlreadyShown;
};

// The values fill Settings by position, so their order must follow the fields. Swapping colorMode
// and cameraMode would still compile, and expectDefaults would not notice, because both default to
// 1.
Settings readAll() {
  return Settings{UserSettings::colorMode(),  UserSettings::pixelSize(),  UserSettings::colorPrecision(),
                  UserSettings::pixelShape(), UserSettings::cameraMode(), UserSettings::helpAlreadyShown()};
}

void expectDefaults(const Settings& s) {
  EXPECT_EQ(s.colorMode, 1);
  // Exact equality works because both sides are floats; against the double 0.08 it would fail.
  EXPECT_EQ(s.pixelSize, 0.08f);
  EXPECT_EQ(s.colorPrecision, 0.0f);
  EXPECT_EQ(s.pixelShape, 0);
  EXPECT_EQ(s.cameraMode, 1);
  EXPECT_FALSE(s.helpAlreadyShown);
}

TEST(UserSettingsTest, FreshHomeGivesEveryDefaultAndWritesNothing) {
  // The reads come first so that the check below also proves that reading creates no file.
  expectDefaults(readAll());
  EXPECT_FALSE(std::filesystem::exists(UserDefaults::standard()->filePath()));
}

TEST(UserSettingsTest, EveryValueSurvivesARestartAndIsOnDiskWhenTheSetterReturns) {
  // Each value differs from its default, so a setting that fell back could not pass for a stored
  // one, and each lies in its range, so the getters return it unchanged.
  UserSettings::setColorMode(4);
  UserSettings::setPixelSize(0.13f);
  UserSettings::setColorPrecision(0.75f);
  UserSettings::setPixelShape(2);
  UserSettings::setCameraMode(2);
  UserSettings::setHelpAlreadyShown(true);

  // On disk already, each as a number of its own kind.
  const Value file = fileContents();
  EXPECT_TRUE(file["colorMode"].isInteger());
  EXPECT_EQ(file["colorMode"].asInt64(), 4);
  EXPECT_TRUE(file["pixelSize"].isDouble());
  // 0.13f has no exact binary form: widened to double it is about 0.129999995, not 0.13. Narrowing
  // it back gives the same float, so the comparison is made there.
  EXPECT_EQ(static_cast<float>(file["pixelSize"].asDouble()), 0.13f);
  EXPECT_EQ(static_cast<float>(file["colorPrecision"].asDouble()), 0.75f);
  EXPECT_TRUE(file["pixelShape"].isInteger());
  EXPECT_EQ(file["pixelShape"].asInt64(), 2);
  EXPECT_EQ(file["cameraMode"].asInt64(), 2);
  EXPECT_TRUE(file["helpAlreadyShown"].isBool());
  EXPECT_TRUE(file["helpAlreadyShown"].asBool());

  // Without this the getters could answer from memory and the file would go untested.
  restart();
  const Settings s = readAll();
  EXPECT_EQ(s.colorMode, 4);
  EXPECT_EQ(s.pixelSize, 0.13f);
  EXPECT_EQ(s.colorPrecision, 0.75f);
  EXPECT_EQ(s.pixelShape, 2);
  EXPECT_EQ(s.cameraMode, 2);
  EXPECT_TRUE(s.helpAlreadyShown);
}

// Whatever the store holds (written by hand, by another version), each
// setting reads back within the range the camera offers, while the store
// keeps what was written.
TEST(UserSettingsTest, StoredValuesAreKeptAsWrittenAndReadBackWithinRange) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* key;
    Value stored;
    // A double holds every expected value here, so one table serves the integer and the float
    // settings.
    double read;
  };
  // Out-of-range numbers are treated in two ways. The two float settings move to the nearest bound
  // (5.0 becomes 0.3, -1.0 becomes 0.02) and NaN gives the default; the integer settings drop to
  // their default, so a pixelShape of 3 reads as 0, not 2.
  const std::vector<Case> cases = {
      {"colorMode", Value(2), 1},
      {"colorMode", Value(3), 3},
      {"colorMode", Value(4), 4},
      {"colorMode", Value(0), 1},
      {"colorMode", Value(5), 1},
      {"colorMode", Value(-1), 1},
      {"colorMode", Value(int64_t{-2147483648}), 1},
      {"colorMode", Value(int64_t{4294967299}), 1},  // 3 once narrowed to 32 bits
      {"pixelSize", Value(0.13), 0.13},
      {"pixelSize", Value(5.0), 0.3},
      {"pixelSize", Value(-1.0), 0.02},
      {"pixelSize", Value(kInfinity), 0.3},
      {"pixelSize", Value(kNaN), 0.08},
      {"colorPrecision", Value(0.75), 0.75},
      {"colorPrecision", Value(-2.0), 0.0},
      {"colorPrecision", Value(7.0), 1.0},
      {"colorPrecision", Value(kNaN), 0.0},
      {"pixelShape", Value(2), 2},
      {"pixelShape", Value(3), 0},
      {"pixelShape", Value(-7), 0},
      {"cameraMode", Value(2), 2},
      {"cameraMode", Value(9), 1},
      {"cameraMode", Value(-2147483648), 1},
  };
  // A key used in the cases needs a reader here, since at() throws for one that is missing.
  const std::map<std::string, std::function<double()>> readers = {
      {"colorMode", [] { return UserSettings::colorMode(); }},
      {"pixelSize", [] { return UserSettings::pixelSize(); }},
      {"colorPrecision", [] { return UserSettings::colorPrecision(); }},
      {"pixelShape", [] { return static_cast<double>(UserSettings::pixelShape()); }},
      {"cameraMode", [] { return UserSettings::cameraMode(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " stored as " + std::to_string(c.stored.asDouble()));
    // The value goes in past the typed setters and is flushed before the restart drops what is in
    // memory.
    UserDefaults::standard()->setObject(c.stored, c.key);
    UserDefaults::standard()->synchronize();
    restart();
    EXPECT_FLOAT_EQ(static_cast<float>(readers.at(c.key)()), static_cast<float>(c.read));
    // Taken after the getter has run, so a getter that wrote its corrected value back would be
    // caught: 5.0 reads as 0.3, yet 5.0 must still be in the file.
    const Value kept = fileContents()[c.key];
    // NaN never equals itself, so EXPECT_EQ would fail even when it was kept.
    if (std::isnan(c.stored.asDouble())) {
      EXPECT_TRUE(std::isnan(kept.asDouble())) << "the store keeps what was written";
    } else {
      EXPECT_EQ(kept.asDouble(), c.stored.asDouble()) << "the store keeps what was written";
    }
  }
  // The setters store as given: the callers clamp.
  UserSettings::setColorMode(-1);
  UserSettings::setPixelShape(-7);
  // The file is checked, not the getter, which would turn -1 into 1 and hide what was stored.
  EXPECT_EQ(fileContents()["colorMode"].asInt64(), -1);
  EXPECT_EQ(fileContents()["pixelShape"].asInt64(), -7);
  // A later write replaces the value, a false flag included.
  UserSettings::setHelpAlreadyShown(true);
  // False is also the default, so true is stored first: if the second write were lost, true would
  // come back.
  UserSettings::setHelpAlreadyShown(false);
  restart();
  EXPECT_FALSE(UserSettings::helpAlreadyShown());
}

TEST(UserSettingsTest, ValuesOfTheWrongKindReadAsDefaultsAndNumericTextsAsNumbers) {
  auto defaults = UserDefaults::standard();
  for (const char* key : {"colorMode", "pixelSize", "colorPrecision", "pixelShape", "cameraMode", "helpAlreadyShown"}) {
    // An array is neither a number nor a text, so no setting can convert it.
    defaults->setObject(Value::array({1, 2}), key);
  }
  restart();
  expectDefaults(readAll());

  // Fetched again so that the writes do not depend on a pointer taken before the restart.
  defaults = UserDefaults::standard();
  defaults->setObject(Value("4"), "colorMode");
  defaults->setObject(Value("0.25"), "pixelSize");
  defaults->setObject(Value("YES"), "helpAlreadyShown");
  restart();
  EXPECT_EQ(UserSettings::colorMode(), 4);
  // 0.25 is exact in binary, so parsing adds no rounding.
  EXPECT_EQ(UserSettings::pixelSize(), 0.25f);
  EXPECT_TRUE(UserSettings::helpAlreadyShown());
}

TEST(UserSettingsTest, DamagedPreferencesFileGivesDefaultsAndIsReplacedOnTheNextWrite) {
  const std::string path = UserDefaults::standard()->filePath();
  // An ofstream does not create missing folders, and nothing has been saved yet in this home.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner scope closes the stream, which puts the bytes on disk before the store reads them.
    std::ofstream damaged(path, std::ios::binary);
    damaged << "bplist00\x01\x02 not a property list at all";
  }
  restart();
  expectDefaults(readAll());

  UserSettings::setPixelShape(1);
  const Value file = fileContents();
  // An assertion that stops the test, since the checks below mean nothing without a dictionary.
  ASSERT_TRUE(file.isDictionary()) << "the damaged file was not replaced";
  // Just the key that was set: the defaults read above were not written along with it.
  EXPECT_EQ(file.size(), 1u);
  EXPECT_EQ(file["pixelShape"].asInt64(), 1);
  restart();
  EXPECT_EQ(UserSettings::pixelShape(), 1);
  EXPECT_EQ(UserSettings::colorMode(), 1);
}

}  // namespace
}  // namespace tessera
