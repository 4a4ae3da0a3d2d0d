#include "support/utilities/RULServiceEndpoints.h"

#include <map>
#include <mutex>

#include "platform/foundation/PropertyList.h"
#include "platform/system/Bundle.h"
#include "platform/system/Process.h"

namespace tessera {
namespace {

// services.plist of the main bundle, read once per bundle folder.
foundation::Value configuredServices() {
  static std::mutex mutex;
  static std::map<std::string, foundation::Value> byBundle;
  std::shared_ptr<system::Bundle> bundle = system::Bundle::main();
  std::lock_guard lock(mutex);
  auto found = byBundle.find(bundle->bundlePath());
  if (found != byBundle.end()) return found->second;
  foundation::Value services = foundation::Value::dictionary();
  std::string path = bundle->pathForResource("services", "plist");
  if (!path.empty()) {
    std::optional<foundation::Value> read = foundation::PropertyList::readFile(path);
    if (read && read->isDictionary()) services = *read;
  }
  byBundle.emplace(bundle->bundlePath(), services);
  return services;
}

}  // namespace

std::optional<std::string> RULServiceEndpoints::addressForService(std::string_view service) {
  const foundation::Value& configured = configuredServices()[service];
  if (!configured.isString() || configured.asString().empty()) return std::nullopt;
  std::string address = configured.asString();

  std::optional<std::string> base = system::environment(RULServicesBaseEnvironmentVariable);
  if (!base || base->empty()) return address;
  std::optional<foundation::Url> url = foundation::Url::fromString(address);
  if (!url) return address;
  std::string prefix = *base;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  std::string rest = url->percentEncodedPath();
  if (std::optional<std::string> query = url->query()) rest += "?" + *query;
  return prefix + rest;
}

std::optional<foundation::Url> RULServiceEndpoints::urlForService(std::string_view service) {
  std::optional<std::string> address = addressForService(service);
  if (!address) return std::nullopt;
  return foundation::Url::fromString(*address);
}

}  // namespace tessera
