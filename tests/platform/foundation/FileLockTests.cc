/*
 * Checks the locks FileLock hands out through its blocking lock and its non-waiting tryLock, on a
 * file the fixture writes before each test. A lock lasts as long as the returned object, so the
 * tests let go by resetting the pointer and then see whether another attempt is granted. A refusal
 * is read from the Error passed in, where a held lock and a missing path give different codes.
 */
#include "platform/foundation/FileLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Paths.h"
#include "tests/common/Wait.h"

namespace tessera::foundation {
namespace {

using Mode = FileLock::Mode;

class FileLockTest : public testing::Test {
 protected:
  // The file has to exist beforehand, because locking a missing path fails instead of creating it.
  void SetUp() override {
    ASSERT_TRUE(FileManager::defaultManager()->writeFileAtomically(path, std::string_view("guarded")));
  }
  std::string path = appendingPathComponent(homeDirectoryPath(), "guarded.lock");
};

// Each FileLock opens its own description of the file, so two of them in one
// process meet just as two processes would.
TEST_F(FileLockTest, ExclusiveExcludesEveryOtherHolderAndSharedOnlyExclusive) {
  struct Case {
    Mode held;
    Mode tried;
    bool granted;
  };
  for (const Case& c : {Case{Mode::Exclusive, Mode::Exclusive, false}, Case{Mode::Exclusive, Mode::Shared, false},
                        Case{Mode::Shared, Mode::Exclusive, false}, Case{Mode::Shared, Mode::Shared, true}}) {
    SCOPED_TRACE(testing::Message() << "held " << (c.held == Mode::Shared) << ", tried " << (c.tried == Mode::Shared)
                                    << " (1 = shared)");
    auto holder = FileLock::lock(path, c.held);
    ASSERT_TRUE(holder);
    Error error;
    auto second = FileLock::tryLock(path, c.tried, &error);
    EXPECT_EQ(second != nullptr, c.granted);
    if (!c.granted) {
      EXPECT_EQ(error.domain(), kFoundationErrorDomain);
      EXPECT_EQ(error.code(), kFileLockedError);
      EXPECT_EQ(error.userInfo()[kFilePathErrorKey].asString(), path);
    }
    // Both handles must go before the exclusive attempt below: in the shared and shared case
    // either one left alive would refuse it. Where the second was refused it is already null and
    // this does nothing.
    second.reset();
    holder.reset();
    EXPECT_TRUE(FileLock::tryLock(path, Mode::Exclusive)) << "destroying the holders releases the lock";
  }
}

TEST_F(FileLockTest, ABlockingLockWaitsForTheHolderToLetGo) {
  auto holder = FileLock::lock(path, Mode::Exclusive);
  ASSERT_TRUE(holder);
  // Atomic because the waiter thread sets it while the test thread polls it.
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto lock = FileLock::lock(path, Mode::Exclusive);
    acquired = lock != nullptr;
  });
  EXPECT_FALSE(acquired) << "granted while another held it";
  holder.reset();
  EXPECT_TRUE(test::waitUntil([&] { return acquired.load(); })) << "the waiter never got the released lock";
  waiter.join();
}

TEST_F(FileLockTest, AFolderCanBeLockedAndAMissingPathIsNotCreated) {
  // The returned lock is a temporary, so it is released at the end of this statement.
  EXPECT_TRUE(FileLock::lock(homeDirectoryPath(), Mode::Exclusive));
  const std::string missing = appendingPathComponent(homeDirectoryPath(), "missing.lock");
  Error error;
  EXPECT_FALSE(FileLock::tryLock(missing, Mode::Shared, &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);
  EXPECT_FALSE(FileLock::lock(missing, Mode::Exclusive, &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);
  EXPECT_FALSE(FileManager::defaultManager()->fileExists(missing));
}

}  // namespace
}  // namespace tessera::foundation
