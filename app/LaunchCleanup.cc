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
#include "platform/foundation/UserDefaults.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/MovieRepair.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/system/HomeLock.h"
#include "platform/system/Sandbox.h"

namespace tessera {
namespace {

// The names the camera writes whole, by an atomic write, in its own
// Documents: the headless run's screenshot (a PNG).
const foundation::OwnNames& documentsFiles() {
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the camera's documents")
          .named("Screenshot.png", {.signature = std::string("\x89PNG\r\n\x1a\n", 8)})
          .withTemporaries());
  return *own;
}

// The device's identifier, one line in the library folder.
const foundation::OwnNames& libraryFiles() {
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the library folder").named("identifierForVendor", {.largest = 4096}).withTemporaries());
  return *own;
}

// Where a kill may leave the temporary of an atomic write that no store
// puts right itself, and the names written there: a temporary is removed
// only in the exact shape of one of those names (".<name>.tmp-XXXXXX"), and
// only when it may be what that write left (foundation::notLeftByTheStore:
// one name, not too large, its format's start). Everything else in these
// folders, and every other folder, is not this clean-up's: the event
// store, the crash reporter, the network session, the keychain and the
// photo library put their own folders right.
struct LeftoverPlace {
  std::string folder;
  const foundation::OwnNames* names;
};
std::vector<LeftoverPlace> leftoverPlaces() {
  return {
      {system::documentsDirectory(), &documentsFiles()},
      {system::libraryDirectory(), &libraryFiles()},
      {system::preferencesDirectory(), &foundation::preferencesFiles()},
  };
}

// The scratch files of a movie's finish in Documents (".<movie>.tmp-XXXXXX"
// beside the writer's temporary or a kept clip): they hold no movie until
// they take its name. The writer's temporaries and the kept clips
// themselves may hold a recording: those are finished into the library
// (UnsavedClips.h), never removed here.
const foundation::OwnNames& movieScratches() {
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the camera's movies in Documents")
          .parsedBy(
              [](std::string_view name) {
                return isRecordingTemporaryName(name) || isUnsavedClipName(name);
              },
              {.signature = "ftyp", .offset = 4})
          .withTemporaries());
  return *own;
}

// The library's check of a movie left in its folder.
bool movieDecodes(const std::string& path, std::string* why) {
  const media::MovieCheck check = media::checkMovieFile(path);
  if (!check.isMovie) *why = check.why;
  return check.isMovie;
}

// Each leftover in the folder that the declaration names (a temporary, or
// for the movie writer any of its names) and that was left before this
// launch, removed through the one removal step.
void sweepFolder(foundation::FileManager& files, const std::string& folder, const foundation::OwnNames& leftovers,
                 bool temporariesOnly, foundation::Date leftBefore, std::vector<foundation::Removal>& removals) {
  for (const std::string& name : files.contentsOfDirectory(folder).value_or(std::vector<std::string>())) {
    if (temporariesOnly ? !leftovers.isTemporary(name) : !leftovers.names(name)) continue;
    const std::string path = foundation::appendingPathComponent(folder, name);
    auto attributes = files.attributesOfItem(path);
    if (!attributes || !attributes->isRegularFile || attributes->isSymbolicLink) continue;
    if (!(attributes->modificationDate < leftBefore)) continue;
    // That file alone, never what replaced it meanwhile.
    removals.push_back(foundation::removeOwnFile(files, path, leftovers));
  }
}

// One line for each file removed, kept or failed: its path, and its size
// or what keeps it.
void sayRemovals(const std::vector<foundation::Removal>& removals) {
  for (const foundation::Removal& removal : removals) {
    switch (removal.result) {
      case foundation::RemovalResult::kRemoved:
        base::Log::writef(base::LogLevel::Notice, "Removed an unfinished file left by an earlier run: %s (%llu bytes)",
                          removal.path.c_str(), static_cast<unsigned long long>(removal.size));
        break;
      case foundation::RemovalResult::kNotOwn:
        base::Log::writef(base::LogLevel::Notice,
                          "Kept %s, named like an unfinished file of an earlier run: %s, so it may be someone's",
                          removal.path.c_str(), removal.found.c_str());
        break;
      case foundation::RemovalResult::kFailed:
        base::Log::writef(base::LogLevel::Warning, "Could not remove an unfinished file left by an earlier run: %s: %s",
                          removal.path.c_str(), removal.error.description().c_str());
        break;
      case foundation::RemovalResult::kNothingThere: break;
    }
  }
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
  std::vector<foundation::Removal> removals;
  for (const LeftoverPlace& place : leftoverPlaces()) {
    sweepFolder(*files, place.folder, *place.names, true, leftBefore, removals);
  }
  sweepFolder(*files, system::documentsDirectory(), movieScratches(), true, leftBefore, removals);
  sayRemovals(removals);
  // Both answer on the main queue; `done` runs after the second.
  auto left = std::make_shared<int>(2);
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  auto oneThrough = [left, finish] {
    if (--*left == 0 && *finish) (*finish)();
  };
  photos::PhotoLibrary().finishInterruptedSaves(
      leftBefore, movieDecodes, [oneThrough](const photos::PhotoLibrary::Recovery& recovery) {
        sayRemovals(recovery.removals);
        for (const auto& url : recovery.finished) {
          base::Log::writef(base::LogLevel::Notice, "Finished a save cut short by an earlier run: %s",
                            url.path().c_str());
        }
        for (const auto& file : recovery.setAside) {
          base::Log::writef(base::LogLevel::Error,
                            "A save an earlier run left in the photo library, %s, was not added: %s; %s",
                            file.path.c_str(), file.why.c_str(),
                            file.aside.empty() ? "it is left where it is" : ("it is kept in " + file.aside).c_str());
        }
        oneThrough();
      });
  // Queued behind the library's own repair, which may finish one of these
  // clips' saves: it is then found there, not saved again.
  saveClipsLeftUnsaved(system::documentsDirectory(), leftBefore, oneThrough);
}

}  // namespace tessera
