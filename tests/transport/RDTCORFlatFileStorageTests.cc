// The flat-file store on a real disk: file names, selection, batches and
// their dissolution, expiry, the size cap, library values, and what becomes
// of files that are damaged or left by a process that died.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/base/Clock.h"
#include "tests/common/Bytes.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/RDTCORDirectorySizeTracker.h"

namespace tessera {
namespace {

using test::filesBelow;
using test::makeEvent;
using test::storeAndWait;
namespace fs = std::filesystem;

// A file of size bytes at path (its folders made).
fs::path writeBytes(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  return path;
}

class FlatFileStorageTest : public testing::Test {
 protected:
  std::shared_ptr<RDTCORFlatFileStorage> storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);

  void sync() { storage->storageQueue()->sync([] {}); }

  struct Batch {
    std::optional<RDTCORBatchID> id;
    RDTCOREventSet events;
  };
  Batch makeBatch(std::shared_ptr<RDTCORStorageEventSelector> selector, double lifetime = 600) {
    dispatch::Semaphore done(0);
    Batch batch;
    storage->batchWithEventSelector(std::move(selector), foundation::Date::fromTimeIntervalSinceNow(lifetime),
                                    [&](std::optional<RDTCORBatchID> id, std::optional<RDTCOREventSet> events) {
                                      batch.id = id;
                                      if (events) batch.events = *events;
                                      done.signal();
                                    });
    EXPECT_TRUE(done.wait(10));
    return batch;
  }
  // What hasEventWithID answers.
  bool knows(RDTCORTarget target, const std::string& id) {
    dispatch::Semaphore done(0);
    bool answer = false;
    storage->hasEventWithID(target, id, [&](bool known) {
      answer = known;
      done.signal();
    });
    EXPECT_TRUE(done.wait(10));
    return answer;
  }
  static std::set<std::string> payloads(const RDTCOREventSet& events) {
    std::set<std::string> texts;
    for (const auto& event : events)
      texts.insert(std::string(event->serializedDataObjectBytes()->begin(), event->serializedDataObjectBytes()->end()));
    return texts;
  }
};

TEST_F(FlatFileStorageTest, EventFileNameCarriesItsRouting) {
  auto event = makeEvent(kRDTCORTargetFLL, 1, "payload", "137");
  ASSERT_TRUE(storeAndWait(*storage, event));
  auto files = filesBelow(test::eventFolder(kRDTCORTargetFLL));
  ASSERT_EQ(files.size(), 1u);
  uint64_t expiry = static_cast<uint64_t>(event->expirationDate().timeIntervalSince1970());
  EXPECT_EQ(files[0].filename().string(), event->eventID() + "-1-" + std::to_string(expiry) + "-137");
  EXPECT_EQ(files[0].parent_path().parent_path().filename(), "rdt_event_data");

  // The file holds the event without its data object.
  foundation::Error error;
  auto decoded = std::dynamic_pointer_cast<RDTCOREvent>(
      RDTCORUnarchiveObject(RDTCOREvent::kClassName, files[0].string(), std::nullopt, &error));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->eventID(), event->eventID());
  EXPECT_EQ(*decoded->serializedDataObjectBytes(), *event->serializedDataObjectBytes());
  EXPECT_FALSE(decoded->dataObject());
}

TEST_F(FlatFileStorageTest, MappingIDWithSlashIsEncodedAndMatchesPlainFilter) {
  ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, "slashed", "a/b c")));
  ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, "other", "1206")));
  auto files = filesBelow(test::eventFolder(kRDTCORTargetCSH));
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) EXPECT_EQ(file.parent_path(), test::eventFolder(kRDTCORTargetCSH));

  auto batch = makeBatch(std::make_shared<RDTCORStorageEventSelector>(
      kRDTCORTargetCSH, std::set<std::string>{}, std::set<std::string>{"a/b c"}, std::set<int64_t>{}));
  EXPECT_EQ(payloads(batch.events), (std::set<std::string>{"slashed"}));
  EXPECT_EQ(batch.events.at(0)->mappingID(), "a/b c");
}

TEST_F(FlatFileStorageTest, SelectionFiltersByTierAndSkipsHiddenAndUnparsableNames) {
  for (int tier = 0; tier <= 5; ++tier)
    ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCCT, tier, "t" + std::to_string(tier))));
  // A half-written file of a dead process and a name that is not an event's.
  std::ofstream(test::eventFolder(kRDTCORTargetCCT) / ".partial-3-99-137.tmp-XXXX") << "junk";
  std::ofstream(test::eventFolder(kRDTCORTargetCCT) / "not-an-event") << "junk";

  auto batch = makeBatch(std::make_shared<RDTCORStorageEventSelector>(
      kRDTCORTargetCCT, std::set<std::string>{}, std::set<std::string>{}, std::set<int64_t>{3, 4}));
  EXPECT_EQ(payloads(batch.events), (std::set<std::string>{"t3", "t4"}));
  EXPECT_TRUE(fs::exists(test::eventFolder(kRDTCORTargetCCT) / ".partial-3-99-137.tmp-XXXX"));
  EXPECT_TRUE(fs::exists(test::eventFolder(kRDTCORTargetCCT) / "not-an-event"));
}

TEST_F(FlatFileStorageTest, BatchIDsCountUpFromZeroInTheCounterFile) {
  ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, "a")));
  auto first = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH));
  ASSERT_EQ(first.id, 0);
  std::ifstream counter(fs::path(RDTCORFlatFileStorage::libraryDataStoragePath()) / kRDTCORBatchIDCounterKey,
                        std::ios::binary);
  int32_t next = -1;
  counter.read(reinterpret_cast<char*>(&next), sizeof next);
  EXPECT_EQ(counter.gcount(), 4);
  EXPECT_EQ(next, 1);

  ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, "b")));
  EXPECT_EQ(makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH)).id, 1);
  // Nothing left to select: no batch, no folder.
  EXPECT_FALSE(makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH)).id);
  EXPECT_EQ(test::batchFolderCount(), 2u);
}

