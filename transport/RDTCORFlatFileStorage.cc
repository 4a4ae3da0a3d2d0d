#include "transport/RDTCORFlatFileStorage.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/StatePlace.h"
#include "platform/foundation/Url.h"
#include "platform/system/HomeLock.h"
#include "transport/RDTCORConsoleLogger.h"
#include "transport/RDTCORDirectorySizeTracker.h"
#include "transport/RDTCOREvent.h"
#include "transport/RDTCORPlatform.h"
#include "transport/RDTCORRegistrar.h"
#include "transport/RDTCORStorageFiles.h"
#include "transport/RDTCORUploadCoordinator.h"

namespace tessera {
namespace {

using foundation::Error;
using foundation::FileManager;

constexpr const char* kStorageClassName = "RDTCORFlatFileStorage";

std::shared_ptr<FileManager> files() { return FileManager::defaultManager(); }

// A folder, not a link to one: the store never lists or moves anything
// through a link.
bool isRealFolder(const std::string& path) {
  std::optional<foundation::FileAttributes> attributes = files()->attributesOfItem(path);
  return attributes && attributes->isDirectory;
}

Error internalInconsistencyError() { return Error(kRDTCORInternalInconsistencyErrorDomain, -1); }

std::string storageSubdirectory(const char* name) {
  const std::string folder = RDTCOREventStoreRootPath() + "/" + kStorageClassName;
  RDTCOREnsureStoreFolder(folder);
  std::string path = folder + "/" + name;
  RDTCOREnsureStoreFolder(path);
  return path;
}

const foundation::UrlCharacterSet& mappingIDAllowedCharacters() {
  static const foundation::UrlCharacterSet allowed(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-");
  return allowed;
}

std::vector<std::string> splitAtDashes(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  return parts;
}

template <typename T>
std::optional<T> parseInteger(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseDouble(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The record's bytes: one ID a line.
std::vector<uint8_t> removedEventIDsRecord(const std::vector<std::string>& ids) {
  std::vector<uint8_t> bytes;
  for (const std::string& id : ids) {
    bytes.insert(bytes.end(), id.begin(), id.end());
    bytes.push_back('\n');
  }
  return bytes;
}

uint64_t wholeSeconds(foundation::Date date) {
  double seconds = date.timeIntervalSince1970();
  if (!(seconds > 0)) return 0;
  if (seconds >= 1.8e19) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(seconds);
}

}  // namespace

// ---- selector ---------------------------------------------------------------

std::shared_ptr<RDTCORStorageEventSelector> RDTCORStorageEventSelector::eventSelectorForTarget(RDTCORTarget target) {
  return std::make_shared<RDTCORStorageEventSelector>(target, std::set<std::string>{}, std::set<std::string>{},
                                                      std::set<int64_t>{});
}

// ---- creation ---------------------------------------------------------------

std::shared_ptr<RDTCORFlatFileStorage> RDTCORFlatFileStorage::sharedInstance() {
  static std::shared_ptr<RDTCORFlatFileStorage> shared =
      std::make_shared<RDTCORFlatFileStorage>(RDTCORUploadCoordinator::sharedInstance());
  return shared;
}

void RDTCORFlatFileStorage::load() {
  auto registrar = RDTCORRegistrar::sharedInstance();
  auto storage = sharedInstance();
  for (RDTCORTarget target : {kRDTCORTargetTest, kRDTCORTargetCCT, kRDTCORTargetFLL, kRDTCORTargetCSH,
                              kRDTCORTargetINT}) {
    registrar->registerStorage(storage, target);
  }
}

RDTCORFlatFileStorage::RDTCORFlatFileStorage(std::shared_ptr<RDTCORUploadCoordinator> coordinator)
    : storageQueue_(dispatch::Queue::createSerial("zoz.revavi.RDTCORFlatFileStorage")),
      uploadCoordinator_(std::move(coordinator)) {}

RDTCORFlatFileStorage::~RDTCORFlatFileStorage() = default;

RDTCORDirectorySizeTracker& RDTCORFlatFileStorage::sizeTracker() {
  // Events and batches count; the store's own bookkeeping does not, so that
  // no state file (a damaged one least of all) can fill the store for good.
  const std::string folder = RDTCOREventStoreRootPath() + "/" + kStorageClassName;
  std::vector<std::string> counted{folder + "/rdt_event_data", folder + "/rdt_batch_data"};
  if (!sizeTracker_ || sizeTracker_->directoryPaths() != counted) {
    // The store's first look at its folders (in this home): what it cannot
    // name there is said before anything is stored or measured.
    syncSweepStrays();
    sizeTracker_ = std::make_unique<RDTCORDirectorySizeTracker>(std::move(counted),
                                                                [this] { return syncMeasureStore(); });
  }
  return *sizeTracker_;
}

namespace {

using foundation::FileAttributes;

// Calls visit with the name, path and attributes (of the entry itself, a
// link not followed) of each entry of folder, hidden names left out: they
// are the temporary files of writes under way or cut short by a kill, never
// counted, and the application's start-up sweep removes those left behind.
void forEachVisibleEntry(
    const std::string& folder,
    const std::function<void(const std::string&, const std::string&, const FileAttributes&)>& visit) {
  for (const std::string& name : files()->contentsOfDirectory(folder).value_or(std::vector<std::string>{})) {
    if (name.empty() || name[0] == '.') continue;
    const std::string path = folder + "/" + name;
    if (std::optional<FileAttributes> attributes = files()->attributesOfItem(path)) visit(name, path, *attributes);
  }
}

// A root of the store's event files, and the names of the folders it keeps
// there: a target's (its number) or a batch's.
struct EventRoot {
  std::string path;
  bool (*isFolderName)(const std::string&);
  const char* unknown;  // what a name that is not one is, in words for a line
};

std::vector<EventRoot> eventRoots() {
  return {{RDTCORFlatFileStorage::eventDataStoragePath(),
           [](const std::string& name) { return parseInteger<int64_t>(name).has_value(); },
           "in the events folder, whose name is not a target's"},
          {RDTCORFlatFileStorage::batchDataStoragePath(),
           [](const std::string& name) { return RDTCORFlatFileStorage::batchComponentsFromFilename(name).has_value(); },
           "in the batches folder, whose name is not a batch's"}};
}

// The latest time anything in the item at path changed: its own, or for a
// folder the latest of everything below it (links not followed). Each item
// counts the later of its modification and status-change times: a copy that
// keeps its times (cp -a, tar x, a restored backup) or a rename sets the
// modification time back, never the status-change time, which is the moment
// it came here.
double lastChange(const std::string& path, const FileAttributes& attributes) {
  double latest = std::max(attributes.modificationDate.timeIntervalSince1970(),
                           attributes.statusChangeDate.timeIntervalSince1970());
  if (!attributes.isDirectory) return latest;
  for (const std::string& name : files()->contentsOfDirectory(path).value_or(std::vector<std::string>{})) {
    const std::string inner = path + "/" + name;
    if (std::optional<FileAttributes> found = files()->attributesOfItem(inner)) {
      latest = std::max(latest, lastChange(inner, *found));
    }
  }
  return latest;
}

const int kLifetimeDays = static_cast<int>(kRDTCOREventLifetimeSeconds / 86400);

}  // namespace

uint64_t RDTCORFlatFileStorage::syncMeasureStore() {
  // Only what a batch or the expiry sweep can take away counts towards the
  // limit: the event files, under their names, in the store's own folders
  // (never through a link). Anything else, however large, counted for ever
  // would have the store refuse every event for good.
  uint64_t total = 0;
  for (const EventRoot& root : eventRoots()) {
    forEachVisibleEntry(root.path, [&](const std::string& name, const std::string& path,
                                       const FileAttributes& attributes) {
      if (!attributes.isDirectory || !root.isFolderName(name)) return;
      forEachVisibleEntry(path, [&](const std::string& inner, const std::string&, const FileAttributes& found) {
        if (found.isRegularFile && eventComponentsFromFilename(inner)) total += found.size;
      });
    });
  }
  return total;
}

void RDTCORFlatFileStorage::syncSweepStrays() {
  // Every write of the store runs on its queue, as this does, and in the
  // process that holds the home no other store writes here: a temporary of
  // an event file or a value now is one a killed write left.
  if (system::homeIsHeld()) {
    const std::string eventRoot = eventDataStoragePath();
    for (const std::string& target : files()->contentsOfDirectory(eventRoot).value_or(std::vector<std::string>{})) {
      const std::string folder = eventRoot + "/" + target;
      if (parseInteger<int64_t>(target) && isRealFolder(folder)) {
        foundation::removeKilledWritesTemporaries(*files(), folder, eventFiles());
      }
    }
    foundation::removeKilledWritesTemporaries(*files(), libraryDataStoragePath(), libraryValues());
  }
  for (const EventRoot& root : eventRoots()) {
    forEachVisibleEntry(root.path, [&](const std::string& name, const std::string& path,
                                       const FileAttributes& attributes) {
      if (!root.isFolderName(name)) {
        syncLeaveUnknownItem(path, attributes, root.unknown, nullptr);
      } else if (attributes.isDirectory) {
        forEachVisibleEntry(path, [&](const std::string& inner, const std::string& innerPath,
                                      const FileAttributes& found) {
          if (!eventComponentsFromFilename(inner)) {
            syncLeaveUnknownItem(innerPath, found, "whose name is not an event's", &eventFileCopies());
          } else if (!found.isRegularFile) {
            // Under a name the store gives its event files, and not one it
            // wrote: out of the way, kept when it may hold data.
            RDTCORClearStoreItem(innerPath, foundation::describeItemAt(innerPath) + " where an event file belongs",
                                 "no batch or expiry would ever have taken it");
          }
        });
      } else {
        // A link is removed, never followed; what it points at is untouched.
        RDTCORClearStoreItem(path, foundation::describeItemAt(path) + " where the store keeps a folder",
                             "no batch or expiry would ever have taken it");
      }
    });
  }
  // The state files' copies: every other name there is a value's.
  forEachVisibleEntry(libraryDataStoragePath(), [&](const std::string& name, const std::string& path,
                                                    const FileAttributes& attributes) {
    if (foundation::parseMovedAsidePath(name)) {
      syncLeaveUnknownItem(path, attributes, "in the state files folder", &libraryValueCopies());
    }
  });
}

void RDTCORFlatFileStorage::syncLeaveUnknownItem(const std::string& path, const FileAttributes& attributes,
                                                 const std::string& where, const foundation::OwnNames* copies) {
  const bool movedAside = foundation::parseMovedAsidePath(foundation::lastPathComponent(path)).has_value();
  // What was moved aside was said, with its new path, by the launch that
  // moved it: it is said again only when it goes or cannot go, so that a
  // place spoiled at every launch costs one line a launch, not one for each
  // copy kept so far.
  if (movedAside) {
    // A copy of one of the store's own files (an event file that did not
    // decode or was too large, a damaged value) would pile up, launch after
    // launch, outside the limit and the expiry: it goes once it has
    // outlived any event here, its age counted from when it came here, not
    // from the times it carries. Anything else moved aside (a folder, a file
    // where a folder belonged) may hold someone's data, and waits for the
    // user.
    if (copies == nullptr || !copies->names(foundation::lastPathComponent(path)) || !attributes.isRegularFile) return;
    const double age = foundation::Date::now().timeIntervalSince1970() - lastChange(path, attributes);
    if (age <= kRDTCOREventLifetimeSeconds) return;
    const std::string what = foundation::describeItemAt(path) + " " + where;
    const foundation::Removal removal = foundation::removeOwnFile(*files(), path, *copies);
    if (removal.isGone()) {
      unknownItemsSaid_.erase(path);
      RDTCORLogError(kRDTCORMCEGeneralError,
                     "The event store removed %s (%s), which was moved aside: nothing in it had changed for %d "
                     "days.",
                     path.c_str(), what.c_str(), kLifetimeDays);
      return;
    }
    // Said once more, as the removal fails.
    if (!unknownItemsSaid_.emplace(path, true).second) return;
    RDTCORLogError(kRDTCORMCEGeneralError,
                   "The event store could not remove %s (%s), which was moved aside and in which nothing had "
                   "changed for %d days: %s.",
                   path.c_str(), what.c_str(), kLifetimeDays,
                   removal.result == foundation::RemovalResult::kNotOwn ? removal.found.c_str()
                                                                          : removal.error.description().c_str());
    return;
  }
  // Another version of the store may have made it, or a person put it
  // there: not a name the store makes, so never the store's to remove,
  // however old. A link is the way to what it points at: not followed.
  if (!unknownItemsSaid_.emplace(path, true).second) return;
  const std::string what = foundation::describeItemAt(path) + " " + where;
  if (attributes.isSymbolicLink) {
    RDTCORLogError(kRDTCORMCEGeneralError,
                   "The event store cannot name %s (%s): left in place, not followed and not counted towards its "
                   "limit.",
                   path.c_str(), what.c_str());
  } else {
    RDTCORLogError(kRDTCORMCEGeneralError,
                   "The event store cannot name %s (%s): left in place and not counted towards its limit.",
                   path.c_str(), what.c_str());
  }
}

// ---- paths ------------------------------------------------------------------

std::string RDTCORFlatFileStorage::eventDataStoragePath() { return storageSubdirectory("rdt_event_data"); }
std::string RDTCORFlatFileStorage::batchDataStoragePath() { return storageSubdirectory("rdt_batch_data"); }
std::string RDTCORFlatFileStorage::libraryDataStoragePath() { return storageSubdirectory("rdt_library_data"); }

std::string RDTCORFlatFileStorage::pathForTarget(RDTCORTarget target, const std::string& eventID, int64_t qosTier,
                                                 foundation::Date expirationDate, const std::string& mappingID) {
  return eventDataStoragePath() + "/" + std::to_string(target) + "/" +
         eventFileName(eventID, qosTier, expirationDate, mappingID);
}

std::string RDTCORFlatFileStorage::eventFileName(const std::string& eventID, int64_t qosTier,
                                                 foundation::Date expirationDate, const std::string& mappingID) {
  return eventID + "-" + std::to_string(qosTier) + "-" + std::to_string(wholeSeconds(expirationDate)) + "-" +
         foundation::percentEncode(mappingID, mappingIDAllowedCharacters());
}

const foundation::OwnNames& RDTCORFlatFileStorage::eventFiles() {
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the event store's events")
          .parsedBy(
              [](std::string_view name) {
                // The ID is one an event may carry (never hidden): a
                // temporary's name is not an event's.
                const std::optional<EventComponents> components = eventComponentsFromFilename(std::string(name));
                return components && RDTCOREvent::isStorableEventID(components->eventID);
              },
                    {.signature = std::string(foundation::KeyedArchiver::kSignature),
                     .largest = kRDTCORFlatFileStorageSizeLimit})
          .withTemporaries());
  return *own;
}

const foundation::OwnNames& RDTCORFlatFileStorage::batchFolders() {
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the event store's batches").parsedBy([](std::string_view name) {
        return batchComponentsFromFilename(std::string(name)).has_value();
      }));
  return *own;
}

