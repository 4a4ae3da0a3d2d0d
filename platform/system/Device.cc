/*
 * Gathers facts about the host from os-release, uname, sysfs, the environment and the time zone
 * files, and falls back to a fixed or simpler answer where a source is missing. Only os-release
 * values are cached, behind a mutex; everything else is read again on each call. Locale and
 * language answers build on each other: the language list falls back to the locale, and the locale
 * falls back to "en_US".
 */
#include "platform/system/Device.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/base/Environment.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/FileManager.h"

namespace tessera::system {
namespace {

std::string trimmed(std::string text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  // Blank text must return here: substr with npos as its start would throw.
  if (start == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

// A file that is missing or cannot be read leaves the line empty, so callers need only test for
// "".
std::string firstLine(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return trimmed(line);
}

// Makes an unset variable and one set to nothing look the same to callers.
std::string environmentValue(const char* name) { return base::environmentVariable(name).value_or(""); }

// The values read so far: the file does not change while the process runs,
// and the engine asks for the version with every event it stores. Made on
// first use and never destroyed: static initialisers of other files ask for
// the system version before this file's globals would exist, and threads may
// still ask while exit handlers run.
struct OSReleaseCache {
  base::Mutex mutex;
  std::string pathForTesting GUARDED_BY(mutex);
  std::map<std::string, std::string> values GUARDED_BY(mutex);
};

OSReleaseCache& osReleaseCache() {
  static OSReleaseCache* cache = new OSReleaseCache;
  return *cache;
}

// A testing path replaces both system files, so a key missing from it is not looked up on the real
// host.
std::vector<std::string> osReleasePaths(const OSReleaseCache& cache) REQUIRES(cache.mutex) {
  if (!cache.pathForTesting.empty()) return {cache.pathForTesting};
  return {"/etc/os-release", "/usr/lib/os-release"};
}

std::string readOSReleaseValue(const OSReleaseCache& cache, const std::string& key) REQUIRES(cache.mutex) {
  for (const std::string& path : osReleasePaths(cache)) {
    std::ifstream file(path);
    if (!file) continue;
    std::string line;
    while (std::getline(file, line)) {
      // The "=" is part of the prefix, so asking for VERSION does not match a VERSION_ID line.
      if (line.rfind(key + "=", 0) != 0) continue;
      std::string value = trimmed(line.substr(key.size() + 1));
      // A value of "12" in quotes has four characters and yields the inner two. The size test
      // keeps a lone quote character from counting as both opening and closing quote. Backslash
      // escapes are left as written.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return value;
    }
    // The first file that opens decides: a key it lacks is reported as "" without trying the next
    // path.
    return {};
  }
  return {};
}

// The value of KEY=value in an os-release file, quotes removed.
std::string osReleaseValue(const std::string& key) {
  OSReleaseCache& cache = osReleaseCache();
  base::MutexLock lock(cache.mutex);
  auto found = cache.values.find(key);
  // An absent key is stored as "" as well, so it costs one file read rather than one per call. The
  // lock stays held during the read, so threads asking at once do not read the file twice.
  if (found == cache.values.end()) found = cache.values.emplace(key, readOSReleaseValue(cache, key)).first;
  return found->second;
}

utsname unameFacts() {
  // Zeroed first, so the fields read as empty strings if uname fails.
  utsname facts{};
  ::uname(&facts);
  return facts;
}

// "en_US.UTF-8@euro" -> "en_US"; "" for C / POSIX.
std::string localeFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string value = environmentValue(name);
    // An empty variable passes the decision on to the next name, but "C" or "POSIX" ends the
    // search: LC_ALL=C wins over LANG=de_DE.UTF-8 and gives "".
    if (value.empty()) continue;
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX") return {};
    for (char& c : value)
      if (c == '-') c = '_';
    return value;
  }
  return {};
}

std::string languageTag(std::string locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  for (char& c : locale)
    if (c == '_') c = '-';
  return locale;
}

}  // namespace

std::string systemName() { return "Linux"; }

std::string systemVersion() { return osReleaseValue("VERSION_ID"); }

// "22.04" gives 22; a host without VERSION_ID gives 0.
int systemMajorVersion() { return std::atoi(systemVersion().c_str()); }

std::string kernelVersion() { return unameFacts().release; }

bool isKernelReleaseSupported(std::string_view release) {
  // "major.minor" at the start; whatever follows (".0-18-amd64") is the
  // distribution's.
  auto number = [&release](size_t& at) -> std::optional<long> {
    const size_t start = at;
    long value = 0;
    // Stops after nine digits, so the value stays below 1,000,000,000 and cannot overflow even a
    // 32-bit long.
    while (at < release.size() && release[at] >= '0' && release[at] <= '9' && at - start < 9) {
      value = value * 10 + (release[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    return value;
  };
  size_t at = 0;
  std::optional<long> major = number(at);
  // In "6.1.0-18-amd64" the major number is 6 and `at` rests on the dot; the minor number then
  // reads 1 and stops at the next dot. Text without both numbers counts as unsupported.
  if (!major || at >= release.size() || release[at] != '.') return false;
  ++at;
  std::optional<long> minor = number(at);
  if (!minor) return false;
  // The minor number matters only when the majors are equal; otherwise a newer major with a small
  // minor would be turned away.
  if (*major != kOldestKernelMajor) return *major > kOldestKernelMajor;
  return *minor >= kOldestKernelMinor;
}

bool isKernelSupported() { return isKernelReleaseSupported(kernelVersion()); }

void setOSReleasePathForTesting(const std::string& path) {
  OSReleaseCache& cache = osReleaseCache();
  base::MutexLock lock(cache.mutex);
  cache.pathForTesting = path;
  // Values cached from the previous file would otherwise still be returned. An empty path goes
  // back to the system files.
  cache.values.clear();
}

std::string machine() { return unameFacts().machine; }

std::string deviceModel() {
  std::string product = firstLine("/sys/class/dmi/id/product_name");
  return product.empty() ? machine() : product;
}

std::string hostName() {
  char name[256] = {};
  // The array is zeroed and its last byte withheld from the call, so the name is terminated even
  // when it is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return unameFacts().nodename;
  return name;
}

std::string localeIdentifier() {
  std::string locale = localeFromEnvironment();
  return locale.empty() ? "en_US" : locale;
}

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> languages;
  std::string list = environmentValue("LANGUAGE");
  size_t start = 0;
  // For "de_DE:en" the passes take "de_DE" and "en", then start becomes 9, past the size of 8, and
  // the loop ends. Empty entries from doubled or trailing colons are dropped below.
  while (start <= list.size() && !list.empty()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    if (!entry.empty() && entry != "C" && entry != "POSIX") languages.push_back(languageTag(entry));
    start = end + 1;
  }
  // The result therefore has at least one entry, "en-US" when the environment names no locale.
  if (languages.empty()) languages.push_back(languageTag(localeIdentifier()));
  return languages;
}

std::string timeZoneName() {
  std::string tz = environmentValue("TZ");
  if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
  if (!tz.empty()) {
    size_t zoneinfo = tz.find("zoneinfo/");
    // ":/usr/share/zoneinfo/Europe/Paris" becomes "Europe/Paris"; 9 is the length of "zoneinfo/".
    // A TZ without that folder is returned as it stands.
    return zoneinfo == std::string::npos ? tz : tz.substr(zoneinfo + 9);
  }
  if (std::string name = firstLine("/etc/timezone"); !name.empty()) return name;
  char target[512] = {};
  ssize_t length = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (length > 0) {
    // readlink writes no terminator, so the string is built from the returned length.
    std::string link(target, static_cast<size_t>(length));
    size_t zoneinfo = link.find("zoneinfo/");
    if (zoneinfo != std::string::npos) return link.substr(zoneinfo + 9);
  }
  return "UTC";
}

// Seconds east of UTC at this moment, daylight saving included: 7200 for UTC+2. It can change
// while the process runs, and is 0 when the local time cannot be worked out.
int64_t timeZoneOffsetSeconds() {
  std::optional<struct tm> local = base::localTime(::time(nullptr));
  return local ? static_cast<int64_t>(local->tm_gmtoff) : 0;
}

// Only the exact text "1" switches this on; "true" or "yes" does not.
bool isSimulator() { return environmentValue("TESSERA_SIMULATOR") == "1"; }

bool isAppStoreBuild() { return environmentValue("TESSERA_STORE_BUILD") == "1"; }

}  // namespace tessera::system
