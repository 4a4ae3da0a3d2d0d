#include "app/UnsavedClips.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/StatePlace.h"
#include "platform/foundation/Uuid.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/MovieRepair.h"
#include "platform/photos/PhotoLibrary.h"

namespace tessera {
namespace {

using foundation::FileManager;

constexpr std::string_view kKeptPrefix = ".Unsaved-";
constexpr std::string_view kKeptExtension = ".m4v";
constexpr size_t kUuidLength = 36;
constexpr const char* kMovieName = "Movie.m4v";

std::string keptPathWithId(const std::string& folder, const foundation::Uuid& id) {
  return foundation::appendingPathComponent(folder,
                                            std::string(kKeptPrefix) + id.uuidString() + std::string(kKeptExtension));
}

const foundation::OwnNames& unsavedClipFiles() {
  // The copy made where hard links cannot be leaves a temporary when killed.
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the recordings kept until the photo library has them").parsedBy(isUnsavedClipName)
          .withTemporaries());
  return *own;
}


const foundation::OwnNames& recordingTemporaries() {
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the movie writer's unfinished recordings").parsedBy(isRecordingTemporaryName));
  return *own;
}

// Which file a movie is: a rename keeps it the same, a new recording in its
// place is another.
using MovieIdentity = std::tuple<uint64_t, uint64_t, uint64_t, int64_t>;

std::optional<MovieIdentity> identityOf(const foundation::FileAttributes& attributes) {
  if (!attributes.isRegularFile) return std::nullopt;
  return MovieIdentity{attributes.device, attributes.inode, attributes.size,
                       static_cast<int64_t>(attributes.modificationDate.timeIntervalSince1970() * 1e9)};
}

struct KnownInLibrary {
  std::mutex mutex;
  std::set<MovieIdentity> movies;
};

KnownInLibrary& knownInLibrary() {
  static auto* known = new KnownInLibrary;
  return *known;
}

// The second name of the clip a killed recording left in `temporary`: the
// same for the same file at every launch, so that a launch killed while it
// finished or saved the clip takes up its own work again rather than make a
// second clip of the recording.
std::string derivedKeptPath(const std::string& temporary, const foundation::FileAttributes& attributes) {
  const std::string key = foundation::lastPathComponent(temporary) + "/" + std::to_string(attributes.device) + "/" +
                          std::to_string(attributes.inode) + "/" + std::to_string(attributes.size) + "/" +
                          std::to_string(attributes.modificationDate.timeIntervalSince1970());
  foundation::Uuid::Bytes bytes{};
  // Two FNV-1a hashes of the file's identity, with different starts.
  for (int half = 0; half < 2; ++half) {
    uint64_t hash = half == 0 ? 0xcbf29ce484222325ULL : 0x84222325cbf29ce4ULL;
    for (unsigned char c : key) hash = (hash ^ c) * 0x100000001b3ULL;
    for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(half * 8 + i)] = static_cast<uint8_t>(hash >> (8 * i));
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x80);  // version 8: made, not drawn at random
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return keptPathWithId(foundation::deletingLastPathComponent(temporary), foundation::Uuid(bytes));
}

// The library answers on the main queue; the recovery's queue waits for
// the answer `ask` hands to the completion it is given.
template <typename Answer, typename Ask>
Answer awaitLibrary(Ask ask) {
  auto answered = std::make_shared<dispatch::Semaphore>(0);
  auto answer = std::make_shared<Answer>();
  ask([answered, answer](const Answer& given) {
    *answer = given;
    answered->signal();
  });
  answered->wait();
  return *answer;
}

photos::PhotoLibrary::InterruptedSave saveUnlessHeld(const std::string& path) {
  return awaitLibrary<photos::PhotoLibrary::InterruptedSave>([&](auto completion) {
    photos::PhotoLibrary().finishInterruptedVideoSave(foundation::Url::fileUrlWithPath(path), completion);
  });
}

std::optional<foundation::Url> savedCopyOf(const std::string& path) {
  return awaitLibrary<std::optional<foundation::Url>>([&](auto completion) {
    photos::PhotoLibrary().findSavedCopy(foundation::Url::fileUrlWithPath(path), completion);
  });
}