// Damaged event files are left out of the batch and moved aside, kept whole
// (the store cannot tell what made them); nothing under the new name is
// taken for an event.
// The copies are the store's own files: they follow the rule of strays,
// said by their move and again as they are removed once 7 days old by the
// store's clock, so that they cannot pile up outside the limit and the
// expiry. A folder moved aside from an event's place may hold someone's
// data, and is kept.
TEST_F(FlatFileStorageTest, DamagedEventFilesAreMovedAsideWhenABatchIsMade) {
  base::ManualClockScope clock(std::make_shared<base::ManualClock>(foundation::Date::now().timeIntervalSince1970()));
  auto good = makeEvent(kRDTCORTargetFLL, 3, "good");
  ASSERT_TRUE(storeAndWait(*storage, good));
  std::vector<uint8_t> archive = *RDTCORArchiveObject(*makeEvent(kRDTCORTargetFLL, 3, "cut"), "", nullptr);
  fs::path folder = test::eventFolder(kRDTCORTargetFLL);
  // Truncated, garbage and empty files under valid event names.
  const std::pair<std::string, std::string> damaged[] = {
      {"AAAA-3-9999999999-137", std::string(archive.begin(), archive.begin() + archive.size() / 2)},
      {"BBBB-3-9999999999-137", "not an archive"},
      {"CCCC-3-9999999999-137", ""}};
  for (const auto& [name, content] : damaged) std::ofstream(folder / name, std::ios::binary) << content;

  // One larger than the store could ever have written (sparse): it fills
  // the store, so a store made now refuses events until it is gone.
  const fs::path oversized = folder / "DDDD-3-9999999999-137";
  std::ofstream(oversized, std::ios::binary) << "x";
  fs::resize_file(oversized, 64u << 20);
  const fs::path someones = folder / "EEEE-3-9999999999-137";
  writeBytes(someones / "notes.txt", 10);
  storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
  EXPECT_FALSE(storeAndWait(*storage, makeEvent(kRDTCORTargetFLL, 3, "refused")));

  test::LogCapture log;
  auto batch = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetFLL));
  ASSERT_TRUE(batch.id);
  EXPECT_EQ(payloads(batch.events), (std::set<std::string>{"good"}));
  for (const auto& [name, content] : damaged) {
    EXPECT_FALSE(fs::exists(folder / name)) << name;
    const fs::path aside = (folder / name).string() + ".moved-aside-1";
    EXPECT_EQ(test::fileText(aside.string()), content) << aside;
    std::vector<std::string> said = log.linesContaining("The event store's file " + (folder / name).string() +
                                                        " is damaged (it does not decode as an event");
    ASSERT_EQ(said.size(), 1u) << name;
    EXPECT_NE(said[0].find("moved aside to " + aside.string() + "; its event is not sent."), std::string::npos)
        << said[0];
  }
  EXPECT_FALSE(fs::exists(oversized));
  EXPECT_EQ(fs::file_size(oversized.string() + ".moved-aside-1"), 64u << 20);
  EXPECT_EQ(log.linesContaining("The event store's file " + oversized.string() + " is damaged").size(), 1u);
  EXPECT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetFLL, 3, "taken again")));
  auto next = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetFLL));
  EXPECT_EQ(payloads(next.events), (std::set<std::string>{"taken again"}));
  EXPECT_EQ(test::filesBelow(folder).size(), std::size(damaged) + 2) << "what was moved aside is kept";

  std::vector<fs::path> copies{oversized.string() + ".moved-aside-1"};
  for (const auto& [name, content] : damaged) copies.push_back((folder / name).string() + ".moved-aside-1");
  const fs::path someonesAside = someones.string() + ".moved-aside-1";
  for (int look = 0; look < 2; ++look) storage->checkForExpirations();
  sync();
  // Named by their move alone while they wait.
  for (const fs::path& copy : copies) {
    EXPECT_TRUE(fs::exists(copy)) << copy;
    EXPECT_EQ(log.linesContaining(copy.string()).size(), 1u) << copy;
  }
  clock.advance(kRDTCOREventLifetimeSeconds + 60);
  storage->checkForExpirations();
  sync();
  for (const fs::path& copy : copies) {
    EXPECT_FALSE(fs::exists(copy)) << copy;
    EXPECT_EQ(log.linesContaining("The event store removed " + copy.string() + " (").size(), 1u) << copy;
  }
  EXPECT_EQ(test::fileText((someonesAside / "notes.txt").string()), std::string(10, 'x'));
  EXPECT_TRUE(log.linesContaining(someonesAside.string()).empty()) << "the folder is said by its move alone";
}

