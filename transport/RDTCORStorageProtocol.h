// RDTCORStorageProtocol: what the transport asks of an event store: keep
// events, group selected ones into batches for upload, dissolve or delete
// batches, sweep expired items, keep small named values ("library data") and
// report its size. RDTCORStorageEventSelector says which stored events of a
// target a batch takes.
//
// Thread-safety: every operation may be called from any thread; a store does
// its work on its own serial queue and calls completions there (completions
// given at once for invalid arguments run on the caller's thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "transport/RDTCOREvent.h"
#include "transport/RDTCORLifecycle.h"

namespace tessera {

class RDTCORStorageEventSelector {
 public:
  // A selector for every stored event of the target.
  static std::shared_ptr<RDTCORStorageEventSelector> eventSelectorForTarget(RDTCORTarget target);

  // Empty sets do not filter.
  RDTCORStorageEventSelector(RDTCORTarget target, std::set<std::string> eventIDs, std::set<std::string> mappingIDs,
                             std::set<int64_t> qosTiers)
      : selectedTarget_(target),
        selectedEventIDs_(std::move(eventIDs)),
        selectedMappingIDs_(std::move(mappingIDs)),
        selectedQosTiers_(std::move(qosTiers)) {}

  RDTCORTarget selectedTarget() const { return selectedTarget_; }
  const std::set<std::string>& selectedEventIDs() const { return selectedEventIDs_; }
  const std::set<std::string>& selectedMappingIDs() const { return selectedMappingIDs_; }
  const std::set<int64_t>& selectedQosTiers() const { return selectedQosTiers_; }

 private:
  RDTCORTarget selectedTarget_;
  std::set<std::string> selectedEventIDs_;
  std::set<std::string> selectedMappingIDs_;
  std::set<int64_t> selectedQosTiers_;
};

using RDTCORBatchID = int64_t;
using RDTCOREventSet = std::vector<std::shared_ptr<RDTCOREvent>>;

class RDTCORStorageProtocol : public RDTCORLifecycleProtocol {
 public:
  using Data = std::vector<uint8_t>;
  using StoreCompletion = std::function<void(bool stored, std::optional<foundation::Error> error)>;
  using BatchCompletion = std::function<void(std::optional<RDTCORBatchID> batchID, std::optional<RDTCOREventSet> events)>;

  // Keeps the event; the completion says whether its file was written.
  virtual void storeEvent(std::shared_ptr<RDTCOREvent> event, StoreCompletion onComplete) = 0;
  // Whether the target has stored events (outside batches).
  virtual void hasEventsForTarget(RDTCORTarget target, std::function<void(bool hasEvents)> onComplete) = 0;
  // Whether the store holds, or lately held, an event with this ID for the
  // target: stored, in a batch, or deleted with its batch after the service
  // answered. A sender that must not store one event twice asks this first,
  // so every store answers it: one that keeps no record of deleted events
  // answers from what it holds, and says so.
  virtual void hasEventWithID(RDTCORTarget target, const std::string& eventID,
                              std::function<void(bool known)> onComplete) = 0;
  // Moves the selected events into a new batch that expires at the date. The
  // completion gets the batch ID and its events, or nothing when no event was
  // selected.
  virtual void batchWithEventSelector(std::shared_ptr<RDTCORStorageEventSelector> selector,
                                      foundation::Date batchExpiration, BatchCompletion onComplete) = 0;
  // Deletes the batch with its events, or returns its events to the store.
  virtual void removeBatchWithID(RDTCORBatchID batchID, bool deleteEvents, std::function<void()> onComplete) = 0;
  // The IDs of the target's batches, or none when there are none.
  virtual void batchIDsForTarget(RDTCORTarget target,
                                 std::function<void(std::optional<std::set<RDTCORBatchID>> batchIDs)> onComplete) = 0;
  // Deletes expired events and dissolves expired batches.
  virtual void checkForExpirations() = 0;
  virtual void storeLibraryData(Data data, const std::string& key,
                                std::function<void(std::optional<foundation::Error>)> onComplete) = 0;
  // Hands the stored value (or none and an error) to onFetchComplete, then
  // stores what setNewValue returns, when it returns bytes.
  virtual void libraryDataForKey(const std::string& key,
                                 std::function<void(std::optional<Data>, std::optional<foundation::Error>)> onFetchComplete,
                                 std::function<std::optional<Data>()> setNewValue) = 0;
  // What a value read back is checked with: empty when it can be used, else
  // what is wrong with it, in words for a line.
  using LibraryValueCheck = std::function<std::string(const Data& stored)>;
  // As libraryDataForKey, for a value whose owner can tell it damaged: a
  // stored value that check finds wrong is never handed over. A store that
  // keeps files puts it out of the way first (moved aside and kept, as every
  // damaged file of the store) and says so in its damaged-file line, naming
  // the file, what is wrong and then (what follows); onFetchComplete gets
  // nothing, as for a missing value, and setNewValue starts the value anew.
  // What cannot be put out of the way is not written over. This default,
  // for a store that keeps nothing on disk, only hands a wrong value over as
  // missing.
  virtual void checkedLibraryDataForKey(
      const std::string& key, LibraryValueCheck check, const std::string& /*then*/,
      std::function<void(std::optional<Data>, std::optional<foundation::Error>)> onFetchComplete,
      std::function<std::optional<Data>()> setNewValue) {
    libraryDataForKey(
        key,
        [check = std::move(check), onFetchComplete = std::move(onFetchComplete)](
            std::optional<Data> stored, std::optional<foundation::Error> error) {
          if (stored && check && !check(*stored).empty()) stored.reset();
          if (onFetchComplete) onFetchComplete(std::move(stored), std::move(error));
        },
        std::move(setNewValue));
  }
  virtual void removeLibraryDataForKey(const std::string& key,
                                       std::function<void(std::optional<foundation::Error>)> onComplete) = 0;
  virtual void storageSizeWithCallback(std::function<void(uint64_t)> onComplete) = 0;
};

}  // namespace tessera