// Moves what holds no movie out of the way of the names looked for, and
// says so.
void setAsideNoMovie(FileManager& files, const std::string& path, const char* what, const std::string& why) {
  const foundation::PlaceClearing cleared = foundation::clearStatePlace(files, path);
  base::Log::writef(base::LogLevel::Error, "%s %s, which an earlier run left, holds no movie (%s): %s", what,
                    path.c_str(), why.c_str(),
                    cleared.result == foundation::PlaceOutcome::kMovedAside
                        ? ("moved aside to " + cleared.aside).c_str()
                        : ("left where it is" + (cleared.failure.empty() ? "" : " (" + cleared.failure + ")")).c_str());
}

// What a clip left before this launch is, for its lines.
enum class Leftover {
  kKept,           // a clip under its second name
  kKilled,         // the second name of what a killed recording's temporary held
  kOnlyInDocuments,  // "Movie.m4v", the only copy
};

// Saves the clip at path unless the library holds it, then removes what
// stood for it: the killed recording's temporary (`other`, kKilled), then
// the second name. For kOnlyInDocuments, `other` is "Movie.m4v" and path
// the second name it was given for the save (or the movie itself where it
// could have none). Whether the library holds it now.
bool saveLeftover(FileManager& files, const std::string& path, Leftover kind, const std::string& other = "") {
  const bool secondName = !(kind == Leftover::kOnlyInDocuments && path == other);
  const media::MovieCheck check = media::checkMovieFile(path);
  if (!check.isMovie) {
    if (kind == Leftover::kOnlyInDocuments) {
      // Not the camera's movie: a recording sets it aside before its own
      // takes the place.
      if (secondName) forgetSaved(path);
      base::Log::writef(base::LogLevel::Error, "The last recording's file %s holds no movie (%s): it is left there",
                        other.c_str(), check.why.c_str());
    } else {
      setAsideNoMovie(files, path, "The kept clip", check.why);
    }
    return false;
  }
  const photos::PhotoLibrary::InterruptedSave save = saveUnlessHeld(path);
  if (!save.assetURL) {
    base::Log::writef(base::LogLevel::Error,
                      "%.1f s of a recording an earlier run left are still not in the photo library (%s): they are "
                      "kept in %s, and the next launch saves them there",
                      check.seconds, save.error ? save.error->localizedDescription().c_str() : "unknown reason",
                      path.c_str());
    return false;
  }
  if (save.alreadyHeld) {
    base::Log::writef(base::LogLevel::Debug, "A clip an earlier run left in %s is in the photo library already: %s",
                      path.c_str(), save.assetURL->path().c_str());
  } else if (kind == Leftover::kKilled) {
    base::Log::writef(base::LogLevel::Notice, "Saved %.1f s of the recording an earlier run left: %s", check.seconds,
                      save.assetURL->path().c_str());
  } else if (kind == Leftover::kKept) {
    base::Log::writef(base::LogLevel::Notice, "Saved %.1f s of a recording an earlier run left unsaved: %s",
                      check.seconds, save.assetURL->path().c_str());
  } else {
    base::Log::writef(base::LogLevel::Notice,
                      "Saved %.1f s of the last recording, which an earlier run left only in %s: %s", check.seconds,
                      other.c_str(), save.assetURL->path().c_str());
  }
  // The library holds the bytes: what stood for them goes, the temporary
  // first (a launch killed between the two finds the second name, and the
  // library's copy by its bytes).
  if (kind == Leftover::kKilled) foundation::removeOwnFile(files, other, recordingTemporaries());
  // A second name is the same file as the movie it was given to.
  if (kind == Leftover::kOnlyInDocuments) noteMovieInLibrary(path);
  if (secondName) forgetSaved(path);
  return true;
}

// "Movie.m4v" as an earlier run left it: found in the library by its bytes,
// or saved there, through a second name it takes first, so that a
// recording finished meanwhile, which replaces the movie, cannot change
// what is saved.
void saveMovieLeft(FileManager& files, const std::string& movie) {
  const auto before = files.attributesOfItem(movie);
  if (savedCopyOf(movie)) {
    const auto after = files.attributesOfItem(movie);
    if (before && after && identityOf(*before) == identityOf(*after)) noteMovieInLibrary(movie);
    return;
  }
  const std::string kept = newKeptPathFor(movie);
  saveLeftover(files, files.linkItem(movie, kept) ? kept : movie, Leftover::kOnlyInDocuments, movie);
}