// Places spoiled again before every launch (a folder holding someone's file
// at a state file, garbage at an event file) cost one line each a launch:
// the copies earlier launches made were said by their move, and a later
// store does not say them again while they wait.
TEST_F(FlatFileStorageTest, APlaceSpoiledBeforeEveryLaunchIsSaidOnceALaunch) {
  const fs::path counter = fs::path(RDTCORFlatFileStorage::libraryDataStoragePath()) / kRDTCORBatchIDCounterKey;
  const fs::path event = test::eventFolder(kRDTCORTargetFLL) / "AAAA-3-9999999999-137";
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    fs::remove(counter);  // the counter the last launch wrote
    writeBytes(counter / "notes.txt", 10);
    writeBytes(event, 10);
    test::LogCapture log;
    storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
    ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetFLL, 3, "good")));
    auto batch = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetFLL));
    EXPECT_EQ(payloads(batch.events), (std::set<std::string>{"good"}));
    ASSERT_TRUE(batch.id);
    storage->removeBatchWithID(*batch.id, true, nullptr);
    storage->checkForExpirations();
    sync();
    for (const fs::path& place : {counter, event}) {
      const std::vector<std::string> said = log.linesContaining(place.string());
      ASSERT_EQ(said.size(), 1u) << testing::PrintToString(said);
      EXPECT_NE(said[0].find("moved aside to " + place.string() + ".moved-aside-" + std::to_string(launch)),
                std::string::npos)
          << said[0];
    }
  }
  for (int launch = 1; launch <= 2; ++launch) {
    EXPECT_EQ(test::fileText(counter.string() + ".moved-aside-" + std::to_string(launch) + "/notes.txt"),
              std::string(10, 'x'));
    EXPECT_EQ(test::fileText(event.string() + ".moved-aside-" + std::to_string(launch)), std::string(10, 'x'));
  }
}

TEST_F(FlatFileStorageTest, RemovingABatchReturnsOrDeletesItsEvents) {
  for (bool deleteEvents : {false, true}) {
    SCOPED_TRACE(deleteEvents);
    ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetINT, 3, "x")));
    ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetINT, 3, "y")));
    auto names = filesBelow(test::eventFolder(kRDTCORTargetINT));
    auto batch = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetINT));
    ASSERT_TRUE(batch.id);
    EXPECT_EQ(test::storedEventCount(kRDTCORTargetINT), 0u);
    EXPECT_EQ(test::batchedEventCount(), 2u);

    storage->removeBatchWithID(*batch.id, deleteEvents, nullptr);
    sync();
    EXPECT_EQ(test::batchFolderCount(), 0u);
    auto after = filesBelow(test::eventFolder(kRDTCORTargetINT));
    if (deleteEvents) {
      EXPECT_TRUE(after.empty());
    } else {
      std::sort(names.begin(), names.end());
      std::sort(after.begin(), after.end());
      EXPECT_EQ(after, names);  // back under their own names
      storage->removeBatchWithID(*makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetINT)).id,
                                 true, nullptr);
      sync();
    }
  }
}

// A batch dissolved puts each event back under its name. Whatever took the
// name meanwhile gives way, never the event: the same event file there makes
// the batch's copy redundant; anything else is put out of the way with a
// line (moved aside and kept when it may hold data, a link removed) and the
// event goes back in its place.
TEST_F(FlatFileStorageTest, ABatchDissolvedOntoTakenNamesKeepsEveryEvent) {
  struct Taken {
    const char* name;
    std::function<void(const fs::path& place, const fs::path& batched)> take;
    const char* found;  // what the line says stood there; none: no line
  };
  const Taken cases[] = {
      {"FolderHoldingAFile", [](const fs::path& place, const fs::path&) { writeBytes(place / "notes.txt", 10); },
       "a folder"},
      {"AnotherFile", [](const fs::path& place, const fs::path&) { writeBytes(place, 10); }, "a file of 10 bytes"},
      {"Link", [](const fs::path& place, const fs::path&) { fs::create_symlink("/nowhere", place); },
       "a symbolic link"},
      {"TheSameEventFile", [](const fs::path& place, const fs::path& batched) { fs::copy_file(batched, place); },
       nullptr},
  };
  for (const Taken& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = makeEvent(kRDTCORTargetCSH, 3, c.name);
    ASSERT_TRUE(storeAndWait(*storage, event));
    const fs::path place = RDTCORFlatFileStorage::pathForTarget(kRDTCORTargetCSH, event->eventID(), 3,
                                                                event->expirationDate(), event->mappingID());
    auto batch = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH));
    ASSERT_TRUE(batch.id);
    const std::vector<fs::path> batched = filesBelow(RDTCORFlatFileStorage::batchDataStoragePath());
    ASSERT_EQ(batched.size(), 1u);
    c.take(place, batched[0]);

    test::LogCapture log;
    storage->removeBatchWithID(*batch.id, false, nullptr);
    sync();
    EXPECT_EQ(test::batchFolderCount(), 0u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(place))) << "the event is not back in its place";
    const fs::path aside = place.string() + ".moved-aside-1";
    std::vector<std::string> said = log.linesContaining("The event store's file " + place.string() + " is damaged (");
    if (c.found) {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find(std::string(c.found) + " where an event of a dissolved batch goes back"),
                std::string::npos)
          << said[0];
      EXPECT_NE(said[0].find("; the event is put back in its place."), std::string::npos) << said[0];
    } else {
      EXPECT_TRUE(said.empty()) << said[0];
    }
    // Kept whole: the folder with what it held, the other file's bytes.
    if (fs::is_directory(aside)) {
      EXPECT_EQ(test::fileText((aside / "notes.txt").string()), std::string(10, 'x'));
    } else if (fs::is_regular_file(aside)) {
      EXPECT_EQ(test::fileText(aside.string()), std::string(10, 'x'));
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(aside)), c.found && std::string(c.found) != "a symbolic link");
    fs::remove_all(aside);

    auto again = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH));
    ASSERT_TRUE(again.id);
    EXPECT_EQ(payloads(again.events), (std::set<std::string>{c.name}));
    storage->removeBatchWithID(*again.id, true, nullptr);
    sync();
  }
}

