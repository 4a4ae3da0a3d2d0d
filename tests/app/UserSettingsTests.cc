// The camera's settings on the real user-defaults store in the test's fresh
// home: defaults, values kept across a restart, what lands on disk, and a
// damaged preferences file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

Settings readAll() {
  return Settings{UserSettings::colorMode(),  UserSettings::pixelSize(),  UserSettings::colorPrecision(),
                  UserSettings::pixelShape(), UserSettings::cameraMode(), UserSettings::helpAlreadyShown()};
}

void expectDefaults(const Settings& s) {
  EXPECT_EQ(s.colorMode, 1);
  EXPECT_EQ(s.pixelSize, 0.08f);
  EXPECT_EQ(s.colorPrecision, 0.0f);
  EXPECT_EQ(s.pixelShape, 0);
  EXPECT_EQ(s.cameraMode, 1);
  EXPECT_FALSE(s.helpAlreadyShown);
}

TEST(UserSettingsTest, FreshHomeGivesEveryDefaultAndWritesNothing) {
  expectDefaults(readAll());
  EXPECT_FALSE(std::filesystem::exists(UserDefaults::standard()->filePath()));
}

TEST(UserSettingsTest, EveryValueSurvivesARestartAndIsOnDiskWhenTheSetterReturns) {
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
  EXPECT_EQ(static_cast<float>(file["pixelSize"].asDouble()), 0.13f);
  EXPECT_EQ(static_cast<float>(file["colorPrecision"].asDouble()), 0.75f);
  EXPECT_TRUE(file["pixelShape"].isInteger());
  EXPECT_EQ(file["pixelShape"].asInt64(), 2);
  EXPECT_EQ(file["cameraMode"].asInt64(), 2);
  EXPECT_TRUE(file["helpAlreadyShown"].isBool());
  EXPECT_TRUE(file["helpAlreadyShown"].asBool());

  restart();
  const Settings s = readAll();
  EXPECT_EQ(s.colorMode, 4);
  EXPECT_EQ(s.pixelSize, 0.13f);
  EXPECT_EQ(s.colorPrecision, 0.75f);
  EXPECT_EQ(s.pixelShape, 2);
  EXPECT_EQ(s.cameraMode, 2);
  EXPECT_TRUE(s.helpAlreadyShown);
}

TEST(UserSettingsTest, ValuesAreStoredUncheckedAndOnlyColorModeTwoReadsBackAsOne) {
  struct Case {
    int32_t stored;
    int32_t read;
  };
  for (const Case& c : std::vector<Case>{{2, 1}, {1, 1}, {3, 3}, {4, 4}, {0, 0}, {5, 5}, {-1, -1}}) {
    UserSettings::setColorMode(c.stored);
    restart();
    EXPECT_EQ(UserSettings::colorMode(), c.read) << "stored " << c.stored;
    EXPECT_EQ(fileContents()["colorMode"].asInt64(), c.stored) << "the store keeps what was written";
  }
  // No clamping here: the callers clamp.
  UserSettings::setPixelSize(5.0f);
  UserSettings::setColorPrecision(-2.0f);
  UserSettings::setPixelShape(-7);
  UserSettings::setCameraMode(9);
  restart();
  EXPECT_EQ(UserSettings::pixelSize(), 5.0f);
  EXPECT_EQ(UserSettings::colorPrecision(), -2.0f);
  EXPECT_EQ(UserSettings::pixelShape(), -7);
  EXPECT_EQ(UserSettings::cameraMode(), 9);
  // A later write replaces the value, a false flag included.
  UserSettings::setHelpAlreadyShown(true);
  UserSettings::setHelpAlreadyShown(false);
  restart();
  EXPECT_FALSE(UserSettings::helpAlreadyShown());
}

TEST(UserSettingsTest, ValuesOfTheWrongKindReadAsDefaultsAndNumericTextsAsNumbers) {
  auto defaults = UserDefaults::standard();
  for (const char* key : {"colorMode", "pixelSize", "colorPrecision", "pixelShape", "cameraMode", "helpAlreadyShown"}) {
    defaults->setObject(Value::array({1, 2}), key);
  }
  restart();
  expectDefaults(readAll());

  defaults = UserDefaults::standard();
  defaults->setObject(Value("4"), "colorMode");
  defaults->setObject(Value("0.25"), "pixelSize");
  defaults->setObject(Value("YES"), "helpAlreadyShown");
  restart();
  EXPECT_EQ(UserSettings::colorMode(), 4);
  EXPECT_EQ(UserSettings::pixelSize(), 0.25f);
  EXPECT_TRUE(UserSettings::helpAlreadyShown());
}

TEST(UserSettingsTest, DamagedPreferencesFileGivesDefaultsAndIsReplacedOnTheNextWrite) {
  const std::string path = UserDefaults::standard()->filePath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream damaged(path, std::ios::binary);
    damaged << "bplist00\x01\x02 not a property list at all";
  }
  restart();
  expectDefaults(readAll());

  UserSettings::setPixelShape(1);
  const Value file = fileContents();
  ASSERT_TRUE(file.isDictionary()) << "the damaged file was not replaced";
  EXPECT_EQ(file.size(), 1u);
  EXPECT_EQ(file["pixelShape"].asInt64(), 1);
  restart();
  EXPECT_EQ(UserSettings::pixelShape(), 1);
  EXPECT_EQ(UserSettings::colorMode(), 1);
}

}  // namespace
}  // namespace tessera