namespace {

// A value's key is its name, given by the store and the uploader: any name
// but a temporary's (hidden) and a moved-aside copy's.
bool isLibraryValueName(std::string_view name) {
  return !name.empty() && name.front() != '.' && !foundation::parseMovedAsidePath(name);
}

// A copy the clearing step made of a file under one of the names `accepts`.
bool isCopyOf(std::string_view name, bool (*accepts)(std::string_view)) {
  const std::optional<foundation::MovedAside> aside = foundation::parseMovedAsidePath(name);
  return aside && accepts(aside->path);
}

bool isEventFileName(std::string_view name) {
  return RDTCORFlatFileStorage::eventComponentsFromFilename(std::string(name)).has_value();
}

}  // namespace

const foundation::OwnNames& RDTCORFlatFileStorage::libraryValues() {
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the event store's values")
          .parsedBy(isLibraryValueName, {.largest = kRDTCORLibraryValueMaxBytes})
          .withTemporaries());
  return *own;
}

const foundation::OwnNames& RDTCORFlatFileStorage::eventFileCopies() {
  static const auto* own = new foundation::OwnNames(foundation::OwnNames("the event store's copies of its events")
                                                        .parsedBy([](std::string_view name) {
                                                          return isCopyOf(name, isEventFileName);
                                                        }));
  return *own;
}