// What the store did not make outlives every removal of a batch, delivered
// or dissolved: only the store's own event files go. A file beside the
// batch's events, even one whose name is taken where the events go back,
// stays with the batch folder, which is kept aside and said.
TEST_F(FlatFileStorageTest, WhatTheStoreDidNotMakeOutlivesEveryRemovalOfABatch) {
  struct Foreign {
    const char* name;
    // Puts the item in the batch folder; the event's own file name given.
    std::function<fs::path(const fs::path& batch, const std::string& event)> put;
  };
  const fs::path outside = fs::path(test::homePath()) / "outside";
  const Foreign cases[] = {
      {"NotesWhoseNameIsTakenWhereTheEventsGoBack",
       [](const fs::path& batch, const std::string&) {
         writeBytes(test::eventFolder(kRDTCORTargetCSH) / "notes.txt", 3);
         std::ofstream(batch / "notes.txt") << "the only copy of these notes";
         return batch / "notes.txt";
       }},
      {"Dotfile", [](const fs::path& batch, const std::string&) { return writeBytes(batch / ".my-notes", 7); }},
      {"Compressed",
       [](const fs::path& batch, const std::string&) { return writeBytes(batch / "photos-backup.tar.gz", 9); }},
      {"OneCharacterOff",
       [](const fs::path& batch, const std::string& event) {
         std::string name = event;
         name[name.find('-') + 1] = 'x';  // the tier is no number
         return writeBytes(batch / name, 11);
       }},
      {"FolderNamedLikeAnEvent",
       [](const fs::path& batch, const std::string& event) {
         writeBytes(batch / (event + "0") / "inside", 13);
         return batch / (event + "0");
       }},
      {"LinkNamedLikeAnEvent",
       [outside](const fs::path& batch, const std::string& event) {
         writeBytes(outside / "target", 17);
         fs::create_symlink(outside / "target", batch / (event + "1"));
         return batch / (event + "1");
       }},
  };
  // Where the item is now: under its name anywhere in the store (links not
  // followed), with what it held.
  const auto kept = [](const fs::path& item, const std::string& content) {
    for (const auto& entry : fs::recursive_directory_iterator(RDTCOREventStoreRootPath())) {
      if (entry.path().filename() != item.filename()) continue;
      if (entry.is_symlink() || (entry.is_directory() && fs::exists(entry.path() / "inside"))) return true;
      if (entry.is_regular_file() && test::fileText(entry.path().string()) == content) return true;
    }
    return false;
  };
  for (const bool delivered : {false, true}) {
    for (const Foreign& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (delivered ? ", delivered" : ", dissolved"));
      fs::remove_all(RDTCOREventStoreRootPath());
      fs::remove_all(outside);
      storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
      ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, c.name)));
      auto batch = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH));
      ASSERT_TRUE(batch.id);
      const std::vector<fs::path> batched = filesBelow(RDTCORFlatFileStorage::batchDataStoragePath());
      ASSERT_EQ(batched.size(), 1u);
      const fs::path item = c.put(batched[0].parent_path(), batched[0].filename().string());
      const std::string content = fs::is_regular_file(fs::symlink_status(item)) ? test::fileText(item.string()) : "";

      test::LogCapture log;
      storage->removeBatchWithID(*batch.id, delivered, nullptr);
      sync();
      EXPECT_TRUE(kept(item, content)) << item;
      EXPECT_FALSE(fs::exists(batched[0])) << "the event's batched file is gone";
      const fs::path back = test::eventFolder(kRDTCORTargetCSH) / batched[0].filename();
      EXPECT_EQ(fs::is_regular_file(fs::symlink_status(back)), !delivered) << "the event goes back unless delivered";
      if (fs::exists(outside)) {
        EXPECT_EQ(test::fileText((outside / "target").string()), std::string(17, 'x'));
      }
      // Kept where the batch stood, it is said; put back with the events,
      // it is where it was meant to be.
      if (fs::exists(fs::symlink_status(batched[0].parent_path().string() + ".moved-aside-1"))) {
        EXPECT_FALSE(log.linesContaining(item.filename().string()).empty()) << "kept without a word";
      }
    }
  }
}

// An event is known by its ID while stored, while batched, and after its
// batch was deleted (the last 256 deleted per target); not for another
// target, and not an ID never stored.
TEST_F(FlatFileStorageTest, AnEventIsKnownByItsIDStoredBatchedAndAfterItsBatchWasDeleted) {
  auto known = [&](RDTCORTarget target, const std::string& id) { return knows(target, id); };
  auto event = makeEvent(kRDTCORTargetCSH, 4, "report");
  event->setEventID("0123456789abcdef0123456789abcdef");
  const std::string id = event->eventID();
  EXPECT_FALSE(known(kRDTCORTargetCSH, id));
  ASSERT_TRUE(storeAndWait(*storage, event));
  EXPECT_TRUE(known(kRDTCORTargetCSH, id));
  EXPECT_FALSE(known(kRDTCORTargetINT, id));
  EXPECT_FALSE(known(kRDTCORTargetCSH, "fedcba9876543210fedcba9876543210"));

  auto batch = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH));
  ASSERT_TRUE(batch.id);
  EXPECT_TRUE(known(kRDTCORTargetCSH, id)) << "batched";
  storage->removeBatchWithID(*batch.id, true, nullptr);
  EXPECT_TRUE(known(kRDTCORTargetCSH, id)) << "deleted with its batch";
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH) + test::batchedEventCount(), 0u);

  // The record keeps the latest IDs only.
  for (size_t i = 0; i < kRDTCORRemovedEventIDsKept; ++i)
    ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 4, "later")));
  auto later = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH));
  ASSERT_TRUE(later.id);
  const std::string newest = later.events.front()->eventID();
  storage->removeBatchWithID(*later.id, true, nullptr);
  EXPECT_TRUE(known(kRDTCORTargetCSH, newest));
  EXPECT_FALSE(known(kRDTCORTargetCSH, id));
}

