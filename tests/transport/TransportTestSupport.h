// Helpers shared by the transport tests: events with a payload, a store and
// uploader wired through their own registrar (never the shared instances, so
// no timer runs), waiting for queued work and listing the store's files. The
// collection service they upload to is tests/common/CollectionServer.h.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/NotificationCenter.h"
#include "transport/RDTCCTUploader.h"
#include "transport/RDTCORClock.h"
#include "transport/RDTCOREvent.h"
#include "transport/RDTCORFlatFileStorage.h"
#include "transport/RDTCORRegistrar.h"
#include "transport/RDTCORStorageFiles.h"
#include "transport/RDTCORUploadCoordinator.h"
#include "tests/common/Wait.h"

namespace tessera::test {

namespace fs = std::filesystem;

class BytesPayload final : public RDTCOREventDataObject {
 public:
  explicit BytesPayload(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  explicit BytesPayload(const std::string& text) : bytes_(text.begin(), text.end()) {}
  std::vector<uint8_t> transportBytes() const override { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// An event ready for the store: payload, tier and a clock snapshot.
inline std::shared_ptr<RDTCOREvent> makeEvent(RDTCORTarget target, int64_t tier, const std::string& payload,
                                              const std::string& mappingID = "137") {
  auto event = RDTCOREvent::create(mappingID, target);
  event->setDataObject(std::make_shared<BytesPayload>(payload));
  event->setQosTier(tier);
  event->setClockSnapshot(RDTCORClock::snapshot());
  return event;
}

// Stores the event and waits for the completion; returns what it reported.
inline bool storeAndWait(RDTCORStorageProtocol& storage, std::shared_ptr<RDTCOREvent> event,
                         std::optional<foundation::Error>* errorOut = nullptr) {
  dispatch::Semaphore done(0);
  bool stored = false;
  std::optional<foundation::Error> error;
  storage.storeEvent(std::move(event), [&](bool ok, std::optional<foundation::Error> e) {
    stored = ok;
    error = std::move(e);
    done.signal();
  });
  EXPECT_TRUE(done.wait(10));
  if (errorOut) *errorOut = error;
  return stored;
}

// Moves every stored event of the target into a new batch, as an upload
// that never finished leaves them; the batch's ID, or none without events.
inline std::optional<RDTCORBatchID> batchAndWait(RDTCORStorageProtocol& storage, RDTCORTarget target) {
  dispatch::Semaphore done(0);
  std::optional<RDTCORBatchID> batchID;
  storage.batchWithEventSelector(RDTCORStorageEventSelector::eventSelectorForTarget(target),
                                 foundation::Date::fromTimeIntervalSinceNow(600), [&](auto id, auto) {
                                   batchID = id;
                                   done.signal();
                                 });
  EXPECT_TRUE(done.wait(10));
  return batchID;
}

// Regular, non-hidden files below the folder (recursively); empty when the
// folder does not exist.
inline std::vector<fs::path> filesBelow(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return found;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename().string()[0] != '.') found.push_back(it->path());
  }
  return found;
}

// Makes the item at path (a link itself, never what it points at) and, when
// asked, everything in it last changed at the time given in seconds since
// 1970 (on the store's clock, that of the test).
inline void setLastChange(const fs::path& path, double secondsSince1970, bool everythingIn = false) {
  const auto at = static_cast<time_t>(secondsSince1970);
  const timespec times[2] = {{at, 0}, {at, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  if (!everythingIn || !fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& entry : fs::directory_iterator(path)) setLastChange(entry.path(), secondsSince1970, true);
}

inline fs::path eventFolder(RDTCORTarget target) {
  return fs::path(RDTCORFlatFileStorage::eventDataStoragePath()) / std::to_string(target);
}
inline size_t storedEventCount(RDTCORTarget target) { return filesBelow(eventFolder(target)).size(); }
inline size_t batchedEventCount() { return filesBelow(RDTCORFlatFileStorage::batchDataStoragePath()).size(); }
inline size_t batchFolderCount() {
  size_t count = 0;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(RDTCORFlatFileStorage::batchDataStoragePath(), ec)) {
    (void)entry;
    ++count;
  }
  return count;
}

// A store and an uploader registered with a registrar of their own.
struct TransportRig {
  std::shared_ptr<RDTCORRegistrar> registrar = std::make_shared<RDTCORRegistrar>();
  std::shared_ptr<RDTCORFlatFileStorage> storage;
  std::shared_ptr<RDTCCTUploader> uploader = std::make_shared<RDTCCTUploader>(registrar);
  std::atomic<int> uploadsFinished{0};
  std::atomic<int64_t> lastEventCount{-1};
  foundation::NotificationObserverToken observer;
  // More hops than any piece of work settle() covers takes from the
  // uploader's, the store's and the transformers' queues back to them.
  static constexpr int kLongestChainOfHops = 12;
  std::vector<std::shared_ptr<dispatch::Queue>> alsoThrough;

  // With a coordinator, storing an immediate event reaches this rig's
  // uploader through it.
  explicit TransportRig(bool withCoordinator = false)
      : storage(std::make_shared<RDTCORFlatFileStorage>(
            withCoordinator ? std::make_shared<RDTCORUploadCoordinator>(registrar) : nullptr)) {
    for (RDTCORTarget target : {kRDTCORTargetTest, kRDTCORTargetCCT, kRDTCORTargetFLL, kRDTCORTargetCSH,
                                kRDTCORTargetINT}) {
      registrar->registerStorage(storage, target);
      if (target != kRDTCORTargetTest) registrar->registerUploader(uploader, target);
    }
    observer = foundation::NotificationCenter::defaultCenter()->addObserver(
        kRDTCCTUploadCompleteNotification, nullptr, nullptr, [this](const foundation::Notification& note) {
          lastEventCount = note.userInfo[kRDTCCTUploadCompleteEventCountKey].asInt64();
          ++uploadsFinished;
        });
  }
  ~TransportRig() {
    foundation::NotificationCenter::defaultCenter()->removeObserver(observer);
    settle();
  }

  // A queue that work reaching this rig also passes through, which settle()
  // then drains as well: the transformer of a transport that sends to the
  // rig's store (a send goes from the sender to the transformer's queue, then
  // to the store's).
  void passesThrough(std::shared_ptr<dispatch::Queue> queue) { alsoThrough.push_back(std::move(queue)); }

  // Runs to its end every piece of work already begun on the rig that needs
  // no network: an upload attempt that is turned away or finds nothing to
  // send, a batch's removal, a send through a transformer given to
  // passesThrough(). Each hop of such work queues the next from inside a
  // block of the queue before, so draining every queue it passes through, in
  // turn, as many times as the longest such chain has hops, leaves none of it
  // pending. For what a test asserts NOT to have happened (nothing sent,
  // nothing stored). What a test expects to happen is waited for as itself
  // (waitUntil on the stored event, waitForUploads), never through this.
  void settle() {
    for (int round = 0; round < kLongestChainOfHops; ++round) {
      uploader->uploaderQueue()->sync([] {});
      storage->storageQueue()->sync([] {});
      for (const auto& queue : alsoThrough) queue->sync([] {});
    }
  }

  // Waits until count uploads have finished, then for the store's work.
  bool waitForUploads(int count) {
    if (!waitUntil([&] { return uploadsFinished.load() >= count; })) return false;
    settle();
    return true;
  }

  void store(const std::shared_ptr<RDTCOREvent>& event) { ASSERT_TRUE(storeAndWait(*storage, event)); }
};

}  // namespace tessera::test