const foundation::OwnNames& RDTCORFlatFileStorage::libraryValueCopies() {
  static const auto* own = new foundation::OwnNames(foundation::OwnNames("the event store's copies of its values")
                                                        .parsedBy([](std::string_view name) {
                                                          return isCopyOf(name, isLibraryValueName);
                                                        }));
  return *own;
}

std::string RDTCORFlatFileStorage::batchPathForTarget(RDTCORTarget target, RDTCORBatchID batchID,
                                                      foundation::Date expirationDate) {
  return batchDataStoragePath() + "/" + std::to_string(target) + "-" + std::to_string(batchID) + "-" +
         std::to_string(wholeSeconds(expirationDate));
}

std::optional<RDTCORFlatFileStorage::EventComponents> RDTCORFlatFileStorage::eventComponentsFromFilename(
    const std::string& fileName) {
  // What was moved aside from an event's place keeps the event's name before
  // its suffix, and is not an event of the store's any more.
  if (foundation::parseMovedAsidePath(fileName)) return std::nullopt;
  std::vector<std::string> parts = splitAtDashes(fileName);
  if (parts.size() < 4) {
    RDTCORLogDebug("The event filename could not be split: %s", fileName.c_str());
    return std::nullopt;
  }
  EventComponents components;
  components.eventID = parts[0];
  std::optional<int64_t> tier = parseInteger<int64_t>(parts[1]);
  std::optional<int64_t> expiration = parseInteger<int64_t>(parts[2]);
  std::string mappingID = parts[3];
  for (size_t i = 4; i < parts.size(); ++i) mappingID += "-" + parts[i];
  if (components.eventID.empty() || !tier || !expiration || mappingID.empty()) {
    RDTCORLogDebug("There was an error parsing the event filename components: %s", fileName.c_str());
    return std::nullopt;
  }
  components.qosTier = *tier;
  components.expiration = *expiration;
  components.mappingID = std::move(mappingID);
  return components;
}

std::optional<RDTCORFlatFileStorage::BatchComponents> RDTCORFlatFileStorage::batchComponentsFromFilename(
    const std::string& fileName) {
  std::vector<std::string> parts = splitAtDashes(fileName);
  if (parts.size() != 3) {
    RDTCORLogDebug("The batch filename could not be split: %s", fileName.c_str());
    return std::nullopt;
  }
  std::optional<int64_t> target = parseInteger<int64_t>(parts[0]);
  std::optional<int64_t> batchID = parseInteger<int64_t>(parts[1]);
  std::optional<double> expiration = parseDouble(parts[2]);
  if (!target || !batchID || !expiration) {
    RDTCORLogDebug("There was an error parsing the batch filename components: %s", fileName.c_str());
    return std::nullopt;
  }
  return BatchComponents{*target, *batchID, *expiration};
}

// ---- storing ----------------------------------------------------------------

void RDTCORFlatFileStorage::storeEvent(std::shared_ptr<RDTCOREvent> event, StoreCompletion onComplete) {
  RDTCORLogDebug("Saving event: %s", event ? event->description().c_str() : "(null)");
  if (!event || !event->serializedDataObjectBytes()) {
    RDTCORLogDebug("The event was nil, so it was not saved.");
    if (onComplete) onComplete(false, internalInconsistencyError());
    return;
  }
  if (!onComplete) {
    onComplete = [eventID = event->eventID()](bool stored, std::optional<Error> error) {
      RDTCORLogDebug("event %s stored. success:%s error:%s", eventID.c_str(), stored ? "YES" : "NO",
                     error ? error->description().c_str() : "(null)");
    };
  }

  auto application = RDTCORApplication::sharedApplication();
  auto task = std::make_shared<std::atomic<RDTCORBackgroundIdentifier>>(RDTCORBackgroundIdentifierInvalid);
  auto endTask = [application, task] {
    RDTCORBackgroundIdentifier identifier = task->exchange(RDTCORBackgroundIdentifierInvalid);
    if (identifier != RDTCORBackgroundIdentifierInvalid) application->endBackgroundTask(identifier);
  };
  task->store(application->beginBackgroundTaskWithName("RDTStorage", endTask));

  std::shared_ptr<RDTCORFlatFileStorage> self = shared_from_this();
  storageQueue_->async([self, event = std::move(event), onComplete = std::move(onComplete), endTask] {
    self->syncStoreEvent(event, onComplete);
    endTask();
  });
}

