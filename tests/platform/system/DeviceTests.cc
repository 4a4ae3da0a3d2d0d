#include "platform/system/Device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/utsname.h>

namespace tessera::system {
namespace {

// VERSION_ID as this machine's os-release states it.
std::string osReleaseVersion() {
  std::ifstream file("/etc/os-release");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string value = line.substr(11);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

TEST(DeviceTest, SystemVersionIsTheDistributionReleaseNotTheKernel) {
  utsname facts{};
  uname(&facts);
  EXPECT_EQ(systemName(), "Linux");
  EXPECT_EQ(systemVersion(), osReleaseVersion());
  EXPECT_EQ(systemMajorVersion(), std::atoi(osReleaseVersion().c_str()));
  EXPECT_NE(systemVersion(), facts.release);
  EXPECT_EQ(kernelVersion(), facts.release);
  EXPECT_EQ(machine(), facts.machine);
  EXPECT_FALSE(deviceModel().empty());
  EXPECT_FALSE(hostName().empty());
  EXPECT_FALSE(isSimulator());
}

// Restores the environment variables a test changes.
class EnvironmentTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(EnvironmentTest, LocaleAndLanguagesFromTheEnvironment) {
  struct Case {
    const char* lcAll;
    const char* lang;
    const char* language;
    const char* locale;
    std::vector<std::string> languages;
  };
  const Case cases[] = {
      {nullptr, "de_DE.UTF-8", nullptr, "de_DE", {"de-DE"}},
      {"fr_CA.UTF-8@euro", "de_DE.UTF-8", nullptr, "fr_CA", {"fr-CA"}},
      {nullptr, "C.UTF-8", nullptr, "en_US", {"en-US"}},
      {nullptr, "POSIX", nullptr, "en_US", {"en-US"}},
      {nullptr, nullptr, nullptr, "en_US", {"en-US"}},
      {nullptr, "pt_BR.UTF-8", "pt_BR:en_GB:en", "pt_BR", {"pt-BR", "en-GB", "en"}},
  };
  for (const Case& c : cases) {
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", nullptr);
    set("LANG", c.lang);
    set("LANGUAGE", c.language);
    EXPECT_EQ(localeIdentifier(), c.locale) << (c.lang ? c.lang : "(none)");
    EXPECT_EQ(preferredLanguages(), c.languages) << (c.lang ? c.lang : "(none)");
  }
}

TEST_F(EnvironmentTest, TimeZoneFromTz) {
  set("TZ", ":Europe/Berlin");
  EXPECT_EQ(timeZoneName(), "Europe/Berlin");
  set("TZ", "/usr/share/zoneinfo/Asia/Tokyo");
  EXPECT_EQ(timeZoneName(), "Asia/Tokyo");
  EXPECT_EQ(timeZoneOffsetSeconds(), 9 * 3600);
  set("TZ", "UTC");
  EXPECT_EQ(timeZoneOffsetSeconds(), 0);
  set("TZ", nullptr);
  EXPECT_FALSE(timeZoneName().empty());
}

TEST_F(EnvironmentTest, StoreBuildOnlyWhenTheSwitchIsOne) {
  set("TESSERA_STORE_BUILD", nullptr);
  EXPECT_FALSE(isAppStoreBuild());
  set("TESSERA_STORE_BUILD", "0");
  EXPECT_FALSE(isAppStoreBuild());
  set("TESSERA_STORE_BUILD", "1");
  EXPECT_TRUE(isAppStoreBuild());
}

}  // namespace
}  // namespace tessera::system
