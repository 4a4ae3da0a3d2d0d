#include "app/UnsavedClips.h"

#include <memory>
#include <utility>
#include <vector>

#include "platform/base/Log.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/Uuid.h"
#include "platform/photos/PhotoLibrary.h"

namespace tessera {
namespace {

constexpr std::string_view kKeptPrefix = ".Unsaved-";

// A new kept name beside the movie at path, with its extension.
std::string keptPathFor(const std::string& path) {
  return foundation::appendingPathComponent(
      foundation::deletingLastPathComponent(path),
      std::string(kKeptPrefix) + foundation::Uuid().uuidString() + "." + foundation::pathExtension(path));
}

const foundation::OwnNames& unsavedClipFiles() {
  // The copy made where hard links cannot be leaves a temporary when killed.
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the recordings kept until the photo library has them").parsedBy(isUnsavedClipName)
          .withTemporaries());
  return *own;
}

}  // namespace

bool isUnsavedClipName(std::string_view name) {
  return name.size() > kKeptPrefix.size() && name.substr(0, kKeptPrefix.size()) == kKeptPrefix &&
         !foundation::pathExtension(name).empty();
}

std::optional<std::string> keepUntilSaved(const std::string& path) {
  auto files = foundation::FileManager::defaultManager();
  const std::string kept = keptPathFor(path);
  foundation::Error linkError;
  if (files->linkItem(path, kept, &linkError)) return kept;
  // A file system without hard links: a copy, which the kernel clones where
  // it can.
  foundation::Error copyError;
  if (files->copyItem(path, kept, &copyError)) return kept;
  base::Log::writef(base::LogLevel::Error,
                    "The movie could not be kept apart until the photo library has it (%s; %s): until then it is "
                    "only in %s",
                    linkError.localizedDescription().c_str(), copyError.localizedDescription().c_str(), path.c_str());
  return std::nullopt;
}

std::optional<std::string> setAsideUntilSaved(const std::string& path) {
  const std::string kept = keptPathFor(path);
  foundation::Error error;
  if (foundation::FileManager::defaultManager()->moveItem(path, kept, &error)) return kept;
  base::Log::writef(base::LogLevel::Error, "The last recording, not in the photo library, could not be set aside: %s",
                    error.localizedDescription().c_str());
  return std::nullopt;
}

void forgetSaved(const std::string& keptPath) {
  foundation::removeOwnFile(*foundation::FileManager::defaultManager(), keptPath, unsavedClipFiles());
}

void saveClipsLeftUnsaved(const std::string& folder, foundation::Date leftBefore, std::function<void()> done) {
  auto files = foundation::FileManager::defaultManager();
  std::vector<std::string> kept;
  for (const std::string& name : files->contentsOfDirectory(folder).value_or(std::vector<std::string>())) {
    if (!isUnsavedClipName(name)) continue;
    const std::string path = foundation::appendingPathComponent(folder, name);
    const auto attributes = files->attributesOfItem(path);
    if (attributes && attributes->isRegularFile && attributes->modificationDate < leftBefore) kept.push_back(path);
  }
  if (kept.empty()) {
    if (done) done();
    return;
  }
  auto left = std::make_shared<size_t>(kept.size());
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  for (const std::string& path : kept) {
    photos::PhotoLibrary().finishInterruptedVideoSave(
        foundation::Url::fileUrlWithPath(path),
        [path, left, finish](const std::optional<foundation::Url>& assetURL,
                             const std::optional<foundation::Error>& error) {
          if (assetURL) {
            forgetSaved(path);
            base::Log::writef(base::LogLevel::Notice, "Saved a recording an earlier run left unsaved: %s",
                              assetURL->path().c_str());
          } else {
            base::Log::writef(base::LogLevel::Error,
                              "A recording an earlier run left unsaved is still not in the photo library (%s): it "
                              "is kept in %s",
                              error ? error->localizedDescription().c_str() : "unknown reason", path.c_str());
          }
          if (--*left == 0 && *finish) (*finish)();
        });
  }
}

}  // namespace tessera
