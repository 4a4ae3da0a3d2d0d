// The sweep helper the storage tests stand on: a sweep that missed a torn
// write, or an acknowledged change that never reached the disk, would let
// those faults pass unseen.
#include "tests/common/FaultSweep.h"

#include <filesystem>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/foundation/FileManager.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/TestHome.h"

namespace tessera::test {
namespace {

using foundation::FileManager;

// The failures the sweep reports, caught instead of failing this test.
std::vector<std::string> sweepFailures(const FaultSweep& sweep) {
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    runFaultSweep(sweep);
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

// Each of the messages holds the text.
void expectAll(const std::vector<std::string>& messages, size_t count, const std::string& text) {
  EXPECT_EQ(messages.size(), count) << testing::PrintToString(messages);
  for (const std::string& message : messages) EXPECT_NE(message.find(text), std::string::npos) << message;
}

TEST(FaultyFileManagerCountdownTest, FailsTheNthCallOnceOrFromThenOn) {
  const std::string path = homePath() + "/count";
  struct Case {
    bool persistent;
    std::vector<bool> expected;  // outcome of five writes, with call 2 armed
  };
  for (const Case& c : {Case{false, {true, false, true, true, true}}, Case{true, {true, false, false, false, false}}}) {
    FaultyFileManagerScope files;
    files->failCall(2, ENOSPC, c.persistent);
    std::vector<bool> outcomes;
    for (int i = 0; i < 5; ++i) outcomes.push_back(FileManager::defaultManager()->writeFileAtomically(path, "x"));
    EXPECT_EQ(outcomes, c.expected) << (c.persistent ? "persistent" : "once");
    EXPECT_EQ(files->calls(), 5);
    files->failCall(0);
    EXPECT_TRUE(FileManager::defaultManager()->writeFileAtomically(path, "y")) << "0 stops the countdown";
  }
}

// Two files that belong together, written one after the other: a fault
// between the two writes leaves a pair no reader may see.
struct PairOfFiles {
  std::string first = homePath() + "/first";
  std::string second = homePath() + "/second";

  FaultSweep sweep(bool careful) {
    FaultSweep sweep;
    sweep.name = careful ? "pair, new name written last" : "pair, written in place";
    sweep.prepare = [this] {
      auto files = FileManager::defaultManager();
      files->writeFileAtomically(first, "old");
      files->writeFileAtomically(second, "old");
      std::filesystem::remove_all(homePath() + "/done");
    };
    sweep.operation = [this, careful] {
      auto files = FileManager::defaultManager();
      // The careful one marks the pair complete with a last write; the reader
      // trusts the new pair only then.
      bool written = files->writeFileAtomically(first, "new") && files->writeFileAtomically(second, "new");
      if (careful) written = written && files->writeFileAtomically(homePath() + "/done", "");
      return written;
    };
    sweep.read = [this, careful] {
      auto files = FileManager::defaultManager();
      if (careful && !files->fileExists(homePath() + "/done")) return std::string("old+old");
      return *files->readTextFile(first) + "+" + *files->readTextFile(second);
    };
    return sweep;
  }
};

TEST(FaultSweepTest, FindsATornPairAndPassesAnAtomicOne) {
  PairOfFiles pair;
  // The second write failing, once or for good, tears the pair.
  expectAll(sweepFailures(pair.sweep(false)), 2, "neither the old state nor the new one");

  FaultSweepFigures figures = runFaultSweep(pair.sweep(true));
  EXPECT_EQ(figures.callsPerRun, 3);
  EXPECT_EQ(figures.runs, 6) << "three calls swept, once and persistently";
}

TEST(FaultSweepTest, FindsASuccessThatNeverReachedTheDisk) {
  const std::string path = homePath() + "/value";
  FaultSweep sweep;
  sweep.name = "ignored write";
  sweep.prepare = [&] { FileManager::defaultManager()->writeFileAtomically(path, "old"); };
  sweep.operation = [&] {
    FileManager::defaultManager()->writeFileAtomically(path, "new");
    return true;
  };
  sweep.read = [&] { return *FileManager::defaultManager()->readTextFile(path); };
  expectAll(sweepFailures(sweep), 2, "reported success");
}

}  // namespace
}  // namespace tessera::test
