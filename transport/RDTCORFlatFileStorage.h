// RDTCORFlatFileStorage: the event store on disk, one file per event, shared
// by every target. An event's file name carries its routing (ID, tier,
// expiry, mapping ID) under a folder per target; an upload moves the selected
// files into a batch folder and afterwards deletes it, or moves its events
// back. The store's events and batches hold at most 20,000,000 bytes; it
// sweeps expired events and batches, and keeps small named values ("library
// data") for the uploader and its own bookkeeping, which the limit does not
// count. A value file larger than any the store writes, or holding what the
// store never writes, is damaged: it is moved aside and kept, never trusted,
// and a line at the default level names it.
//
// Layout under Caches/revavi-sdks-events/RDTCORFlatFileStorage:
//   rdt_event_data/<target>/<eventID>-<tier>-<expiry s>-<percent-encoded mapping ID>
//   rdt_batch_data/<target>-<batch ID>-<expiry s>/<event files>
//   rdt_library_data/<key>
// What the store makes there, and so all it ever removes, is declared once
// below (eventFiles(), batchFolders(), libraryValues() and their copies).
//
// Thread-safety: every method may be called from any thread. All file work
// runs on the storage queue, one operation at a time in the order queued, and
// completions run there (those given at once for invalid arguments run on the
// caller's thread). Methods named sync... and the size tracker belong to the
// storage queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "transport/RDTCORStorageFiles.h"
#include "transport/RDTCORStorageProtocol.h"

namespace tessera::dispatch {
class Queue;
}