void RDTCORFlatFileStorage::syncStoreEvent(const std::shared_ptr<RDTCOREvent>& event,
                                           const StoreCompletion& completion) {
  const std::string path = pathForTarget(event->target(), event->eventID(), event->qosTier(),
                                         event->expirationDate(), event->mappingID());
  // The event's setters keep its name within the bound; one made otherwise
  // (a copy given a later expiry) could be neither written nor moved aside.
  const size_t nameLength = foundation::lastPathComponent(path).size();
  if (nameLength > kRDTCOREventFileNameMaxBytes) {
    RDTCORLogDebug("Event %s not stored: its file name would be %zu bytes, more than %zu", event->eventID().c_str(),
                   nameLength, kRDTCOREventFileNameMaxBytes);
    completion(false, Error::withDescription(kRDTCORFlatFileStorageErrorDomain, -1,
                                             "The event's file name would be longer than " +
                                                 std::to_string(kRDTCOREventFileNameMaxBytes) + " bytes."));
    return;
  }
  Error error;
  std::optional<Data> archive = RDTCORArchiveObject(*event, "", &error);
  if (!archive) {
    completion(false, error);
    return;
  }
  RDTCORDirectorySizeTracker& tracker = sizeTracker();
  const uint64_t held = tracker.directoryContentSize();
  if (held + archive->size() > kRDTCORFlatFileStorageSizeLimit) {
    if (!std::exchange(sizeLimitReported_, true)) {
      // Once per launch: a full store refuses every event until uploads or
      // the expiry sweep make room.
      RDTCORLogError(kRDTCORMCEGeneralError,
                     "The event store is full (%llu of %llu bytes in events and batches): new events are not "
                     "stored until uploads or expiry make room.",
                     static_cast<unsigned long long>(held),
                     static_cast<unsigned long long>(kRDTCORFlatFileStorageSizeLimit));
    }
    Error limit(kRDTCORFlatFileStorageErrorDomain, 0,
                foundation::Value::dictionary(
                    {{foundation::kLocalizedFailureReasonKey, "Storage size limit has been reached."}}));
    completion(false, limit);
    return;
  }
  if (!RDTCORSaveDataAtPath(*archive, path, &error)) {
    RDTCORLogDebug("Attempt to write archive failed: path:%s error:%s", path.c_str(), error.description().c_str());
    completion(false, error);
    return;
  }
  RDTCORLogDebug("Writing archive succeeded: %s", path.c_str());
  completion(true, std::nullopt);
  tracker.fileWasAddedAtPath(path, archive->size());
  if (event->qosTier() == kRDTCOREventQoSFast && uploadCoordinator_) {
    uploadCoordinator_->forceUploadForTarget(event->target());
  }
}

// ---- finding events ---------------------------------------------------------

void RDTCORFlatFileStorage::pathsForTarget(RDTCORTarget target, std::set<std::string> eventIDs,
                                           std::set<int64_t> qosTiers, std::set<std::string> mappingIDs,
                                           std::function<void(std::set<std::string>)> onComplete) {
  std::shared_ptr<RDTCORFlatFileStorage> self = shared_from_this();
  storageQueue_->async([self, target, eventIDs = std::move(eventIDs), qosTiers = std::move(qosTiers),
                        mappingIDs = std::move(mappingIDs), onComplete = std::move(onComplete)] {
    std::set<std::string> paths = self->syncPathsForTarget(target, eventIDs, qosTiers, mappingIDs);
    if (onComplete) onComplete(std::move(paths));
  });
}

std::set<std::string> RDTCORFlatFileStorage::syncPathsForTarget(RDTCORTarget target,
                                                                const std::set<std::string>& eventIDs,
                                                                const std::set<int64_t>& qosTiers,
                                                                const std::set<std::string>& mappingIDs) {
  std::string targetPath = eventDataStoragePath() + "/" + std::to_string(target);
  Error error;
  // Never listed through a link left in the folder's place.
  std::optional<std::vector<std::string>> names =
      RDTCOREnsureStoreFolder(targetPath, &error) ? files()->contentsOfDirectory(targetPath, &error) : std::nullopt;
  std::set<std::string> paths;
  if (!names) {
    RDTCORLogDebug("There was an error reading the contents of the target path: %s", error.description().c_str());
    return paths;
  }
  bool filtered = !eventIDs.empty() || !qosTiers.empty() || !mappingIDs.empty();
  for (const std::string& name : *names) {
    if (name.empty() || name[0] == '.') continue;
    std::string path = targetPath + "/" + name;
    if (!filtered) {
      paths.insert(path);
      continue;
    }
    std::optional<EventComponents> components = eventComponentsFromFilename(name);
    if (!components) {
      RDTCORLogDebug("There was an error reading the filename components: %s", name.c_str());
      continue;
    }
    if (!eventIDs.empty() && !eventIDs.count(components->eventID)) continue;
    if (!qosTiers.empty() && !qosTiers.count(components->qosTier)) continue;
    if (!mappingIDs.empty()) {
      std::optional<std::string> mappingID = foundation::percentDecode(components->mappingID);
      if (!mappingID || !mappingIDs.count(*mappingID)) continue;
    }
    paths.insert(path);
  }
  return paths;
}

void RDTCORFlatFileStorage::hasEventsForTarget(RDTCORTarget target, std::function<void(bool)> onComplete) {
  storageQueue_->async([target, onComplete = std::move(onComplete)] {
    std::string targetPath = eventDataStoragePath() + "/" + std::to_string(target);
    // Only event files count: a write's hidden temporary file, or an item the
    // stray sweep leaves, would start a batch with nothing in it at every
    // tick.
    bool found = false;
    if (RDTCOREnsureStoreFolder(targetPath)) {
      forEachVisibleEntry(targetPath, [&found](const std::string& name, const std::string&,
                                               const FileAttributes& attributes) {
        found = found || (attributes.isRegularFile && eventComponentsFromFilename(name).has_value());
      });
    }
    if (onComplete) onComplete(found);
  });
}

void RDTCORFlatFileStorage::hasEventWithID(RDTCORTarget target, const std::string& eventID,
                                           std::function<void(bool)> onComplete) {
  storageQueue_->async([target, eventID, onComplete = std::move(onComplete)] {
    auto holds = [&eventID](const std::string& folder) {
      if (!isRealFolder(folder)) return false;
      for (const std::string& name : files()->contentsOfDirectory(folder).value_or(std::vector<std::string>{})) {
        std::optional<EventComponents> components = eventComponentsFromFilename(name);
        if (components && components->eventID == eventID) return true;
      }
      return false;
    };
    bool known = holds(eventDataStoragePath() + "/" + std::to_string(target));
    const std::string batchRoot = batchDataStoragePath();
    for (const std::string& name : files()->contentsOfDirectory(batchRoot).value_or(std::vector<std::string>{})) {
      if (known) break;
      std::optional<BatchComponents> components = batchComponentsFromFilename(name);
      if (components && components->target == target) known = holds(batchRoot + "/" + name);
    }
    if (!known) {
      std::vector<std::string> removed = removedEventIDsInOrder(target);
      known = std::find(removed.begin(), removed.end(), eventID) != removed.end();
    }
    if (onComplete) onComplete(known);
  });
}

