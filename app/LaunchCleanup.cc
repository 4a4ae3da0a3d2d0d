#include "app/LaunchCleanup.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/UnsavedClips.h"
#include "platform/base/Log.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/media/AssetWriter.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/system/HomeLock.h"
#include "platform/system/Sandbox.h"

namespace tessera {
namespace {

// What a killed write leaves: the hidden temporaries of the atomic writes
// and of the movie writer, and nothing else.
const foundation::OwnNames& leftoverFiles() {
  static const auto* own =
      new foundation::OwnNames(foundation::OwnNames("the writers' temporaries").parsedBy([](std::string_view name) {
        return !foundation::atomicWriteTargetName(name).empty() || media::isAssetWriterTemporaryFileName(std::string(name));
      }));
  return *own;
}

// Removes the leftovers in folder and the folders under it; returns how many.
int sweepFolder(foundation::FileManager& files, const std::string& folder, foundation::Date leftBefore,
                int depth) {
  int removed = 0;
  for (const std::string& name : files.contentsOfDirectory(folder).value_or(std::vector<std::string>())) {
    const std::string path = foundation::appendingPathComponent(folder, name);
    auto attributes = files.attributesOfItem(path);
    if (!attributes || attributes->isSymbolicLink) continue;
    if (attributes->isDirectory) {
      if (depth < 8) removed += sweepFolder(files, path, leftBefore, depth + 1);
      continue;
    }
    if (!leftoverFiles().names(name)) continue;
    if (!(attributes->modificationDate < leftBefore)) continue;
    // That file alone, never what replaced it meanwhile.
    if (foundation::removeOwnFile(files, path, leftoverFiles()).result == foundation::RemovalResult::kRemoved) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

void cleanUpAfterEarlierRuns(foundation::Date leftBefore, std::function<void()> done) {
  // Only a process that holds the home knows that no other camera is
  // writing there: what looks left over may be another's save under way.
  if (!system::homeIsHeld()) {
    base::Log::write(base::LogLevel::Debug, "The clean-up after earlier runs is not run: the home is not held",
                     base::kLogToSystemLog);
    if (done) done();
    return;
  }
  auto files = foundation::FileManager::defaultManager();
  // The sandbox's own folders: the temporary folder is the system's to
  // empty, and the photo library (inside the home in a sandboxed run) is
  // the library's to put right.
  int removed = 0;
  for (const std::string& folder : {system::documentsDirectory(), system::libraryDirectory()}) {
    removed += sweepFolder(*files, folder, leftBefore, 0);
  }
  // Both answer on the main queue; `done` runs after the second.
  auto left = std::make_shared<int>(2);
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  auto oneThrough = [left, finish] {
    if (--*left == 0 && *finish) (*finish)();
  };
  photos::PhotoLibrary().finishInterruptedSaves(
      leftBefore, [removed, oneThrough](const std::vector<foundation::Url>& finished, int libraryRemoved) {
        const int total = removed + libraryRemoved;
        if (total > 0) {
          base::Log::writef(base::LogLevel::Notice, "Removed %d unfinished file%s left by an earlier run.", total,
                            total == 1 ? "" : "s");
        }
        for (const auto& url : finished) {
          base::Log::writef(base::LogLevel::Notice, "Finished a save cut short by an earlier run: %s",
                            url.path().c_str());
        }
        oneThrough();
      });
  // Queued behind the library's own repair, which may finish one of these
  // clips' saves: it is then found there, not saved again.
  saveClipsLeftUnsaved(system::documentsDirectory(), leftBefore, oneThrough);
}

}  // namespace tessera