// A killed recording's temporary: made whole under its derived second name
// (unless an earlier launch did), saved, then removed.
void finishKilledRecording(FileManager& files, const std::string& temporary,
                           const foundation::FileAttributes& attributes) {
  const std::string kept = derivedKeptPath(temporary, attributes);
  if (attributes.size == 0) {
    // Reserved at the start, killed before the first byte: nothing to keep.
    if (foundation::removeOwnFile(files, temporary, recordingTemporaries()).result ==
        foundation::RemovalResult::kRemoved) {
      base::Log::writef(base::LogLevel::Notice,
                        "Removed %s: a recording an earlier run began left it empty, before its first picture",
                        temporary.c_str());
    }
    return;
  }
  if (!files.fileExists(kept)) {
    // The finished movie already went into the library under another name
    // (killed between its second name and its final one).
    if (auto saved = savedCopyOf(temporary)) {
      foundation::removeOwnFile(files, temporary, recordingTemporaries());
      base::Log::writef(base::LogLevel::Debug, "The recording an earlier run left in %s is in the photo library: %s",
                        temporary.c_str(), saved->path().c_str());
      return;
    }
    const media::MovieRepair repair = media::finishInterruptedMovie(files, temporary, kept);
    if (repair.error) {
      base::Log::writef(base::LogLevel::Error,
                        "The recording an earlier run left in %s could not be finished (%s): it is kept there, and "
                        "the next launch tries again",
                        temporary.c_str(), repair.error->localizedDescription().c_str());
      return;
    }
    if (!repair.holdsMovie) {
      setAsideNoMovie(files, temporary, "The recording's file", repair.why.empty() ? "no whole second" : repair.why);
      return;
    }
  }
  saveLeftover(files, kept, Leftover::kKilled, temporary);
}

std::shared_ptr<dispatch::Queue> recoveryQueue() {
  static const auto queue = dispatch::Queue::createSerial("tessera.unsaved-clips");
  return queue;
}

}  // namespace

bool isUnsavedClipName(std::string_view name) {
  if (name.size() != kKeptPrefix.size() + kUuidLength + kKeptExtension.size()) return false;
  if (name.substr(0, kKeptPrefix.size()) != kKeptPrefix || name.substr(name.size() - kKeptExtension.size()) != kKeptExtension) {
    return false;
  }
  const std::string_view id = name.substr(kKeptPrefix.size(), kUuidLength);
  const std::optional<foundation::Uuid> uuid = foundation::Uuid::fromString(id);
  return uuid && uuid->uuidString() == id;
}

bool isRecordingTemporaryName(std::string_view name) {
  return media::isAssetWriterTemporaryFileName(std::string(name), kMovieName);
}

std::string newKeptPathFor(const std::string& moviePath) {
  return keptPathWithId(foundation::deletingLastPathComponent(moviePath), foundation::Uuid());
}

bool keepUnderSecondName(const std::string& temporaryPath, const std::string& keptPath) {
  auto files = FileManager::defaultManager();
  foundation::Error linkError;
  if (files->linkItem(temporaryPath, keptPath, &linkError)) return true;
  // A file system without hard links: a copy, which the kernel clones where
  // it can.
  foundation::Error copyError;
  if (files->copyItem(temporaryPath, keptPath, &copyError)) return true;
  base::Log::writef(base::LogLevel::Error,
                    "The movie could not be kept apart until the photo library has it (%s; %s): until then it is "
                    "only in Documents/%s, which the next recording sets aside first",
                    linkError.localizedDescription().c_str(), copyError.localizedDescription().c_str(), kMovieName);
  return false;
}

namespace {

// Whether the movie at moviePath has a second name beside it.
bool hasSecondName(FileManager& files, const std::string& moviePath, const foundation::FileAttributes& movie) {
  const std::string folder = foundation::deletingLastPathComponent(moviePath);
  for (const std::string& name : files.contentsOfDirectory(folder).value_or(std::vector<std::string>())) {
    if (!isUnsavedClipName(name)) continue;
    const auto kept = files.attributesOfItem(foundation::appendingPathComponent(folder, name));
    if (kept && kept->device == movie.device && kept->inode == movie.inode) return true;
  }
  return false;
}

}  // namespace