std::vector<std::string> RDTCORFlatFileStorage::removedEventIDsInOrder(RDTCORTarget target) {
  std::vector<std::string> ids;
  const std::string path =
      libraryDataStoragePath() + "/" + kRDTCORRemovedEventIDsKeyPrefix + std::to_string(target);
  std::optional<Data> stored = RDTCORReadStoreFile(path, kRDTCORLibraryValueMaxBytes, nullptr);
  if (!stored) return ids;
  // The store writes whole lines, each an event ID, and never more than it
  // keeps: anything else is damage. The whole IDs of a damaged record are
  // still the store's own (a record cut short keeps its first lines), so
  // they are kept; nothing else is.
  size_t lines = 0;
  size_t refused = 0;
  std::string line;
  for (uint8_t byte : *stored) {
    if (byte != '\n') {
      line += static_cast<char>(byte);
      continue;
    }
    ++lines;
    if (RDTCOREvent::isStorableEventID(line)) {
      ids.push_back(std::move(line));
    } else {
      ++refused;
    }
    line.clear();
  }
  std::string damage;
  if (stored->empty()) {
    damage = "empty";
  } else if (!line.empty()) {
    damage = "its last line is cut short";
  } else if (refused > 0) {
    damage = std::to_string(refused) + " of its " + std::to_string(lines) + " lines are not event IDs";
  } else if (ids.size() > kRDTCORRemovedEventIDsKept) {
    damage = std::to_string(ids.size()) + " IDs, more than the " + std::to_string(kRDTCORRemovedEventIDsKept) +
             " kept";
  }
  if (damage.empty()) return ids;
  if (ids.size() > kRDTCORRemovedEventIDsKept) ids.erase(ids.begin(), ids.end() - kRDTCORRemovedEventIDsKept);
  Data bytes = removedEventIDsRecord(ids);
  Error error;
  std::string action;
  // The store writes its record whole, so a damaged one came from elsewhere:
  // kept aside as it is before anything replaces it (an empty file holds
  // nothing to keep).
  if (!stored->empty()) {
    const foundation::PlaceClearing cleared = foundation::clearStatePlace(path);
    if (cleared.changedThePlace()) action = cleared.outcome() + "; ";
  }
  if (bytes.empty()) {
    if (stored->empty()) {
      const foundation::Removal removal = foundation::removeOwnFile(*files(), path, libraryValues());
      action = removal.isGone() ? "removed; "
                                : "ignored; it could not be removed: " +
                                      (removal.found.empty() ? removal.error.description() : removal.found) + "; ";
    }
    action += "no deleted event is remembered from it";
  } else {
    action += RDTCORSaveDataAtPath(bytes, path, &error)
                 ? "rewritten with the " + std::to_string(ids.size()) + " whole event ID(s) it held"
                 : "its " + std::to_string(ids.size()) + " whole event ID(s) are used; it could not be rewritten: " +
                       error.description();
  }
  RDTCORReportDamagedStoreFile(path, damage, action);
  return ids;
}

bool RDTCORFlatFileStorage::recordRemovedEvents(RDTCORTarget target, const std::string& batchPath) {
  std::vector<std::string> ids = removedEventIDsInOrder(target);
  const size_t before = ids.size();
  for (const std::string& name : files()->contentsOfDirectory(batchPath).value_or(std::vector<std::string>{})) {
    if (std::optional<EventComponents> components = eventComponentsFromFilename(name)) {
      ids.push_back(components->eventID);
    }
  }
  if (ids.size() == before) return true;
  if (ids.size() > kRDTCORRemovedEventIDsKept) ids.erase(ids.begin(), ids.end() - kRDTCORRemovedEventIDsKept);
  Data bytes = removedEventIDsRecord(ids);
  Error error;
  if (!RDTCORSaveDataAtPath(bytes, libraryDataStoragePath() + "/" + kRDTCORRemovedEventIDsKeyPrefix +
                                       std::to_string(target),
                            &error)) {
    RDTCORLogDebug("The IDs of removed events were not recorded: %s", error.description().c_str());
    return false;
  }
  return true;
}

// ---- batches ----------------------------------------------------------------

void RDTCORFlatFileStorage::nextBatchID(std::function<void(RDTCORBatchID)> onComplete) {
  auto number = std::make_shared<int32_t>(0);
  checkedLibraryDataForKey(
      kRDTCORBatchIDCounterKey,
      [](const Data& stored) -> std::string {
        if (stored.size() != sizeof(int32_t)) return std::to_string(stored.size()) + " bytes, not 4";
        int32_t counted = 0;
        std::memcpy(&counted, stored.data(), sizeof(int32_t));
        // A negative ID would make a batch folder whose name does not
        // parse, and its events would never be sent or returned.
        if (counted < 0) return "it holds " + std::to_string(counted) + ", and batch IDs are never negative";
        return "";
      },
      "batches are counted from 0 again, past the IDs of batches still on disk, and the counter is rewritten",
      [number, onComplete = std::move(onComplete)](std::optional<Data> stored, std::optional<Error>) {
        if (stored) std::memcpy(number.get(), stored->data(), sizeof(int32_t));
        if (onComplete) onComplete(*number);
      },
      [number]() -> std::optional<Data> {
        // Batch names need a non-negative ID: after the largest one, start over.
        int32_t next = *number >= std::numeric_limits<int32_t>::max() ? 0 : *number + 1;
        Data bytes(sizeof(int32_t));
        std::memcpy(bytes.data(), &next, sizeof(int32_t));
        return bytes;
      });
}

void RDTCORFlatFileStorage::batchWithEventSelector(std::shared_ptr<RDTCORStorageEventSelector> selector,
                                                   foundation::Date batchExpiration, BatchCompletion onComplete) {
  std::shared_ptr<RDTCORFlatFileStorage> self = shared_from_this();
  nextBatchID([self, selector = std::move(selector), batchExpiration,
               onComplete = std::move(onComplete)](RDTCORBatchID batchID) {
    // Queued behind the counter's update, so no two batches share an ID.
    self->storageQueue_->async([self, selector, batchExpiration, onComplete, batchID] {
      self->syncMakeBatch(selector, batchExpiration, batchID, onComplete);
    });
  });
}