// A backlog larger than the record of delivered events can name goes in
// batches it can: the oldest events first. A batch delivered and recorded
// whose folder outlived the record (a kill between the two) returns none of
// its events to be sent again when it is dissolved.
TEST_F(FlatFileStorageTest, ABatchTakesAtMostWhatTheRecordNamesOldestFirst) {
  constexpr int kBacklog = 300;
  // Stored newest first, so neither the order of storing nor the random IDs
  // give the order of age. One reading of the clock: each event's expiry
  // falls in a second of its own however slowly they are stored.
  const foundation::Date now = foundation::Date::now();
  for (int age = kBacklog - 1; age >= 0; --age) {
    auto event = makeEvent(kRDTCORTargetCSH, 3, "e" + std::to_string(age));
    event->setExpirationDate(now.addingTimeInterval(kRDTCOREventLifetimeSeconds + age));
    ASSERT_TRUE(storeAndWait(*storage, event));
  }
  std::set<std::string> oldest, rest;
  for (int age = 0; age < kBacklog; ++age)
    (age < static_cast<int>(kRDTCORBatchEventsMax) ? oldest : rest).insert("e" + std::to_string(age));

  auto first = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH));
  ASSERT_TRUE(first.id);
  EXPECT_EQ(payloads(first.events), oldest);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), rest.size());

  // Delivered: recorded, and the launch dies before the folder goes.
  const fs::path folder = fs::directory_iterator(RDTCORFlatFileStorage::batchDataStoragePath())->path();
  storage->storageQueue()->sync(
      [&] { ASSERT_TRUE(RDTCORFlatFileStorage::recordRemovedEvents(kRDTCORTargetCSH, folder.string())); });
  storage->removeBatchWithID(*first.id, false, nullptr);
  sync();
  EXPECT_EQ(test::batchFolderCount(), 0u);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), rest.size()) << "delivered events went back to be sent again";

  auto second = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH));
  EXPECT_EQ(payloads(second.events), rest);
}

// A damaged record of removed events is not trusted as it stands, but the
// whole IDs in it are the store's own: they are kept (a record cut short
// still spares the reports it names a second upload) and the record is
// rewritten with them, once, with a line that says so.
TEST_F(FlatFileStorageTest, DamagedRecordOfRemovedEventsKeepsOnlyItsWholeIDs) {
  const std::string a(32, 'A'), b(32, 'B'), c(32, 'C');
  const std::string path =
      RDTCORFlatFileStorage::libraryDataStoragePath() + "/" + kRDTCORRemovedEventIDsKeyPrefix + "1002";
  const std::pair<const char*, std::string> damaged[] = {
      {"cut short", a + "\n" + b + "\n" + c.substr(0, 10)},
      {"garbage lines", a + "\n\x01\xfe z\n\n" + b + "\n"},
  };
  for (const auto& [what, content] : damaged) {
    SCOPED_TRACE(what);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    test::LogCapture log;
    EXPECT_TRUE(knows(kRDTCORTargetCSH, a));
    EXPECT_TRUE(knows(kRDTCORTargetCSH, b));
    EXPECT_FALSE(knows(kRDTCORTargetCSH, c.substr(0, 10)));
    std::ifstream record(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), {}), a + "\n" + b + "\n");
    std::vector<std::string> said = log.linesContaining("The event store's file " + path + " is damaged");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("rewritten with the 2 whole event ID(s)"), std::string::npos) << said[0];
  }
}

TEST_F(FlatFileStorageTest, ExpirySweepDeletesOldEventsAndDissolvesOldBatches) {
  auto old = makeEvent(kRDTCORTargetFLL, 3, "old");
  old->setExpirationDate(foundation::Date::fromTimeIntervalSinceNow(-10));
  ASSERT_TRUE(storeAndWait(*storage, old));
  ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetFLL, 3, "young")));
  ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, "batched")));
  ASSERT_TRUE(makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH), -5).id);
  ASSERT_EQ(test::batchFolderCount(), 1u);

  storage->checkForExpirations();
  sync();
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetFLL), 1u);
  EXPECT_EQ(test::batchFolderCount(), 0u);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 1u);  // its events are back
}

TEST_F(FlatFileStorageTest, EmptyStoreAnswers) {
  dispatch::Semaphore done(0);
  std::optional<std::set<RDTCORBatchID>> ids = std::set<RDTCORBatchID>{42};
  storage->batchIDsForTarget(kRDTCORTargetCCT, [&](auto found) {
    ids = found;
    done.signal();
  });
  bool hasEvents = true;
  storage->hasEventsForTarget(kRDTCORTargetCCT, [&](bool has) {
    hasEvents = has;
    done.signal();
  });
  ASSERT_TRUE(done.wait(5) && done.wait(5));
  EXPECT_FALSE(ids);
  EXPECT_FALSE(hasEvents);
  EXPECT_TRUE(fs::is_directory(test::eventFolder(kRDTCORTargetCCT)));

  std::optional<foundation::Error> error;
  EXPECT_FALSE(storeAndWait(*storage, RDTCOREvent::create("137", 1001), &error));  // no payload
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -1);
}

// Only event files make a target hold events: a write's hidden temporary
// file, what the stray sweep leaves, what was moved aside, and a folder under
// an event's name would start a batch with nothing in it at every tick.
TEST_F(FlatFileStorageTest, OnlyEventFilesMakeATargetHoldEvents) {
  const auto holds = [&] {
    dispatch::Semaphore done(0);
    bool answer = true;
    storage->hasEventsForTarget(kRDTCORTargetCCT, [&](bool has) {
      answer = has;
      done.signal();
    });
    EXPECT_TRUE(done.wait(10));
    return answer;
  };
  const fs::path folder = test::eventFolder(kRDTCORTargetCCT);
  fs::create_directories(folder);
  for (const char* name : {".AAAA-3-9999999999-137.tmp", "notes.txt", "BBBB-3-9999999999-137.moved-aside-1"}) {
    std::ofstream(folder / name) << "not an event";
  }
  fs::create_directories(folder / "CCCC-3-9999999999-137");
  EXPECT_FALSE(holds());
  ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCCT, 3, "one")));
  EXPECT_TRUE(holds());
}