bool setAsideUnlessSaved(const std::string& moviePath) {
  auto files = FileManager::defaultManager();
  const auto movie = files->attributesOfItem(moviePath);
  if (!movie || !movie->isRegularFile || movieKnownInLibrary(moviePath) || hasSecondName(*files, moviePath, *movie)) {
    return true;
  }
  const std::string kept = newKeptPathFor(moviePath);
  foundation::Error error;
  if (!files->moveItem(moviePath, kept, &error)) {
    base::Log::writef(base::LogLevel::Error,
                      "The last recording, not known to be in the photo library, could not be set aside: %s",
                      error.localizedDescription().c_str());
    return false;
  }
  base::Log::writef(base::LogLevel::Notice,
                    "The last recording is not known to be in the photo library: it is kept in %s, and the next "
                    "launch saves it there",
                    kept.c_str());
  return true;
}

void forgetSaved(const std::string& keptPath) {
  foundation::removeOwnFile(*FileManager::defaultManager(), keptPath, unsavedClipFiles());
}

void noteMovieInLibrary(const std::string& path) {
  if (const auto attributes = FileManager::defaultManager()->attributesOfItem(path)) noteMovieInLibrary(*attributes);
}

void noteMovieInLibrary(const foundation::FileAttributes& movie) {
  const auto identity = identityOf(movie);
  if (!identity) return;
  KnownInLibrary& known = knownInLibrary();
  std::lock_guard lock(known.mutex);
  known.movies.insert(*identity);
}

bool movieKnownInLibrary(const std::string& path) {
  const auto attributes = FileManager::defaultManager()->attributesOfItem(path);
  const auto identity = attributes ? identityOf(*attributes) : std::nullopt;
  if (!identity) return false;
  KnownInLibrary& known = knownInLibrary();
  std::lock_guard lock(known.mutex);
  return known.movies.contains(*identity);
}

void saveClipsLeftUnsaved(const std::string& folder, foundation::Date leftBefore, std::function<void()> done) {
  recoveryQueue()->async([folder, leftBefore, done = std::move(done)] {
    auto files = FileManager::defaultManager();
    std::vector<std::pair<std::string, foundation::FileAttributes>> temporaries;
    std::vector<std::string> kept;
    for (const std::string& name : files->contentsOfDirectory(folder).value_or(std::vector<std::string>())) {
      const bool temporary = isRecordingTemporaryName(name);
      if (!temporary && !isUnsavedClipName(name)) continue;
      const std::string path = foundation::appendingPathComponent(folder, name);
      const auto attributes = files->attributesOfItem(path);
      if (!attributes || !attributes->isRegularFile || !(attributes->modificationDate < leftBefore)) continue;
      // The writer makes its temporary private: a file of that name that
      // others may read (".Movie.m4v.backup" copied there) is not its.
      if (temporary && (attributes->permissions & 077) != 0) continue;
      if (temporary) {
        temporaries.emplace_back(path, *attributes);
      } else {
        kept.push_back(path);
      }
    }
    // The second names a killed recording's clip is finished under are
    // taken with their temporary, below.
    std::set<std::string> ofTemporaries;
    for (const auto& [path, attributes] : temporaries) ofTemporaries.insert(derivedKeptPath(path, attributes));
    // The clips under second names first: the temporary a kill left between
    // a clip's second name and its final one is then found in the library.
    for (const std::string& path : kept) {
      if (!ofTemporaries.contains(path)) saveLeftover(*files, path, Leftover::kKept);
    }
    for (const auto& [path, attributes] : temporaries) finishKilledRecording(*files, path, attributes);
    // Last, the last recording's movie, which any of the above may hold.
    const std::string movie = foundation::appendingPathComponent(folder, kMovieName);
    const auto attributes = files->attributesOfItem(movie);
    if (attributes && attributes->isRegularFile && attributes->modificationDate < leftBefore &&
        !movieKnownInLibrary(movie)) {
      saveMovieLeft(*files, movie);
    }
    if (done) dispatch::Queue::main()->async(done);
  });
}

}  // namespace tessera
