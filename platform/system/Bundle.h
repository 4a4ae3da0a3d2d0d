// Bundle: a folder of read-only resources with an Info.plist describing the
// application (identifier, name, versions, switches).
//
// The main bundle is the folder "resources" beside the running program when
// it exists, else $TESSERA_BUNDLE, else the source tree's resources folder.
// Bundle::main() resolves that on each call and hands out one shared object
// per folder.
//
// A missing resource is an empty path; the overload with an Error names the
// missing resource, so callers can report it by name. A missing or unreadable
// Info.plist reads as an empty dictionary.
//
// Thread-safety: every method may be called from any thread; the Info.plist
// is read once per Bundle object, on first use.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera::system {

class Bundle {
 public:
  // A bundle over any folder (tests, plug-in resources).
  explicit Bundle(std::string path);
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  static std::shared_ptr<Bundle> main();
  // Makes main() the bundle of folder (none: back to the usual search), so
  // that a test can run with an Info.plist of its own. For tests.
  static void setMainBundlePathForTesting(std::optional<std::string> folder);

  const std::string& bundlePath() const { return path_; }
  // Resources lie directly in the bundle folder.
  const std::string& resourcePath() const { return path_; }

  // The path of the file "<name>.<type>" (just "<name>" when type is empty,
  // or when name already ends in ".<type>") in the bundle, or in its
  // subfolder directory when one is given; "" when there is no such file.
  std::string pathForResource(std::string_view name, std::string_view type,
                              std::string_view directory = {}) const;
  // The same; a missing resource also sets *error (kFoundationErrorDomain,
  // kFileNoSuchFileError) with the text "Missing bundle resource: <name.type>".
  std::string pathForResource(std::string_view name, std::string_view type, foundation::Error* error,
                              std::string_view directory = {}) const;
  // Paths of every file with the extension type ("" = every file) in the
  // bundle or in directory, sorted.
  std::vector<std::string> pathsForResourcesOfType(std::string_view type, std::string_view directory = {}) const;

  // The Info.plist dictionary (an empty dictionary when missing or unreadable).
  const foundation::Value& infoDictionary() const;
  // The Info.plist value under key, or null.
  foundation::Value objectForInfoDictionaryKey(std::string_view key) const;
  // "CFBundleIdentifier", or "" when absent.
  std::string bundleIdentifier() const;
  // "CFBundleShortVersionString" and "CFBundleVersion", or "" when absent.
  std::string shortVersionString() const;
  std::string version() const;
  // Where the store's receipt of the application lies: the path of
  // "StoreKit/sandboxReceipt" in the bundle when that file exists (a test
  // purchase's receipt), else of "StoreKit/receipt" (which need not exist).
  std::string appStoreReceiptURL() const;

 private:
  std::string path_;
  mutable std::once_flag infoOnce_;
  mutable foundation::Value info_;
};

}  // namespace tessera::system