namespace tessera {

class RDTCORDirectorySizeTracker;
class RDTCORUploadCoordinator;

// The largest library value the store writes; a larger file is damaged. The
// record of removed event IDs (256 IDs of at most 255 bytes, one a line) fits.
inline constexpr uint64_t kRDTCORLibraryValueMaxBytes = 65536;
inline constexpr const char* kRDTCORFlatFileStorageErrorDomain = "RDTCORFlatFileStorage";
// The internal-inconsistency error of invalid arguments (code -1).
inline constexpr const char* kRDTCORInternalInconsistencyErrorDomain = "NSInternalInconsistencyException";
inline constexpr const char* kRDTCORBatchIDCounterKey = "RDTCORFlatFileStorageBatchIDCounter";
// Library values, one per target ("<prefix><target>"), that keep the IDs of
// the last kRDTCORRemovedEventIDsKept events deleted with their batch, one a
// line: what hasEventWithID remembers after the service answered. A delivered
// batch goes only once its IDs are recorded, and a batch dissolved later
// drops the events the record holds, so a kill between the two neither
// loses an event nor sends it again. When the record cannot be written the
// batch stays, out of the store, until a later removal in the same process
// records it; a process that ends first leaves it to the next launch, which
// dissolves it and sends its events a second time (a second copy, never a
// lost one).
inline constexpr const char* kRDTCORRemovedEventIDsKeyPrefix = "RDTCORFlatFileStorageRemovedEventIDs-";
inline constexpr size_t kRDTCORRemovedEventIDsKept = 256;
// The most events a batch takes: all of a delivered batch's IDs must fit in
// the record at once, or a kill between the record and the folder's removal
// would send the ones trimmed from it again. The oldest events go first; the
// rest wait for the next batch.
inline constexpr size_t kRDTCORBatchEventsMax = kRDTCORRemovedEventIDsKept;

class RDTCORFlatFileStorage final : public RDTCORStorageProtocol,
                                    public std::enable_shared_from_this<RDTCORFlatFileStorage> {
 public:
  // What an event file's name says.
  struct EventComponents {
    std::string eventID;
    int64_t qosTier = 0;
    int64_t expiration = 0;  // seconds since 1970
    std::string mappingID;   // percent-encoded
  };
  // What a batch folder's name says.
  struct BatchComponents {
    RDTCORTarget target = 0;
    RDTCORBatchID batchID = 0;
    double expiration = 0;  // seconds since 1970
  };

  // The shared storage; making it makes the shared coordinator.
  static std::shared_ptr<RDTCORFlatFileStorage> sharedInstance();
  // Registers the shared storage for targets 999-1003 (before the
  // transport's load starts the upload timer).
  static void load();

  // A storage that tells coordinator (may be null) about immediate events.
  explicit RDTCORFlatFileStorage(std::shared_ptr<RDTCORUploadCoordinator> coordinator);
  ~RDTCORFlatFileStorage() override;
  RDTCORFlatFileStorage(const RDTCORFlatFileStorage&) = delete;
  RDTCORFlatFileStorage& operator=(const RDTCORFlatFileStorage&) = delete;

  void storeEvent(std::shared_ptr<RDTCOREvent> event, StoreCompletion onComplete) override;
  void hasEventsForTarget(RDTCORTarget target, std::function<void(bool)> onComplete) override;
  void hasEventWithID(RDTCORTarget target, const std::string& eventID, std::function<void(bool)> onComplete) override;
  void batchWithEventSelector(std::shared_ptr<RDTCORStorageEventSelector> selector, foundation::Date batchExpiration,
                              BatchCompletion onComplete) override;
  void removeBatchWithID(RDTCORBatchID batchID, bool deleteEvents, std::function<void()> onComplete) override;
  void batchIDsForTarget(RDTCORTarget target,
                         std::function<void(std::optional<std::set<RDTCORBatchID>>)> onComplete) override;
  void checkForExpirations() override;
  void storeLibraryData(Data data, const std::string& key,
                        std::function<void(std::optional<foundation::Error>)> onComplete) override;
  void libraryDataForKey(const std::string& key,
                         std::function<void(std::optional<Data>, std::optional<foundation::Error>)> onFetchComplete,
                         std::function<std::optional<Data>()> setNewValue) override;
  void checkedLibraryDataForKey(
      const std::string& key, LibraryValueCheck check, const std::string& then,
      std::function<void(std::optional<Data>, std::optional<foundation::Error>)> onFetchComplete,
      std::function<std::optional<Data>()> setNewValue) override;
  void removeLibraryDataForKey(const std::string& key,
                               std::function<void(std::optional<foundation::Error>)> onComplete) override;
  void storageSizeWithCallback(std::function<void(uint64_t)> onComplete) override;

  bool respondsToAppWillBackground() const override { return true; }
  bool respondsToAppWillTerminate() const override { return true; }
  // A momentary background task.
  void appWillBackground(RDTCORApplication& application) override;
  // Returns when everything queued before it is done.
  void appWillTerminate(RDTCORApplication& application) override;

  // The three folders (created when asked for) and the two path builders.
  static std::string eventDataStoragePath();
  static std::string batchDataStoragePath();
  static std::string libraryDataStoragePath();
  static std::string pathForTarget(RDTCORTarget target, const std::string& eventID, int64_t qosTier,
                                   foundation::Date expirationDate, const std::string& mappingID);
  // The name of an event's file (the last part of pathForTarget).
  static std::string eventFileName(const std::string& eventID, int64_t qosTier, foundation::Date expirationDate,
                                   const std::string& mappingID);
  static std::string batchPathForTarget(RDTCORTarget target, RDTCORBatchID batchID, foundation::Date expirationDate);

  // Queued: the full paths of the target's event files that pass the
  // filters (empty sets do not filter; mapping IDs are given in plain text).
  void pathsForTarget(RDTCORTarget target, std::set<std::string> eventIDs, std::set<int64_t> qosTiers,
                      std::set<std::string> mappingIDs, std::function<void(std::set<std::string>)> onComplete);
  // Queued: the ID the next batch takes (the stored counter, 0 at first),
  // counting the counter up.
  void nextBatchID(std::function<void(RDTCORBatchID)> onComplete);
  static std::optional<EventComponents> eventComponentsFromFilename(const std::string& fileName);
  static std::optional<BatchComponents> batchComponentsFromFilename(const std::string& fileName);
  // The names the store makes, for the one removal step
  // (foundation/OwnFiles.h), which removes nothing else: its event files (in
  // a target's and a batch's folder), its batch folders, its values and the
  // temporaries of their writes, and the copies of those files the store
  // itself moved aside when they were damaged ("<name>.moved-aside-<n>").
  static const foundation::OwnNames& eventFiles();
  static const foundation::OwnNames& batchFolders();
  static const foundation::OwnNames& libraryValues();
  static const foundation::OwnNames& eventFileCopies();
  static const foundation::OwnNames& libraryValueCopies();
  // The batch folders (of any target) with the batch ID; none, with *error
  // set, when the batch folder cannot be listed.
  std::optional<std::vector<std::string>> batchDirPathsForBatchID(RDTCORBatchID batchID, foundation::Error* error);
  // Moves every entry of from into to under its name. Where the name is
  // taken in to, the same event file there makes the entry redundant and it
  // is dropped from from; anything else there is put out of the way first
  // (RDTCORClearStoreItem: kept when it may hold data, with the damaged-file
  // line) and the event moved in. No event is dropped for what stands at its
  // name; one that cannot be moved stays in from, and the call fails.
  bool moveContentsOfDirectoryAtPath(const std::string& from, const std::string& to, foundation::Error* error);
  // REQUIRES: on the storage queue.
  void syncThreadUnsafeRemoveBatchWithID(RDTCORBatchID batchID, bool deleteEvents);
  // The record of the target's removed event IDs, oldest first; and adding
  // the IDs of the events in a batch folder about to be deleted (false when
  // the record could not be written).
  // REQUIRES: on the storage queue.
  static std::vector<std::string> removedEventIDsInOrder(RDTCORTarget target);
  static bool recordRemovedEvents(RDTCORTarget target, const std::string& batchPath);
  // Removes from a batch folder about to be dissolved the events whose IDs
  // the target's record holds.
  // REQUIRES: on the storage queue.
  static void dropDeliveredEvents(RDTCORTarget target, const std::string& batchPath);

  // Made, the first time and for each new home, after a sweep of strays.
  // REQUIRES: on the storage queue.
  RDTCORDirectorySizeTracker& sizeTracker();
  // The bytes of the regular files under event names in the store's own
  // target and batch folders (a link in a folder's place is not followed):
  // what a batch or the expiry sweep can take away. Nothing else counts, and
  // nothing is changed.
  // REQUIRES: on the storage queue.
  uint64_t syncMeasureStore();
  // The stray sweep, run before the store first measures its folders and
  // with every expiry sweep. What stands under a name the store gives (an
  // event file's in a target's folder, a target's or batch's folder in the
  // events' or batches' folder) and is not what the store keeps there is
  // put out of the way with the damaged-file line: moved aside and kept when
  // it may hold data, removed when it holds none (a link itself, never what
  // it points at; a FIFO; an empty folder). What the store cannot name there
  // (another version's files or folders, an event file whose ID held a "-",
  // someone's notes) is not the store's to remove, however old: it is left
  // in place and said once per path. What was moved aside
  // ("<name>.moved-aside-<n>", here or among the state files) was said by
  // the move: a copy of one of the store's own files (eventFileCopies(),
  // libraryValueCopies(): an event
  // file or a value that did not decode) is removed, with a line, once it
  // has been there for an event's lifetime by the store's clock (from the
  // later of its modification and status-change times, which a copy that
  // keeps its times cannot set back), so copies cannot pile up and a place
  // spoiled at every launch costs one line a launch; anything else moved
  // aside (a folder, a file where a folder belonged) may hold someone's data
  // and waits for the user, unsaid.
  // REQUIRES: on the storage queue.
  void syncSweepStrays();
  const std::shared_ptr<dispatch::Queue>& storageQueue() const { return storageQueue_; }
  const std::shared_ptr<RDTCORUploadCoordinator>& uploadCoordinator() const { return uploadCoordinator_; }
  void setUploadCoordinator(std::shared_ptr<RDTCORUploadCoordinator> coordinator) {
    uploadCoordinator_ = std::move(coordinator);
  }

 private:
  std::set<std::string> syncPathsForTarget(RDTCORTarget target, const std::set<std::string>& eventIDs,
                                           const std::set<int64_t>& qosTiers,
                                           const std::set<std::string>& mappingIDs);
  void syncStoreEvent(const std::shared_ptr<RDTCOREvent>& event, const StoreCompletion& completion);
  void syncMakeBatch(const std::shared_ptr<RDTCORStorageEventSelector>& selector, foundation::Date expiration,
                     RDTCORBatchID batchID, const BatchCompletion& completion);
  void syncCheckForExpirations();
  // The stray sweep's step for an item it cannot name (where: in words);
  // copies: the store's own copies in that folder, or null where it keeps
  // none.
  void syncLeaveUnknownItem(const std::string& path, const foundation::FileAttributes& attributes,
                            const std::string& where, const foundation::OwnNames* copies);

  std::unique_ptr<RDTCORDirectorySizeTracker> sizeTracker_;  // on storageQueue_
  // Batch folders deleted as delivered whose record failed to be written:
  // kept, and recorded then deleted by whatever removes them next. On
  // storageQueue_.
  std::set<std::string> deliveredBatchesUnrecorded_;
  std::shared_ptr<dispatch::Queue> storageQueue_;
  std::shared_ptr<RDTCORUploadCoordinator> uploadCoordinator_;

  // Whether this launch has said that the store is full. On storageQueue_.
  bool sizeLimitReported_ = false;
  // The items the stray sweep has spoken of: true when it said that one it
  // cannot name is left, false when that the removal of one failed. On
  // storageQueue_.
  std::map<std::string, bool> unknownItemsSaid_;
};

}  // namespace tessera