// Sparse: a file of that size written in no time.
void writeSparseFile(const fs::path& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The cap counts the bytes of events and batches: a store reaching exactly
// the limit succeeds, one byte more fails, writes nothing, and says so once.
// The store's own bookkeeping (any file in its library folder, however
// large) and strangers beside its folders do not count.
TEST_F(FlatFileStorageTest, SizeLimitIsExactCountsEventsAndBatchesAndIsSaidOnce) {
  for (int over : {0, 1}) {
    SCOPED_TRACE(over);
    fs::remove_all(RDTCOREventStoreRootPath());
    storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
    test::LogCapture log;
    writeSparseFile(fs::path(RDTCORFlatFileStorage::libraryDataStoragePath()) / "bookkeeping", 25'000'000);
    writeSparseFile(fs::path(RDTCOREventStoreRootPath()) / "stranger", 25'000'000);
    auto event = makeEvent(kRDTCORTargetFLL, 3, "payload");
    size_t archiveSize = RDTCORArchiveObject(*event, "", nullptr)->size();
    fs::path filler = test::eventFolder(kRDTCORTargetINT) / "FILLER-3-9999999999-137";
    fs::create_directories(filler.parent_path());
    writeSparseFile(filler, kRDTCORFlatFileStorageSizeLimit - archiveSize + over);

    std::optional<foundation::Error> error;
    bool stored = storeAndWait(*storage, event, &error);
    EXPECT_EQ(stored, over == 0);
    EXPECT_EQ(test::storedEventCount(kRDTCORTargetFLL), over == 0 ? 1u : 0u);
    if (over) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain(), "RDTCORFlatFileStorage");
      EXPECT_EQ(error->code(), 0);
      EXPECT_EQ(error->userInfo()[foundation::kLocalizedFailureReasonKey].asString(),
                "Storage size limit has been reached.");
    }
    // Full now: the next store fails too, until a batch removal frees room.
    EXPECT_FALSE(storeAndWait(*storage, makeEvent(kRDTCORTargetFLL, 3, "payloa2")));
    std::vector<std::string> said = log.linesContaining("The event store is full");
    ASSERT_EQ(said.size(), 1u) << "once per launch, not per event";
    EXPECT_NE(said[0].find("of 20000000 bytes"), std::string::npos) << said[0];
    fs::remove(filler);
    auto batch = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetFLL));
    if (batch.id) storage->removeBatchWithID(*batch.id, true, nullptr);
    sync();
    if (!batch.id) {
      // Nothing was stored, so no batch reset the tracker; a sweep does.
      storage->checkForExpirations();
      sync();
    }
    EXPECT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetFLL, 3, "fits again")));
  }
}

// What the store cannot name in its event and batch folders may be another
// version's (a downgrade, two builds sharing a home) or a person's: it is
// left where it is, said once however often the store looks, neither
// counted towards the limit nor taken into a batch, and never removed, not
// even once it is older than any event (nor when times carried over by a
// copy or a restore make it look old). A link the store cannot name is
// neither removed nor followed; one where the store keeps a folder is
// removed (never what it points at), so that the store still has its folder.
enum class Fate { kLeft, kLinkRemoved, kLinkLeft };

struct StrayCase {
  const char* name;
  std::function<fs::path()> place;  // makes the item; its path
  std::string says;                 // what the line says it is
  Fate fate;
};

constexpr uint64_t kStrayBytes = 5000;

// The item at path (a link itself, not what it points at) last changed
// seconds before the store's clock.
fs::path changedAgo(const fs::path& path, double seconds) {
  test::setLastChange(path, foundation::Date::now().timeIntervalSince1970() - seconds);
  return path;
}

// A folder outside the store holding a whole event file under an event
// name: what a link in the store points at.
fs::path elsewhere() {
  const fs::path folder = fs::path(test::homePath()) / "elsewhere";
  fs::create_directories(folder);
  RDTCORArchiveObject(*makeEvent(kRDTCORTargetCSH, 3, "elsewhere"), (folder / "EEEE-3-9999999999-137").string(),
                      nullptr);
  return folder;
}

