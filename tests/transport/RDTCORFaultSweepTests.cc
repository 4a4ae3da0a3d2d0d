// The event store under failing file calls: each of an operation's file
// calls fails in turn, once and for good, and a fresh reader of the store's
// files finds every event whole, in one place only, and none gone that was
// not handed to the service.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/dispatch/Semaphore.h"
#include "tests/common/FaultSweep.h"
#include "tests/transport/TransportTestSupport.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using test::makeEvent;

constexpr RDTCORTarget kTarget = kRDTCORTargetFLL;

// The payload of the event file, or "torn" when it does not decode.
std::string payloadOf(const fs::path& path) {
  foundation::Error error;
  auto event = std::dynamic_pointer_cast<RDTCOREvent>(
      RDTCORUnarchiveObject(RDTCOREvent::kClassName, path.string(), std::nullopt, &error));
  if (!event || !event->serializedDataObjectBytes()) return "torn";
  return std::string(event->serializedDataObjectBytes()->begin(), event->serializedDataObjectBytes()->end());
}

// Every event file of the store as "payload@store" or "payload@batch",
// sorted, so a reader's view compares as text.
std::string storeContents() {
  std::multiset<std::string> entries;
  for (const fs::path& path : test::filesBelow(test::eventFolder(kTarget))) entries.insert(payloadOf(path) + "@store");
  for (const fs::path& path : test::filesBelow(RDTCORFlatFileStorage::batchDataStoragePath()))
    entries.insert(payloadOf(path) + "@batch");
  std::string text;
  for (const std::string& entry : entries) text += entry + " ";
  return text;
}

// Each of payloads found at most once (exactly once unless it may be gone),
// nothing torn, nothing else; what follows a "|" is left out.
bool eachEventOnce(const std::string& contents, const std::set<std::string>& payloads,
                   const std::set<std::string>& mayBeGone) {
  std::istringstream in(contents.substr(0, contents.find('|')));
  std::map<std::string, int> seen;
  for (std::string entry; in >> entry;) ++seen[entry.substr(0, entry.find('@'))];
  for (const auto& [payload, count] : seen)
    if (!payloads.count(payload) || count != 1) return false;
  for (const std::string& payload : payloads)
    if (!seen.count(payload) && !mayBeGone.count(payload)) return false;
  return true;
}

void clearStore() {
  std::error_code ignored;
  fs::remove_all(fs::path(RDTCOREventStoreRootPath()) / "RDTCORFlatFileStorage", ignored);
}

const std::set<std::string> kStored = {"e1", "e2", "e3"};

void storeOldEvents() {
  clearStore();
  auto storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
  for (const std::string& payload : kStored) ASSERT_TRUE(test::storeAndWait(*storage, makeEvent(kTarget, 3, payload)));
}

// Makes a batch of the target's events, then removes it: with its events
// after an upload the service took, or giving them back after one it did
// not. Records the payloads the batch held; true when both steps ran whole.
// Counted with the file system itself: the store's file manager is the one
// failing its calls.
size_t entriesIn(const fs::path& folder) {
  size_t count = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    ++count;
  return count;
}

bool batchAndRemove(bool delivered, std::set<std::string>* batched, const fs::path& batchRoot,
                    const fs::path& eventRoot) {
  auto storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
  dispatch::Semaphore done(0);
  std::optional<RDTCORBatchID> batchID;
  size_t count = 0;
  storage->batchWithEventSelector(RDTCORStorageEventSelector::eventSelectorForTarget(kTarget),
                                  foundation::Date::fromTimeIntervalSinceNow(600), [&](auto id, auto events) {
                                    batchID = id;
                                    if (events)
                                      for (const auto& event : *events) {
                                        batched->emplace(event->serializedDataObjectBytes()->begin(),
                                                         event->serializedDataObjectBytes()->end());
                                        ++count;
                                      }
                                    done.signal();
                                  });
  EXPECT_TRUE(done.wait(test::kWaitDeadlineSeconds));
  if (!batchID) return false;
  storage->removeBatchWithID(*batchID, delivered, [&] { done.signal(); });
  EXPECT_TRUE(done.wait(test::kWaitDeadlineSeconds));
  return count == kStored.size() && entriesIn(batchRoot) == 0 && entriesIn(eventRoot) == (delivered ? 0 : 3);
}

