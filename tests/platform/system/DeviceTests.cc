/*
 * Checks what the platform reports about the machine and the user's settings: system and kernel
 * versions, locale, languages, time zone and build switches. Expected versions are read separately
 * from os-release and uname. The other settings come from environment variables, which the tests
 * change through a fixture that puts them back. The environment belongs to the whole process, so a
 * value left behind would change the results of later tests.
 */
#include "platform/system/Device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <sys/utsname.h>

#include "platform/foundation/Calendar.h"
#include "platform/foundation/Value.h"

namespace tessera::system {
namespace {

// VERSION_ID as this machine's os-release states it.
std::string osReleaseVersion() {
  std::ifstream file("/etc/os-release");
  std::string line;
  while (std::getline(file, line)) {
    // With position 0, rfind tests just the start of the line. The 11 below is the length of
    // "VERSION_ID=".
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string value = line.substr(11);
    // Strips the quotes: "22.04" in quotes has 7 characters, and the 5 from index 1 are kept. The
    // size check keeps size() - 2 from wrapping below zero.
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  // Reached when os-release names no version or cannot be opened; the tests then expect an empty
  // version and major version 0.
  return {};
}

TEST(DeviceTest, SystemVersionIsTheDistributionReleaseNotTheKernel) {
  utsname facts{};
  uname(&facts);
  EXPECT_EQ(systemName(), "Linux");
  EXPECT_EQ(systemVersion(), osReleaseVersion());
  // atoi stops at the first character that is not a digit, so "22.04" gives 22.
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
    // Saves a variable at its first change only. The locale test sets LANG six times, and saving
    // again would replace the original with the value of the round before.
    if (!saved_.count(name)) {
      const char* old = getenv(name.c_str());
      // Copies the text at once, because the setenv below may invalidate the pointer from getenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }

 private:
  // An empty optional marks a variable that was not set, which TearDown removes instead of setting
  // it to an empty string.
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
  // LC_ALL wins over LANG, and the encoding and modifier are dropped, so "fr_CA.UTF-8@euro" gives
  // "fr_CA". C, POSIX and no setting fall back to en_US. LANGUAGE supplies the list of languages
  // but leaves the locale to LANG.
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
  // Tokyo keeps no daylight saving time, so 32400 seconds holds on any day of the year.
  EXPECT_EQ(timeZoneOffsetSeconds(), 9 * 3600);
  set("TZ", "UTC");
  EXPECT_EQ(timeZoneOffsetSeconds(), 0);
  set("TZ", nullptr);
  EXPECT_FALSE(timeZoneName().empty());
}

// With TZ unset the C library frees and copies its zone's name at every
// tzset, so readers of the zone on several threads at once (events stamped
// on the transport's and the measurement's queues) must be ordered by our
// own lock: the sanitizer sees no other.
TEST_F(EnvironmentTest, TimeZoneReadsFromManyThreadsAgree) {
  set("TZ", nullptr);
  // The expected values are read before any reader starts, so they come from a single thread.
  const int64_t offset = timeZoneOffsetSeconds();
  const foundation::Date date = foundation::Date::fromTimeIntervalSince1970(1700000000);
  const foundation::DateComponents day = foundation::localDateComponents(date);
  std::atomic<int> disagreements{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (timeZoneOffsetSeconds() != offset) ++disagreements;
        const foundation::DateComponents got = foundation::localDateComponents(date);
        if (got.hour != day.hour || got.day != day.day) ++disagreements;
        // The text is in UTC, so this constant holds in whatever zone the test runs.
        if (foundation::Value(date).description() != "2023-11-14 22:13:20 +0000") ++disagreements;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(disagreements.load(), 0);
}

TEST_F(EnvironmentTest, StoreBuildAndSimulatorOnlyWhenTheirSwitchIsOne) {
  const std::pair<const char*, bool (*)()> switches[] = {{"TESSERA_STORE_BUILD", isAppStoreBuild},
                                                         {"TESSERA_SIMULATOR", isSimulator}};
  for (const auto& [name, answer] : switches) {
    set(name, nullptr);
    EXPECT_FALSE(answer()) << name;
    set(name, "0");
    // Being set is not enough: "0" has to count as off.
    EXPECT_FALSE(answer()) << name;
    set(name, "1");
    EXPECT_TRUE(answer()) << name;
    set(name, nullptr);
  }
}

TEST(DeviceTest, KernelReleasesAtOrAboveTheOldestThePlatformNeeds) {
  // The limit lies between 3.16.7 and 3.17.0. The parts have to be compared as numbers, major
  // first: as text "10.2" would sort below "3.17", and by its minor number alone 4.4 would be
  // refused. Text without a number is refused too.
  const std::pair<const char*, bool> cases[] = {
      {"6.1.0-18-amd64", true},      // Debian 12
      {"6.7.4-arch1-1", true},       // Arch
      {"6.6.14-0-lts", true},        // Alpine 3.19
      {"3.10.0-1160.el7.x86_64", false},  // CentOS 7: no getrandom
      {"3.17.0", true},
      {"3.16.7-ckt25", false},
      {"4.4.0-19041-Microsoft", true},
      {"10.2", true},
      {"2.6.32-754.el6.x86_64", false},
      {"3", false},
      {"linux", false},
      {"", false},
  };
  for (const auto& [release, supported] : cases) EXPECT_EQ(isKernelReleaseSupported(release), supported) << release;
  EXPECT_TRUE(isKernelSupported()) << "the machine the tests run on: " << kernelVersion();
}

}  // namespace
}  // namespace tessera::system