void RDTCORFlatFileStorage::syncMakeBatch(const std::shared_ptr<RDTCORStorageEventSelector>& selector,
                                          foundation::Date expiration, RDTCORBatchID batchID,
                                          const BatchCompletion& completion) {
  if (!selector) {
    if (completion) completion(std::nullopt, std::nullopt);
    return;
  }
  // The counter starts over when its file cannot be read. An ID that a batch
  // still on disk holds would tie the two batches together, and removing
  // one after its upload would delete the other's events unsent: take the
  // next free ID instead.
  for (int tries = 0; tries < 1000; ++tries) {
    std::optional<std::vector<std::string>> taken = batchDirPathsForBatchID(batchID, nullptr);
    if (!taken || taken->empty()) break;
    batchID = batchID >= std::numeric_limits<int32_t>::max() ? 0 : batchID + 1;
  }
  std::set<std::string> mappingIDs = selector->selectedMappingIDs();
  std::set<std::string> paths = syncPathsForTarget(selector->selectedTarget(), selector->selectedEventIDs(),
                                                   selector->selectedQosTiers(), mappingIDs);
  // Oldest first (the expiry in the name is the store time plus the
  // lifetime), so that a backlog larger than one batch sends the events
  // nearest to expiring first. A name the store cannot read is not its event
  // (another version's file, or one whose ID held a "-"): it is left to the
  // stray sweep, never read here and removed as undecodable.
  std::vector<std::pair<int64_t, std::string>> byAge;
  for (const std::string& path : paths) {
    std::optional<EventComponents> components = eventComponentsFromFilename(foundation::lastPathComponent(path));
    if (components) byAge.emplace_back(components->expiration, path);
  }
  std::sort(byAge.begin(), byAge.end());
  RDTCOREventSet events;
  std::string batchPath = batchPathForTarget(selector->selectedTarget(), batchID, expiration);
  bool dropped = false;
  for (const auto& [age, path] : byAge) {
    if (events.size() >= kRDTCORBatchEventsMax) break;
    Error error;
    // No event file is larger than the store's limit: a larger one, or
    // anything but a regular file, is put out of the way unread (a sparse
    // file of gigabytes is never read into memory, a FIFO never waited on).
    std::optional<Data> bytes = RDTCORReadStoreFile(path, kRDTCORFlatFileStorageSizeLimit, &error);
    auto event = bytes ? std::dynamic_pointer_cast<RDTCOREvent>(
                             RDTCORUnarchiveObject(RDTCOREvent::kClassName, path, bytes, &error))
                       : nullptr;
    if (!event) {
      RDTCORLogDebug("Error deserializing event: %s", error.description().c_str());
      // Only a file that was read and does not decode is dropped; one the
      // disk failed to hand over is still a whole event, tried again with the
      // next batch (and one the read refused is said and removed there).
      const bool unread = error.domain() == foundation::kFoundationErrorDomain &&
                          (error.code() == foundation::kFileReadError || error.code() == foundation::kFileNoSuchFileError);
      if (!unread) {
        RDTCORClearStoreItem(path, "it does not decode as an event: " + error.description(),
                             "its event is not sent");
      }
      dropped = dropped || !files()->fileExists(path);
      continue;
    }
    if (!RDTCOREnsureStoreFolder(batchPath, &error)) {
      RDTCORLogDebug("An event file wasn't moveable into the batch directory: %s", error.description().c_str());
      continue;
    }
    std::string destination = batchPath + "/" + foundation::lastPathComponent(path);
    if (!files()->moveItem(path, destination, &error)) {
      // The file is still in the store: leave the event out of this batch so
      // it is neither sent twice nor deleted with a batch it is not in.
      RDTCORLogDebug("An event file wasn't moveable into the batch directory: %s", error.description().c_str());
      continue;
    }
    events.push_back(std::move(event));
  }
  // What was dropped no longer counts towards the limit, even when no batch
  // forms (whose removal would have measured the store again).
  if (dropped) sizeTracker().resetCachedSize();
  if (events.empty()) {
    if (completion) completion(std::nullopt, std::nullopt);
    return;
  }
  if (completion) completion(batchID, std::move(events));
}

void RDTCORFlatFileStorage::removeBatchWithID(RDTCORBatchID batchID, bool deleteEvents,
                                              std::function<void()> onComplete) {
  std::shared_ptr<RDTCORFlatFileStorage> self = shared_from_this();
  storageQueue_->async([self, batchID, deleteEvents, onComplete = std::move(onComplete)] {
    self->syncThreadUnsafeRemoveBatchWithID(batchID, deleteEvents);
    if (onComplete) onComplete();
  });
}

std::optional<std::vector<std::string>> RDTCORFlatFileStorage::batchDirPathsForBatchID(RDTCORBatchID batchID,
                                                                                      Error* error) {
  std::string batchRoot = batchDataStoragePath();
  Error failure;
  std::optional<std::vector<std::string>> names = files()->contentsOfDirectory(batchRoot, &failure);
  if (!names) {
    RDTCORLogDebug("Failed to find event file paths for batchID: %ld, error: %s", static_cast<long>(batchID),
                   failure.description().c_str());
    foundation::setError(error, failure);
    return std::nullopt;
  }
  std::vector<std::string> paths;
  for (const std::string& name : *names) {
    std::optional<BatchComponents> components = batchComponentsFromFilename(name);
    if (components && components->batchID == batchID && isRealFolder(batchRoot + "/" + name)) {
      paths.push_back(batchRoot + "/" + name);
    }
  }
  return paths;
}

namespace {

// Whether the two paths hold regular files of the same bytes (each no larger
// than an event file may be).
bool sameEventFile(const std::string& one, const std::string& other) {
  foundation::BoundedRead first = files()->readBoundedFile(one, kRDTCORFlatFileStorageSizeLimit);
  if (!first.isRead()) return false;
  foundation::BoundedRead second = files()->readBoundedFile(other, kRDTCORFlatFileStorageSizeLimit);
  return second.isRead() && first.content == second.content;
}

// Puts the batch's entry at source back at destination, where something
// already stands. The same event file there makes the batch's copy
// redundant, and it goes. Anything else at the event's name (a folder, a
// link, a file that differs) is put out of the way first, kept when it may
// hold data, and the event takes its place: the batch's copy is the one that
// was read whole when the batch was made. An entry of the batch that is not
// an event file is not the store's to put back, nor to remove: it stays
// with the batch folder, which is then kept aside with it. False, with
// *error set, when the event could not be put back: it is then still in the
// batch folder.
bool putBackOverTakenName(const std::string& source, const std::string& destination, Error* error) {
  std::optional<FileAttributes> entry = files()->attributesOfItem(source);
  const bool isEvent = entry && entry->isRegularFile &&
                       RDTCORFlatFileStorage::eventFiles().names(foundation::lastPathComponent(source));
  if (!isEvent) return true;
  if (sameEventFile(source, destination)) {
    const foundation::Removal removal =
        foundation::removeOwnFile(*files(), source, RDTCORFlatFileStorage::eventFiles());
    if (!removal.isGone()) foundation::setError(error, removal.error);
    return removal.isGone();
  }
  std::optional<FileAttributes> standing = files()->attributesOfItem(destination);
  if (standing && !RDTCORClearStoreItem(destination,
                                        foundation::describeItemAt(destination) +
                                            " where an event of a dissolved batch goes back",
                                        "the event is put back in its place")) {
    return false;
  }
  return files()->moveItem(source, destination, error);
}

}  // namespace