std::vector<StrayCase> strayCases() {
  const double lifetime = kRDTCOREventLifetimeSeconds;
  auto events = [] { return fs::path(RDTCORFlatFileStorage::eventDataStoragePath()); };
  auto batches = [] { return fs::path(RDTCORFlatFileStorage::batchDataStoragePath()); };
  auto folderWithAFile = [](const fs::path& folder) {
    writeBytes(folder / "0123ABCD_3_1700000000_137", kStrayBytes);
    return folder;
  };
  auto stray = [=] { return writeBytes(events() / "stray", kStrayBytes); };
  auto link = [](const fs::path& at) {
    fs::create_symlink(elsewhere(), at);
    return at;
  };
  const std::string file = "a file of " + std::to_string(kStrayBytes) + " bytes";
  return {
      {"AnotherVersionsEventFile",
       [=] { return writeBytes(test::eventFolder(kRDTCORTargetCSH) / "0123ABCD_3_1700000000_137", kStrayBytes); },
       file + " whose name is not an event's", Fate::kLeft},
      // Written whole by a launch that took the ID: its name splits wrongly.
      {"EventFileWhoseIDHadADash",
       [] {
         auto event = std::make_shared<RDTCOREvent>("OLD-ID", "137", kRDTCORTargetCSH);
         event->setDataObject(std::make_shared<test::BytesPayload>("dashed"));
         const fs::path path = test::eventFolder(kRDTCORTargetCSH) / "OLD-ID-3-9999999999-137";
         fs::create_directories(path.parent_path());
         RDTCORArchiveObject(*event, path.string(), nullptr);
         return path;
       },
       " whose name is not an event's", Fate::kLeft},
      {"AnotherVersionsBatchFolder", [=] { return folderWithAFile(batches() / "1002-7-1700000600-v2"); },
       "a folder in the batches folder, whose name is not a batch's", Fate::kLeft},
      {"AnotherVersionsFolderInTheEventsFolder", [=] { return folderWithAFile(events() / "v2"); },
       "a folder in the events folder, whose name is not a target's", Fate::kLeft},
      {"YoungStray", [=] { return changedAgo(stray(), lifetime - 3600); },
       file + " in the events folder, whose name is not a target's", Fate::kLeft},
      // Copied in with the times it had: as young as its coming here.
      {"FileRestoredWithOldTimes", [=] { return changedAgo(stray(), lifetime + 3600); },
       file + " in the events folder, whose name is not a target's", Fate::kLeft},
      {"FolderRestoredWithOldTimes",
       [=] {
         const fs::path folder = events() / "restored";
         writeBytes(folder / "notes.txt", kStrayBytes);
         test::setLastChange(folder, foundation::Date::now().timeIntervalSince1970() - lifetime - 3600, true);
         return folder;
       },
       "a folder in the events folder, whose name is not a target's", Fate::kLeft},
      // An old folder is as young as what changed in it last.
      {"OldFolderWithAYoungFile", [=] { return changedAgo(folderWithAFile(batches() / "old"), lifetime + 60); },
       "a folder in the batches folder, whose name is not a batch's", Fate::kLeft},
      {"LinkAtATargetFolder", [=] { return link(events() / std::to_string(kRDTCORTargetINT)); },
       "a symbolic link where the store keeps a folder", Fate::kLinkRemoved},
      {"LinkAtABatchFolder", [=] { return link(batches() / "1002-9-1700000600"); },
       "a symbolic link where the store keeps a folder", Fate::kLinkRemoved},
      {"OldLinkInTheEventsFolder", [=] { return changedAgo(link(events() / "elsewhere"), lifetime + 60); },
       "a symbolic link in the events folder, whose name is not a target's", Fate::kLinkLeft},
  };
}

TEST_F(FlatFileStorageTest, WhatTheStoreCannotNameIsLeftAndSaidOnce) {
  const double realNow = foundation::Date::now().timeIntervalSince1970();
  // A case that fails ends there, not the table.
  const auto check = [&](const StrayCase& c) {
    // The store's clock starts at the files' own time.
    base::ManualClockScope clock(std::make_shared<base::ManualClock>(realNow));
    fs::remove_all(RDTCOREventStoreRootPath());
    fs::remove_all(fs::path(test::homePath()) / "elsewhere");
    const fs::path path = c.place();
    const bool isLink = fs::is_symlink(path);
    test::LogCapture log;
    storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
    auto mine = makeEvent(kRDTCORTargetCSH, 3, "mine");
    ASSERT_TRUE(storeAndWait(*storage, mine));
    const uint64_t mineBytes = fs::file_size(RDTCORFlatFileStorage::pathForTarget(
        kRDTCORTargetCSH, mine->eventID(), 3, mine->expirationDate(), mine->mappingID()));
    // The store looks again and again: it speaks of the item once.
    for (int sweep = 0; sweep < 2; ++sweep) storage->checkForExpirations();
    dispatch::Semaphore measured(0);
    uint64_t counted = 0;
    storage->storageSizeWithCallback([&](uint64_t bytes) {
      counted = bytes;
      measured.signal();
    });
    ASSERT_TRUE(measured.wait(10));
    EXPECT_EQ(counted, mineBytes) << "only the store's own event counts";

    std::vector<std::string> said = log.linesContaining(path.string());
    ASSERT_EQ(said.size(), 1u) << testing::PrintToString(said);
    EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
    const std::string fate[] = {
        "left in place and not counted towards its limit.",
        "): removed; no batch or expiry would ever have taken it.",
        "left in place, not followed and not counted towards its limit.",
    };
    EXPECT_NE(said[0].find(fate[static_cast<int>(c.fate)]), std::string::npos) << said[0];
    const auto stands = [&] { return fs::exists(fs::symlink_status(path)) && fs::is_symlink(path) == isLink; };
    EXPECT_EQ(stands(), c.fate != Fate::kLinkRemoved);
    if (c.fate == Fate::kLeft) {
      EXPECT_EQ(filesBelow(path).size() + (fs::is_regular_file(path) ? 1 : 0), 1u) << "what it held was kept";
    }

    // No batch takes it, nor anything behind a link; the store keeps its
    // folders.
    for (RDTCORTarget target : {kRDTCORTargetCSH, kRDTCORTargetINT}) {
      if (target == kRDTCORTargetINT) {
        ASSERT_TRUE(storeAndWait(*storage, makeEvent(target, 3, "mine too")));
      }
      auto batch = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(target));
      ASSERT_TRUE(batch.id);
      EXPECT_EQ(payloads(batch.events), (std::set<std::string>{target == kRDTCORTargetCSH ? "mine" : "mine too"}));
      storage->removeBatchWithID(*batch.id, true, nullptr);
    }
    sync();
    EXPECT_EQ(stands(), c.fate != Fate::kLinkRemoved);

    // However long it has been here, it is not the store's to remove, and
    // it is not said again.
    clock.advance(kRDTCOREventLifetimeSeconds + 60);
    storage->checkForExpirations();
    sync();
    EXPECT_EQ(stands(), c.fate != Fate::kLinkRemoved);
    if (c.fate == Fate::kLeft) {
      EXPECT_EQ(filesBelow(path).size() + (fs::is_regular_file(path) ? 1 : 0), 1u) << "what it held was kept";
    }
    EXPECT_EQ(log.linesContaining(path.string()).size(), 1u);
    if (isLink) {
      EXPECT_EQ(test::filesBelow(fs::path(test::homePath()) / "elsewhere").size(), 1u) << "the link was followed";
    }
  };
  for (const StrayCase& c : strayCases()) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A write that the file system refuses part-way (as a full disk does; here
// a file-size limit): the store reports the failure, leaves no file, and
// keeps what it held.
TEST_F(FlatFileStorageTest, RefusedWriteStoresNothingAndKeepsTheRest) {
  ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, "before")));
  std::optional<foundation::Error> error;
  bool stored = true;
  {
    struct FileSizeLimit {
      rlimit saved{};
      void (*savedHandler)(int) = nullptr;
      FileSizeLimit() {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        savedHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 64;
        ::setrlimit(RLIMIT_FSIZE, &small);
      }
      ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, savedHandler);
      }
    } limit;
    stored = storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, std::string(500, 'x')), &error);
  }
  EXPECT_FALSE(stored);
  EXPECT_TRUE(error);
  fs::path folder = test::eventFolder(kRDTCORTargetCSH);
  size_t entries = 0;
  for (auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no partial or temporary file left behind
  ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, "after")));
  EXPECT_EQ(payloads(makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH)).events),
            (std::set<std::string>{"before", "after"}));
}

