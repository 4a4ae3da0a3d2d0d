/*
 * Builds a cached text naming the libraries and environment behind a request, and decides when a
 * daily heartbeat is due. Library entries and environment components are kept apart and merged
 * only when the text is built; a change to the entries drops the cached text, and the next request
 * rebuilds it. The heartbeat part keeps no dates in memory: each check reads the stored date and,
 * if a day has passed, writes the new one.
 */
#include "core/RUDVevivideUserAgent.h"

#include <algorithm>
#include <vector>

#include "platform/system/Bundle.h"
#include "support/utilities/RULAppEnvironmentUtil.h"
#include "support/utilities/RULHeartbeatDateStorage.h"

namespace tessera {
namespace {

constexpr double kSecondsInDay = 86400;
constexpr const char* kHeartbeatStorageFile = "HEARTBEAT_INFO_STORAGE";
constexpr const char* kGlobalTag = "GLOBAL";

// An empty value would otherwise show up in the text as a bare "name/".
void addIfPresent(std::map<std::string, std::string>& components, const char* name, const std::string& value) {
  if (!value.empty()) components[name] = value;
}

// Byte-wise order with ASCII letters folded to lower case, as the C locale's
// case-insensitive comparison orders them.
bool lessIgnoringAsciiCase(const std::string& a, const std::string& b) {
  auto lower = [](char c) {
    // Going through unsigned char keeps bytes above 127 from being negative, so they sort after
    // ASCII. 'B' is 66 and becomes 66 - 65 + 97 = 98, which is 'b'.
    const auto byte = static_cast<unsigned char>(c);
    return static_cast<unsigned char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
  };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return lower(x) < lower(y); });
}

// One lock serves all tags because their dates share one storage file. It is never freed, so it
// stays usable during exit.
std::mutex& heartbeatMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

}  // namespace

// The library entries start empty; the environment is captured here and does not change for this
// object, even on reset().
RUDVevivideUserAgent::RUDVevivideUserAgent() : environmentComponents_(environmentComponentsNow()) {}

std::map<std::string, std::string> RUDVevivideUserAgent::environmentComponentsNow() {
  std::map<std::string, std::string> components;
  addIfPresent(components, "apple-platform", RULAppEnvironmentUtil::applePlatform());
  addIfPresent(components, "apple-sdk", system::Bundle::main()->objectForInfoDictionaryKey("DTSDKBuild").asString());
  components["appstore"] = RULAppEnvironmentUtil::isFromAppStore() ? "true" : "false";
  addIfPresent(components, "deploy", RULAppEnvironmentUtil::deploymentType());
  addIfPresent(components, "device", RULAppEnvironmentUtil::deviceModel());
  addIfPresent(components, "os-version", RULAppEnvironmentUtil::systemVersion());
  components["swift"] = RULAppEnvironmentUtil::hasSwiftRuntime() ? "true" : "false";
  addIfPresent(components, "xcode", system::Bundle::main()->objectForInfoDictionaryKey("DTXcodeBuild").asString());
  return components;
}

std::string RUDVevivideUserAgent::vevivideUserAgent() {
  base::MutexLock lock(mutex_);
  if (vevivideUserAgent_) return *vevivideUserAgent_;
  std::map<std::string, std::string> all = valuesByComponent_;
  // The environment is written last, so a library entry with the same name as an environment
  // component does not appear in the text.
  for (const auto& [name, value] : environmentComponents_) all[name] = value;
  std::vector<std::string> entries;
  entries.reserve(all.size());
  for (const auto& [name, value] : all) entries.push_back(name + "/" + value);
  // Whole "name/value" entries are compared, so the slash takes part: "ab-c/1" comes before "ab/1"
  // because '-' sorts below '/'. Entries that differ only in case keep the map's order, upper case
  // first.
  std::stable_sort(entries.begin(), entries.end(),
                   lessIgnoringAsciiCase);
  std::string joined;
  for (const std::string& entry : entries) {
    if (!joined.empty()) joined += ' ';
    joined += entry;
  }
  vevivideUserAgent_ = joined;
  return joined;
}

void RUDVevivideUserAgent::setValue(const std::optional<std::string>& value, const std::string& forComponent) {
  base::MutexLock lock(mutex_);
  if (value) {
    valuesByComponent_[forComponent] = *value;
  } else {
    valuesByComponent_.erase(forComponent);
  }
  // Dropped under the same lock as the change, so no caller can get a text older than the entries.
  vevivideUserAgent_.reset();
}

void RUDVevivideUserAgent::reset() {
  base::MutexLock lock(mutex_);
  valuesByComponent_ = environmentComponentsNow();
  vevivideUserAgent_.reset();
}

std::map<std::string, std::string> RUDVevivideUserAgent::valuesByComponent() const {
  base::MutexLock lock(mutex_);
  return valuesByComponent_;
}

bool RUDHeartbeatInfo::updateIfNeededHeartbeatDateForTag(const std::string& tag) {
  // Held from reading the date to storing it; otherwise two threads could both find the same tag
  // due.
  std::lock_guard<std::mutex> lock(heartbeatMutex());
  const foundation::Date now = foundation::Date::now();
  RULHeartbeatDateStorage storage(kHeartbeatStorageFile);
  std::optional<foundation::Date> last = storage.heartbeatDateForTag(tag);
  // At 86399 seconds the tag is not yet due, at 86400 it is. If the clock was set back, the
  // difference is negative and the tag waits until a day after the stored date.
  if (last && now.timeIntervalSinceDate(*last) < kSecondsInDay) return false;
  return storage.setHearbeatDate(now, tag);
}

RUDHeartbeatInfoCode RUDHeartbeatInfo::heartbeatCodeForTag(const std::string& tag) {
  const bool library = updateIfNeededHeartbeatDateForTag(tag);
  // Both updates run before the results are combined, so a library that is not due does not hold
  // back the global one. Only the library due gives 1, only the global one 2, both 3. For the tag
  // "GLOBAL" itself, the second call normally finds the date just stored and adds nothing.
  const bool global = updateIfNeededHeartbeatDateForTag(kGlobalTag);
  return static_cast<RUDHeartbeatInfoCode>((library ? 1 : 0) | (global ? 2 : 0));
}

}  // namespace tessera