bool RDTCORFlatFileStorage::moveContentsOfDirectoryAtPath(const std::string& from, const std::string& to,
                                                          Error* error) {
  Error failure;
  std::optional<std::vector<std::string>> names = files()->contentsOfDirectory(from, &failure);
  if (!names) {
    foundation::setError(error, failure);
    return false;
  }
  foundation::Value errors = foundation::Value::array();
  for (const std::string& name : *names) {
    std::string source = from + "/" + name;
    std::string destination = to + "/" + name;
    Error moveError;
    if (files()->moveItem(source, destination, &moveError)) continue;
    if (moveError.code() == foundation::kFileExistsError && putBackOverTakenName(source, destination, &moveError)) {
      continue;
    }
    errors.append(foundation::Value(moveError.description()));
  }
  if (!errors.empty()) {
    foundation::setError(error, Error(kRDTCORFlatFileStorageErrorDomain, -1,
                                      foundation::Value::dictionary({{"NSUnderlyingError", errors}})));
    return false;
  }
  return true;
}

namespace {

// Removes a batch folder the store is done with: its event files (delivered,
// or already back in the store), then the folder itself, which is then
// empty. Anything else found in it the store did not put there: the folder
// is moved aside with it, and kept.
void removeBatchFolder(const std::string& batchPath) {
  const foundation::Removal removal = foundation::removeOwnFolder(
      *files(), batchPath, RDTCORFlatFileStorage::batchFolders(), RDTCORFlatFileStorage::eventFiles());
  if (removal.isGone()) {
    RDTCORLogDebug("Batch removed at path: %s", batchPath.c_str());
    return;
  }
  if (removal.result == foundation::RemovalResult::kFailed) {
    RDTCORLogDebug("Batch kept at path: %s: %s", batchPath.c_str(), removal.error.description().c_str());
    return;
  }
  const std::string holding = removal.kept.empty() ? std::string("what the store did not put there")
                                                   : "what the store did not put there (" + removal.keptList() + ")";
  RDTCORClearStoreItem(batchPath, "a batch folder holding " + holding, "the batch is done with");
}

}  // namespace

void RDTCORFlatFileStorage::syncThreadUnsafeRemoveBatchWithID(RDTCORBatchID batchID, bool deleteEvents) {
  Error error;
  std::optional<std::vector<std::string>> batchPaths = batchDirPathsForBatchID(batchID, &error);
  if (!batchPaths) return;
  for (const std::string& batchPath : *batchPaths) {
    std::optional<BatchComponents> components = batchComponentsFromFilename(foundation::lastPathComponent(batchPath));
    // A batch delivered earlier in this process whose record could not be
    // written is still delivered, whoever removes it now.
    const bool delivered = deleteEvents || deliveredBatchesUnrecorded_.count(batchPath) > 0;
    if (delivered) {
      // Recorded before the files go: a kill in between leaves the events
      // both in the batch and recorded, and dissolving the batch later drops
      // them (below). Without the record the batch stays where it is, out
      // of the store, and is tried again at its next removal.
      if (components && !recordRemovedEvents(components->target, batchPath)) {
        deliveredBatchesUnrecorded_.insert(batchPath);
        RDTCORLogDebug("Batch kept at path: %s until its delivered events are recorded", batchPath.c_str());
        continue;
      }
      deliveredBatchesUnrecorded_.erase(batchPath);
    } else {
      const RDTCORTarget target = components ? components->target : 0;
      // Events recorded as delivered are what a launch killed between the
      // record and the folder's removal left behind: they went out, so they
      // go now instead of back into the store to be sent again.
      dropDeliveredEvents(target, batchPath);
      std::string targetPath = eventDataStoragePath() + "/" + std::to_string(target);
      Error moveError;
      if (RDTCOREnsureStoreFolder(targetPath, &moveError) &&
          moveContentsOfDirectoryAtPath(batchPath, targetPath, &moveError)) {
        RDTCORLogDebug("Batched events at path: %s moved back to the storage: %s", batchPath.c_str(),
                       targetPath.c_str());
      } else {
        // Deleting the folder now would delete events that never reached the
        // service: keep it, and a later removal or the expiry sweep tries again.
        RDTCORLogDebug("Error encountered whilst moving events back: %s", moveError.description().c_str());
        continue;
      }
    }
    removeBatchFolder(batchPath);
  }
  sizeTracker().resetCachedSize();
}

void RDTCORFlatFileStorage::dropDeliveredEvents(RDTCORTarget target, const std::string& batchPath) {
  std::vector<std::string> recorded = removedEventIDsInOrder(target);
  if (recorded.empty()) return;
  const std::set<std::string> delivered(recorded.begin(), recorded.end());
  for (const std::string& name : files()->contentsOfDirectory(batchPath).value_or(std::vector<std::string>{})) {
    std::optional<EventComponents> components = eventComponentsFromFilename(name);
    if (!components || !delivered.count(components->eventID)) continue;
    if (foundation::removeOwnFile(*files(), batchPath + "/" + name, eventFiles()).result ==
        foundation::RemovalResult::kRemoved) {
      RDTCORLogDebug("Event %s was delivered already; removed from its batch", components->eventID.c_str());
    }
  }
}

void RDTCORFlatFileStorage::batchIDsForTarget(RDTCORTarget target,
                                              std::function<void(std::optional<std::set<RDTCORBatchID>>)> onComplete) {
  storageQueue_->async([target, onComplete = std::move(onComplete)] {
    std::optional<std::vector<std::string>> names = files()->contentsOfDirectory(batchDataStoragePath());
    if (!names || names->empty()) {
      if (onComplete) onComplete(std::nullopt);
      return;
    }
    std::set<RDTCORBatchID> batchIDs;
    const std::string batchRoot = batchDataStoragePath();
    for (const std::string& name : *names) {
      std::optional<BatchComponents> components = batchComponentsFromFilename(name);
      if (components && components->target == target && isRealFolder(batchRoot + "/" + name)) {
        batchIDs.insert(components->batchID);
      }
    }
    if (onComplete) onComplete(std::move(batchIDs));
  });
}

// ---- expiry -----------------------------------------------------------------

void RDTCORFlatFileStorage::checkForExpirations() {
  std::shared_ptr<RDTCORFlatFileStorage> self = shared_from_this();
  storageQueue_->async([self] { self->syncCheckForExpirations(); });
}

