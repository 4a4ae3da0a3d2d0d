// Crash-time behaviour that needs a real process without sanitizers: the
// crash fixture (tests/fixtures/crash) runs one scenario in the test's home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "crash/CRSFile.h"
#include "tests/common/TestHome.h"

extern char** environ;

namespace tessera {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  bool exited = false;
  int exitStatus = -1;
  int signal = 0;
};

// Runs the fixture in the home and waits for it; one that runs 30 s is
// killed (and the test fails on its outcome).
Outcome runFixture(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{TESSERA_CRASH_FIXTURE};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, test::homePath().c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  Outcome outcome;
  if (posix_spawn(&child, words[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "the fixture did not start";
    return outcome;
  }
  posix_spawn_file_actions_destroy(&actions);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the fixture ran for 30 s and was killed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outcome.exited = WIFEXITED(status);
  outcome.exitStatus = outcome.exited ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return outcome;
}

TEST(CrashFixtureTest, WritesIntoEachGuardPageAndTheProtectedContextDieBySegmentationFault) {
  const std::vector<std::vector<std::string>> scenarios = {
      {"guard", "first"}, {"guard", "middle"}, {"guard", "last"}, {"protected"}};
  for (const auto& scenario : scenarios) {
    Outcome outcome = runFixture(scenario);
    EXPECT_EQ(outcome.signal, SIGSEGV) << scenario.back() << " exited with " << outcome.exitStatus;
  }
}

// A file-size limit makes the write that crosses it fail with EFBIG: the
// process goes on, the lines before it stay whole and the torn one is
// skipped by the reader.
TEST(CrashFixtureTest, WritesCutShortByTheFileSizeLimitLoseOnlyTheirLine) {
  Outcome outcome = runFixture({"efbig", "1000"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  EXPECT_EQ(outcome.exitStatus, 0);
  const std::string path = test::homePath() + "/records.crsrecord";
  EXPECT_EQ(fs::file_size(path), 1000u);
  auto sections = CRSFileReadSections(path.c_str(), false, nullptr);
  ASSERT_TRUE(sections);
  ASSERT_GE(sections->size(), 5u);
  EXPECT_LT(sections->size(), 100u);
  for (size_t i = 0; i < sections->size(); ++i) {
    EXPECT_EQ((*sections)[i]["record"]["index"], i);
    EXPECT_EQ((*sections)[i]["record"]["text"], "a line of a record file, long enough to be cut");
  }
}

TEST(CrashFixtureTest, AHandlerOnTheSignalStackWritesRecordsWithoutAllocating) {
  Outcome outcome = runFixture({"altstack"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  EXPECT_EQ(outcome.exitStatus, 0);
  const std::string home = test::homePath();
  auto sections = CRSFileReadSections((home + "/signal.crsrecord").c_str(), false, nullptr);
  ASSERT_TRUE(sections);
  EXPECT_EQ(sections->size(), 1u);
  EXPECT_FALSE(fs::exists(home + "/malloc-on-signal-stack.marker"));

  // The marker itself works: a handler that does allocate leaves it.
  outcome = runFixture({"altstack", "malloc"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_TRUE(fs::exists(home + "/malloc-on-signal-stack.marker"));
}

}  // namespace
}  // namespace tessera
