/*
 * Checks how a directory size tracker totals real files on disk and then adjusts that total from
 * reported additions. One tree of small files serves the whole test, so files written later also
 * count for trackers built after them.
 */
#include "transport/RDTCORDirectorySizeTracker.h"

#include <gtest/gtest.h>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Paths.h"

namespace tessera {
namespace {

using foundation::appendingPathComponent;

TEST(DirectorySizeTrackerTest, CountsRegularFilesBelowTheFolderButNothingHidden) {
  auto files = foundation::FileManager::defaultManager();
  const std::string root = appendingPathComponent(foundation::homeDirectoryPath(), "store");
  // A failed ASSERT here leaves only the lambda, so the test body carries on and the size checks
  // below fail too.
  auto write = [&](const std::string& relative, size_t bytes) {
    const std::string path = appendingPathComponent(root, relative);
    ASSERT_TRUE(files->createDirectory(foundation::deletingLastPathComponent(path), true));
    ASSERT_TRUE(files->writeFileAtomically(path, std::string(bytes, 'x')));
  };
  write("a", 3);
  write("events/b", 5);
  write("events/deeper/c", 7);
  // Hidden sizes dwarf the visible 3 + 5 + 7 = 15, so counting one by mistake shows in the total.
  write(".hidden", 100);
  write(".hidden-folder/d", 1000);
  write("events/.e", 10000);

  RDTCORDirectorySizeTracker tracker(root);
  EXPECT_EQ(tracker.calculateDirectoryContentSize(), 15u);
  EXPECT_EQ(tracker.directoryContentSize(), 15u);
  // No file "f" is written: 15 + 4 = 19 comes from the report alone, not from a new scan.
  tracker.fileWasAddedAtPath(appendingPathComponent(root, "f"), 4);
  tracker.fileWasAddedAtPath("/elsewhere/g", 1);
  EXPECT_EQ(tracker.directoryContentSize(), 19u);

  // Over several folders: each one's files count, a sibling whose name
  // begins like one of them does not.
  write("batches/h", 20);
  write("events-old/i", 40);
  RDTCORDirectorySizeTracker some(
      std::vector<std::string>{appendingPathComponent(root, "events"), appendingPathComponent(root, "batches")});
  // 5 + 7 under events plus 20 under batches, with no calculateDirectoryContentSize call
  // beforehand.
  EXPECT_EQ(some.directoryContentSize(), 32u);
  some.fileWasAddedAtPath(appendingPathComponent(root, "events-old/j"), 100);
  some.fileWasAddedAtPath(appendingPathComponent(root, "library/k"), 100);
  some.fileWasAddedAtPath(appendingPathComponent(root, "batches/l"), 1);
  EXPECT_EQ(some.directoryContentSize(), 33u);

  EXPECT_EQ(RDTCORDirectorySizeTracker::fileSizeAtPath(appendingPathComponent(root, "events/b")), 5u);
  EXPECT_EQ(RDTCORDirectorySizeTracker::fileSizeAtPath(appendingPathComponent(root, "missing")), 0u);
  // A folder yields 0, just as a missing path does.
  EXPECT_EQ(RDTCORDirectorySizeTracker::fileSizeAtPath(appendingPathComponent(root, "events")), 0u);
  EXPECT_EQ(RDTCORDirectorySizeTracker(appendingPathComponent(root, "missing")).calculateDirectoryContentSize(), 0u);
}

}  // namespace
}  // namespace tessera