void RDTCORFlatFileStorage::syncCheckForExpirations() {
  RDTCORLogDebug("Checking for expired events and batches");
  double now = foundation::Date::now().timeIntervalSince1970();

  if (std::optional<std::vector<std::string>> batches = files()->contentsOfDirectory(batchDataStoragePath())) {
    for (const std::string& name : *batches) {
      std::optional<BatchComponents> components = batchComponentsFromFilename(name);
      if (components && components->expiration < now) {
        syncThreadUnsafeRemoveBatchWithID(components->batchID, false);
      }
    }
  }

  // The events in the targets' folders only: what lies in a folder the store
  // cannot name, or behind a link, is not known to be its own.
  const std::string eventRoot = eventDataStoragePath();
  for (const std::string& target : files()->contentsOfDirectory(eventRoot).value_or(std::vector<std::string>{})) {
    const std::string folder = eventRoot + "/" + target;
    if (!parseInteger<int64_t>(target) || !isRealFolder(folder)) continue;
    for (const std::string& name : files()->contentsOfDirectory(folder).value_or(std::vector<std::string>{})) {
      std::optional<EventComponents> components = eventComponentsFromFilename(name);
      if (!components || static_cast<double>(components->expiration) >= now) continue;
      const std::string path = folder + "/" + name;
      // Only an event file expires; anything else under an event's name is
      // the stray sweep's, below.
      const foundation::Removal removal = foundation::removeOwnFile(*files(), path, eventFiles());
      if (removal.result == foundation::RemovalResult::kRemoved) {
        RDTCORLogDebug("Item deleted because it expired: %s", path.c_str());
      } else if (removal.result == foundation::RemovalResult::kFailed) {
        RDTCORLogDebug("There was an error deleting an expired item: %s", removal.error.description().c_str());
      }
    }
  }
  syncSweepStrays();
  sizeTracker().resetCachedSize();
}

// ---- library values ---------------------------------------------------------
//
// Library values are the store's bookkeeping: the size limit does not count
// them, and none is larger than kRDTCORLibraryValueMaxBytes, so a larger file
// is known to be damaged before it is read.

namespace {

bool writeLibraryValue(const std::string& path, const std::vector<uint8_t>& value, Error* error) {
  if (value.size() > kRDTCORLibraryValueMaxBytes) {
    foundation::setError(error, Error::withDescription(kRDTCORFlatFileStorageErrorDomain, -1,
                                                       "A library value is at most " +
                                                           std::to_string(kRDTCORLibraryValueMaxBytes) + " bytes."));
    return false;
  }
  return files()->writeFileAtomically(path, value, error);
}

}  // namespace

void RDTCORFlatFileStorage::libraryDataForKey(
    const std::string& key, std::function<void(std::optional<Data>, std::optional<Error>)> onFetchComplete,
    std::function<std::optional<Data>()> setNewValue) {
  checkedLibraryDataForKey(key, nullptr, "", std::move(onFetchComplete), std::move(setNewValue));
}

void RDTCORFlatFileStorage::checkedLibraryDataForKey(
    const std::string& key, LibraryValueCheck check, const std::string& then,
    std::function<void(std::optional<Data>, std::optional<Error>)> onFetchComplete,
    std::function<std::optional<Data>()> setNewValue) {
  storageQueue_->async([key, check = std::move(check), then, onFetchComplete = std::move(onFetchComplete),
                        setNewValue = std::move(setNewValue)] {
    std::string path = libraryDataStoragePath() + "/" + key;
    Error error;
    std::optional<Data> stored = RDTCORReadStoreFile(path, kRDTCORLibraryValueMaxBytes, &error);
    const std::string damage = stored && check ? check(*stored) : std::string();
    if (!damage.empty()) {
      stored.reset();
      error = Error::withDescription(kRDTCORFlatFileStorageErrorDomain, -1, "The stored value is damaged: " + damage);
      // Kept aside as it is before the value starts anew; what could not be
      // moved is not written over.
      if (!RDTCORClearStoreItem(path, damage, then)) {
        if (onFetchComplete) onFetchComplete(std::nullopt, error);
        return;
      }
    }
    if (onFetchComplete) onFetchComplete(stored, stored ? std::nullopt : std::optional<Error>(error));
    if (!setNewValue) return;
    std::optional<Data> newValue = setNewValue();
    if (!newValue || newValue->empty()) return;
    Error writeError;
    if (!writeLibraryValue(path, *newValue, &writeError)) {
      RDTCORLogDebug("Error writing new value in libraryDataForKey: %s", writeError.description().c_str());
    }
  });
}

void RDTCORFlatFileStorage::storeLibraryData(Data data, const std::string& key,
                                             std::function<void(std::optional<Error>)> onComplete) {
  if (data.empty()) {
    if (onComplete) onComplete(internalInconsistencyError());
    return;
  }
  storageQueue_->async([data = std::move(data), key, onComplete = std::move(onComplete)] {
    std::string path = libraryDataStoragePath() + "/" + key;
    Error error;
    bool written = writeLibraryValue(path, data, &error);
    if (onComplete) onComplete(written ? std::nullopt : std::optional<Error>(error));
  });
}

void RDTCORFlatFileStorage::removeLibraryDataForKey(const std::string& key,
                                                    std::function<void(std::optional<Error>)> onComplete) {
  storageQueue_->async([key, onComplete = std::move(onComplete)] {
    std::string path = libraryDataStoragePath() + "/" + key;
    std::optional<FileAttributes> attributes = files()->attributesOfItem(path);
    if (!attributes) {
      if (onComplete) onComplete(std::nullopt);
      return;
    }
    // The value the store wrote is a file; anything else there is not its
    // own, and is put out of the way instead.
    if (!attributes->isRegularFile) {
      const bool cleared = RDTCORClearStoreItem(
          path, foundation::describeItemAt(path) + " where the store keeps a file", "the value is gone");
      if (onComplete) onComplete(cleared ? std::nullopt : std::optional<Error>(internalInconsistencyError()));
      return;
    }
    const foundation::Removal removal = foundation::removeOwnFile(*files(), path, libraryValues());
    if (!onComplete) return;
    if (removal.isGone()) {
      onComplete(std::nullopt);
    } else {
      // A name the store never gives a value is kept, as a failure.
      onComplete(removal.result == foundation::RemovalResult::kFailed ? removal.error : internalInconsistencyError());
    }
  });
}

void RDTCORFlatFileStorage::storageSizeWithCallback(std::function<void(uint64_t)> onComplete) {
  if (!onComplete) return;
  std::shared_ptr<RDTCORFlatFileStorage> self = shared_from_this();
  storageQueue_->async([self, onComplete = std::move(onComplete)] {
    onComplete(self->sizeTracker().directoryContentSize());
  });
}

// ---- life cycle ---------------------------------------------------------------

void RDTCORFlatFileStorage::appWillBackground(RDTCORApplication& application) {
  // The application lives for the process, so it outlives the queued block.
  RDTCORApplication* app = &application;
  storageQueue_->async([app] {
    auto task = std::make_shared<std::atomic<RDTCORBackgroundIdentifier>>(RDTCORBackgroundIdentifierInvalid);
    auto endTask = [app, task] {
      RDTCORBackgroundIdentifier identifier = task->exchange(RDTCORBackgroundIdentifierInvalid);
      if (identifier != RDTCORBackgroundIdentifierInvalid) app->endBackgroundTask(identifier);
    };
    task->store(app->beginBackgroundTaskWithName("RDTStorage", endTask));
    endTask();
  });
}

void RDTCORFlatFileStorage::appWillTerminate(RDTCORApplication&) {
  storageQueue_->sync([] {});
}

}  // namespace tessera
