// The fault-injecting file manager other tests stand on: a fault it misses or
// a default it fails to restore would make their failure paths pass untested.
#include "tests/common/FaultyFileManager.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/common/TestHome.h"

namespace tessera::test {
namespace {

using foundation::Error;
using foundation::FileManager;
using Method = FaultyFileManager::Method;

TEST(FaultyFileManagerTest, FailsOnlyTheChosenCallsAsTheDiskWould) {
  const std::string dir = homePath();
  // Taken before the scope replaces the default, so the pointer can be compared once the scope has
  // ended.
  const auto plain = FileManager::defaultManager();
  {
    // The first fault names no error number, and the check below expects ENOSPC for it. The read
    // and move faults name no path, so they hit "/other" as well.
    FaultyFileManagerScope files({
        {.method = Method::kWriteFileAtomically, .pathContains = "cache", .afterSuccesses = 1},
        {.method = Method::kReadFile, .posixError = EACCES},
        {.method = Method::kMoveItem, .posixError = EXDEV},
    });
    auto manager = FileManager::defaultManager();
    ASSERT_EQ(manager.get(), &files.files()) << "installed as the default";

    // This write must not use up the one success granted to the cache fault, or the next write
    // would fail.
    EXPECT_TRUE(manager->writeFileAtomically(dir + "/other", std::string_view("a")));
    EXPECT_TRUE(manager->writeFileAtomically(dir + "/cache", std::string_view("1"))) << "the first goes through";
    Error error;
    EXPECT_FALSE(manager->writeFileAtomically(dir + "/cache", std::string_view("2"), &error));
    // No error is passed here, so the checks that follow still look at the failure of writing "2".
    EXPECT_FALSE(manager->writeFileAtomically(dir + "/cache", std::string_view("3"))) << "a full disk stays full";
    EXPECT_EQ(error.domain(), foundation::kFoundationErrorDomain);
    EXPECT_EQ(error.code(), foundation::kFileWriteError);
    EXPECT_EQ(error.userInfo()[foundation::kFilePathErrorKey], foundation::Value(dir + "/cache"));
    ASSERT_TRUE(error.underlyingError());
    EXPECT_EQ(*error.underlyingError(), Error(foundation::kPosixErrorDomain, ENOSPC));

    EXPECT_FALSE(manager->readTextFile(dir + "/other", &error)) << "the text reader goes through readFile";
    EXPECT_EQ(error.code(), foundation::kFileReadError);
    EXPECT_EQ(error.underlyingError()->code(), EACCES);

    foundation::BoundedRead bounded = manager->readBoundedFile(dir + "/other", 100);
    EXPECT_EQ(bounded.status, foundation::BoundedReadStatus::kReadError) << "bounded reads fail as readFile";
    EXPECT_EQ(bounded.posixError, EACCES);

    EXPECT_FALSE(manager->moveItem(dir + "/other", dir + "/moved", &error));
    EXPECT_EQ(error.underlyingError()->code(), EXDEV);
    EXPECT_TRUE(manager->fileExists(dir + "/other")) << "a failed call changes nothing";
    // Two cache writes, the text read, the bounded read and the move make five; the two writes
    // that went through are not counted.
    EXPECT_EQ(files->failures(), 5);

    // Clearing the faults leaves this manager installed, so the same calls now succeed through it.
    // The move still finds its source because the failed one left it in place.
    files->clearFaults();
    EXPECT_TRUE(manager->writeFileAtomically(dir + "/cache", std::string_view("4")));
    EXPECT_TRUE(manager->moveItem(dir + "/other", dir + "/moved"));
  }
  EXPECT_EQ(FileManager::defaultManager(), plain) << "the previous default is back";
  // Reading "4" through the earlier manager shows that the write made inside the scope reached the
  // real file.
  EXPECT_EQ(plain->readTextFile(dir + "/cache"), "4");
}

}  // namespace
}  // namespace tessera::test
