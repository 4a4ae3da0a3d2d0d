/*
 * Resolves a service name to its address by looking it up in the bundle's cached property list
 * and, when the base variable is set, moving the address's path and query onto that base. The URL
 * form parses the text form, so both follow one lookup and one override. A separate check explains
 * in one line why a base cannot work; it changes nothing in the lookups. The cache is the shared
 * state, guarded by a mutex, while the environment is read anew on each call.
 */
#include "support/utilities/RULServiceEndpoints.h"

#include <cctype>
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
  // Held through the file read as well, so two threads asking at once for a new bundle cannot both
  // read it.
  std::lock_guard lock(mutex);
  auto found = byBundle.find(bundle->bundlePath());
  if (found != byBundle.end()) return found->second;
  // A missing file, or one whose root is no dictionary, is cached as this empty dictionary too, so
  // it is not tried again for that folder.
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
  // Trailing slashes go because the path brings its own: a base ending in "/api//" and the path
  // "/v1/log" with query "k=1" give "/api/v1/log?k=1".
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

std::optional<std::string> RULServiceEndpoints::servicesBaseProblem() {
  std::optional<std::string> base = system::environment(RULServicesBaseEnvironmentVariable);
  if (!base || base->empty()) return std::nullopt;
  const std::string named = std::string(RULServicesBaseEnvironmentVariable) + "=\"" + *base + "\" ";
  const std::string example = " (for example http://127.0.0.1:8080); no service can be reached.";
  // Tested before parsing, since a bare "localhost:8080" can be read as a URL whose scheme is
  // "localhost" and would get a misleading message.
  if (base->find("://") == std::string::npos) return named + "has no scheme: give http:// or https://" + example;
  std::optional<foundation::Url> url = foundation::Url::fromString(*base);
  if (!url) return named + "is not a URL" + example;
  std::string scheme = url->scheme();
  // Schemes ignore case, so "HTTP" passes; the message below still quotes the scheme as the user
  // wrote it.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return named + "has the scheme \"" + url->scheme() + "\": give http:// or https://" + example;
  if (url->host().empty()) return named + "names no host" + example;
  return std::nullopt;
}

}  // namespace tessera
