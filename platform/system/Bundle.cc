/*
 * Resolves resource names to paths inside one folder and answers questions from that folder's
 * Info.plist. The main bundle comes from a process-wide map keyed by path, and one mutex guards
 * both that map and the testing override. Resource lookups ask the file system again on each call,
 * while the plist is loaded on first use and kept, so the identifier and version accessors all
 * read the same dictionary.
 */
#include "platform/system/Bundle.h"

#include <map>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"

namespace tessera::system {

using foundation::Value;

namespace {

// True when a "/"-separated segment of path is "..": such a name would
// reach outside the bundle.
bool leavesFolder(std::string_view path) {
  // Compares whole segments, so "a/../b" is caught on the second pass while a name such as "a..b"
  // passes. The last segment is compared before the loop breaks.
  while (!path.empty()) {
    size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// ".type". Built by appending: GCC 12 reads "." + std::string(...) at -O2
// as a copy that may overlap itself (-Wrestrict), which it never does.
std::string extensionSuffix(std::string_view type) {
  std::string suffix(1, '.');
  suffix.append(type);
  return suffix;
}

}  // namespace

Bundle::Bundle(std::string path) : path_(std::move(path)) {}

namespace {
// Never destroyed: other threads may still ask for the bundle while the process exits.
std::mutex& mainMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::optional<std::string>& mainPathForTesting() {
  static auto* path = new std::optional<std::string>;
  return *path;
}
}  // namespace

// Bundles already handed out keep their folder; only later calls of main() see the change.
void Bundle::setMainBundlePathForTesting(std::optional<std::string> folder) {
  std::lock_guard lock(mainMutex());
  mainPathForTesting() = std::move(folder);
}

// The map is never destroyed and holds a reference to each bundle, so going back to an earlier
// folder yields the same object with its Info.plist already loaded.
std::shared_ptr<Bundle> Bundle::main() {
  static auto* bundles = new std::map<std::string, std::shared_ptr<Bundle>>;
  std::string path = foundation::mainBundlePath();
  std::lock_guard lock(mainMutex());
  // The override replaces the searched path before the lookup, so a test's folder gets its own
  // slot and leaves the real main bundle's cached object alone.
  if (mainPathForTesting()) path = *mainPathForTesting();
  auto& slot = (*bundles)[path];
  if (!slot) slot = std::make_shared<Bundle>(path);
  return slot;
}

std::string Bundle::pathForResource(std::string_view name, std::string_view type, std::string_view directory) const {
  if (name.empty()) return {};
  std::string file(name);
  if (!type.empty()) {
    // "png" and ".png" both give the suffix ".png"; a name that already ends in it, such as
    // "logo.png", is left as it is.
    const std::string suffix = extensionSuffix(type.starts_with(".") ? type.substr(1) : type);
    if (!file.ends_with(suffix)) file += suffix;
  }
  // Resource names never leave the bundle.
  if (leavesFolder(file) || leavesFolder(directory)) return {};
  std::string folder = directory.empty() ? path_ : foundation::appendingPathComponent(path_, directory);
  std::string path = foundation::appendingPathComponent(folder, file);
  bool isDirectory = false;
  if (!foundation::FileManager::defaultManager()->fileExists(path, &isDirectory)) return {};
  return path;
}

// Relies on the plain overload for the search, so an empty name or one with a ".." segment is
// reported as missing too. On success the error is not touched.
std::string Bundle::pathForResource(std::string_view name, std::string_view type, foundation::Error* error,
                                    std::string_view directory) const {
  std::string path = pathForResource(name, type, directory);
  if (path.empty()) {
    std::string file(name);
    if (!type.empty() && !file.ends_with(extensionSuffix(type))) file += extensionSuffix(type);
    if (!directory.empty()) file = foundation::appendingPathComponent(directory, file);
    foundation::setError(error, foundation::Error(foundation::kFoundationErrorDomain, foundation::kFileNoSuchFileError,
                                                  Value::dictionary({{foundation::kLocalizedDescriptionKey,
                                                                      "Missing bundle resource: " + file},
                                                                     {foundation::kFilePathErrorKey, path_}})));
  }
  return path;
}

std::vector<std::string> Bundle::pathsForResourcesOfType(std::string_view type, std::string_view directory) const {
  std::vector<std::string> paths;
  std::string folder = directory.empty() ? path_ : foundation::appendingPathComponent(path_, directory);
  auto names = foundation::FileManager::defaultManager()->contentsOfDirectory(folder);
  // A folder that cannot be listed gives an empty result, the same as one without matches.
  if (!names) return paths;
  for (const std::string& name : *names) {
    if (!type.empty() && foundation::pathExtension(name) != type) continue;
    std::string path = foundation::appendingPathComponent(folder, name);
    bool isDirectory = false;
    // Leaves out subfolders, even one named like "icons.png", and entries that have vanished since
    // the listing.
    if (foundation::FileManager::defaultManager()->fileExists(path, &isDirectory) && !isDirectory)
      paths.push_back(path);
  }
  return paths;
}

// After call_once returns, info_ is not written again, which is why a reference can be handed out
// without a lock. It is valid only as long as the Bundle lives.
const Value& Bundle::infoDictionary() const {
  std::call_once(infoOnce_, [this] {
    auto info = foundation::PropertyList::readFile(foundation::appendingPathComponent(path_, "Info.plist"));
    // A plist whose root is, say, an array is replaced by an empty dictionary, so the accessors
    // can look up keys without checking the type first.
    info_ = info && info->isDictionary() ? std::move(*info) : Value::dictionary();
  });
  return info_;
}

Value Bundle::objectForInfoDictionaryKey(std::string_view key) const { return infoDictionary()[key]; }

std::string Bundle::bundleIdentifier() const { return infoDictionary()["CFBundleIdentifier"].asString(); }
std::string Bundle::shortVersionString() const { return infoDictionary()["CFBundleShortVersionString"].asString(); }
std::string Bundle::version() const { return infoDictionary()["CFBundleVersion"].asString(); }

// Returns a plain file path. The sandbox receipt is looked for on each call, so one that appears
// while the process runs is picked up.
std::string Bundle::appStoreReceiptURL() const {
  std::string sandbox = foundation::appendingPathComponent(path_, "StoreKit/sandboxReceipt");
  if (foundation::FileManager::defaultManager()->fileExists(sandbox)) return sandbox;
  return foundation::appendingPathComponent(path_, "StoreKit/receipt");
}

}  // namespace tessera::system