TEST(TransportFaultSweepTest, StoringAnEventLeavesItWholeOrAbsent) {
  test::FaultSweep sweep;
  sweep.name = "transport store event";
  sweep.prepare = clearStore;
  sweep.operation = [] {
    auto storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
    bool stored = test::storeAndWait(*storage, makeEvent(kTarget, 3, "e9"));
    storage->storageQueue()->sync([] {});
    return stored;
  };
  sweep.read = storeContents;
  // Storing again adds a second event.
  sweep.retry = false;
  test::runFaultSweep(sweep);
}

TEST(TransportFaultSweepTest, AnUploadRoundLosesOnlyWhatTheServiceTookAndDoublesNothing) {
  for (bool delivered : {true, false}) {
    auto batched = std::make_shared<std::set<std::string>>();
    test::FaultSweep sweep;
    sweep.name = delivered ? "transport batch sent and removed" : "transport batch given back";
    sweep.prepare = [batched] {
      batched->clear();
      storeOldEvents();
    };
    const fs::path batchRoot = RDTCORFlatFileStorage::batchDataStoragePath();
    const fs::path eventRoot = test::eventFolder(kTarget);
    sweep.operation = [=] { return batchAndRemove(delivered, batched.get(), batchRoot, eventRoot); };
    // What the service took belongs to what a reader sees: an event gone
    // from the store without reaching the service is lost.
    sweep.read = [batched, delivered] {
      std::string text = storeContents();
      if (delivered) {
        text += "| sent:";
        for (const std::string& payload : *batched) text += " " + payload;
      }
      return text;
    };
    // Events move one at a time: a batch may hold some of them, and a sent
    // batch's events may be gone, but only those.
    sweep.acceptable = [batched, delivered](const std::string& found, bool) {
      return eachEventOnce(found, kStored, delivered ? *batched : std::set<std::string>{});
    };
    sweep.changes = delivered;
    // A batch left behind waits for the next upload or the expiry sweep, so
    // an immediate second round does not reach the end state.
    sweep.retry = false;
    test::runFaultSweep(sweep);
  }
}

// A batch of an earlier upload is still on disk (its upload in flight) when
// the next batch is made and, once sent, removed with its events: whatever
// file call fails, the earlier batch keeps its events.
TEST(TransportFaultSweepTest, ANewBatchNeverTakesTheIDOfOneStillOnDisk) {
  auto batched = std::make_shared<std::set<std::string>>();
  const fs::path batchRoot = RDTCORFlatFileStorage::batchDataStoragePath();
  const fs::path eventRoot = test::eventFolder(kTarget);
  test::FaultSweep sweep;
  sweep.name = "transport batch beside an earlier one";
  sweep.prepare = [batched] {
    batched->clear();
    clearStore();
    auto storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
    ASSERT_TRUE(test::storeAndWait(*storage, makeEvent(kTarget, 3, "early")));
    dispatch::Semaphore done(0);
    storage->batchWithEventSelector(RDTCORStorageEventSelector::eventSelectorForTarget(kTarget),
                                    foundation::Date::fromTimeIntervalSinceNow(600), [&](auto, auto) { done.signal(); });
    ASSERT_TRUE(done.wait(test::kWaitDeadlineSeconds));
    for (const std::string& payload : kStored)
      ASSERT_TRUE(test::storeAndWait(*storage, makeEvent(kTarget, 3, payload)));
  };
  sweep.operation = [=] {
    bool whole = batchAndRemove(true, batched.get(), batchRoot, eventRoot);
    (void)whole;  // the earlier batch stays, so the round cannot end empty
    return *batched == kStored && entriesIn(eventRoot) == 0 && entriesIn(batchRoot) == 2;
  };
  sweep.read = [batched] {
    std::string text = storeContents() + "| sent:";
    for (const std::string& payload : *batched) text += " " + payload;
    return text;
  };
  sweep.acceptable = [batched](const std::string& found, bool) {
    std::set<std::string> all = kStored;
    all.insert("early");
    // The earlier batch's event may never go: it was not sent.
    return eachEventOnce(found, all, *batched) && found.find("early@batch") != std::string::npos;
  };
  sweep.retry = false;
  test::runFaultSweep(sweep);
}

}  // namespace
}  // namespace tessera