// Library values round-trip; they are the store's bookkeeping, so the size
// limit does not count them, and none is larger than the store ever writes.
TEST_F(FlatFileStorageTest, LibraryValuesRoundTripOutsideTheSizeLimit) {
  dispatch::Semaphore done(0);
  std::optional<foundation::Error> storeError = foundation::Error("x", 1);
  storage->storeLibraryData({1, 2, 3, 4, 5}, "key", [&](auto error) {
    storeError = error;
    done.signal();
  });
  ASSERT_TRUE(done.wait(5));
  EXPECT_FALSE(storeError);

  std::optional<std::vector<uint8_t>> fetched;
  storage->libraryDataForKey(
      "key",
      [&](auto data, auto) {
        fetched = data;
        done.signal();
      },
      [] { return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{9, 9}); });
  ASSERT_TRUE(done.wait(5));
  EXPECT_EQ(fetched, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  uint64_t size = 0;
  storage->storageSizeWithCallback([&](uint64_t bytes) {
    size = bytes;
    done.signal();
  });
  ASSERT_TRUE(done.wait(5));
  EXPECT_EQ(size, 0u);

  storeError.reset();
  storage->storeLibraryData(std::vector<uint8_t>(kRDTCORLibraryValueMaxBytes + 1, 7), "large", [&](auto error) {
    storeError = error;
    done.signal();
  });
  ASSERT_TRUE(done.wait(5));
  EXPECT_TRUE(storeError);
  EXPECT_FALSE(fs::exists(fs::path(RDTCORFlatFileStorage::libraryDataStoragePath()) / "large"));

  storage->removeLibraryDataForKey("key", [&](auto) { done.signal(); });
  ASSERT_TRUE(done.wait(5));
  storage->libraryDataForKey(
      "key",
      [&](auto data, auto error) {
        fetched = data;
        EXPECT_TRUE(error);
        done.signal();
      },
      nullptr);
  ASSERT_TRUE(done.wait(5));
  EXPECT_FALSE(fetched);

  bool calledAtOnce = false;
  storage->storeLibraryData({}, "empty", [&](auto error) { calledAtOnce = error && error->code() == -1; });
  EXPECT_TRUE(calledAtOnce);
}

// The batch folder cannot be made (the disk refuses it): no batch forms,
// and every event stays in the store.
TEST_F(FlatFileStorageTest, UnusableBatchFolderKeepsEveryEvent) {
  ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, "a")));
  ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, "b")));
  {
    test::FaultyFileManagerScope faults({{.method = test::FaultyFileManager::Method::kCreateDirectory,
                                          .pathContains = "rdt_batch_data/"}});
    auto batch = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH));
    EXPECT_FALSE(batch.id);
    EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 2u);
    EXPECT_EQ(test::batchFolderCount(), 0u);
  }
  auto batch = makeBatch(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetCSH));
  EXPECT_EQ(payloads(batch.events), (std::set<std::string>{"a", "b"}));
}

TEST_F(FlatFileStorageTest, NameParsing) {
  auto event = RDTCORFlatFileStorage::eventComponentsFromFilename("ABC-4-1700000000-a-b");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->eventID, "ABC");
  EXPECT_EQ(event->qosTier, 4);
  EXPECT_EQ(event->expiration, 1700000000);
  EXPECT_EQ(event->mappingID, "a-b");
  for (const char* bad : {"ABC-4-1700000000", "ABC-x-1-137", "ABC-4-y-137", "-4-1-137", ""})
    EXPECT_FALSE(RDTCORFlatFileStorage::eventComponentsFromFilename(bad)) << bad;

  auto batch = RDTCORFlatFileStorage::batchComponentsFromFilename("1002-7-1700000600");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->target, 1002);
  EXPECT_EQ(batch->batchID, 7);
  EXPECT_EQ(batch->expiration, 1700000600.0);
  for (const char* bad : {"1002-7", "1002-7-1-2", "x-7-1", "1002-y-1"})
    EXPECT_FALSE(RDTCORFlatFileStorage::batchComponentsFromFilename(bad)) << bad;
}

}  // namespace
}  // namespace tessera
