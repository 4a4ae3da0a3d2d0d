// Running the crash fixture (tests/fixtures/crash) as a child process in the
// test's home: start it, optionally act on it while it runs, and wait for how
// it ended. A fixture still running after 30 s is killed and the test fails.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/TestHome.h"

extern char** environ;

namespace tessera::test {

struct FixtureOutcome {
  bool exited = false;
  int exitStatus = -1;
  int signal = 0;
};

// Starts the fixture with arguments, its standard output discarded; -1 (and
// a failure) when it does not start.
inline pid_t startFixture(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{TESSERA_CRASH_FIXTURE};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, homePath().c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int result = posix_spawn(&child, words[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    ADD_FAILURE() << "the fixture did not start";
    return -1;
  }
  return child;
}

// Waits for the fixture to end. Stops seen as its tracer are passed on.
inline FixtureOutcome waitForFixture(pid_t child) {
  FixtureOutcome outcome;
  if (child <= 0) return outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    const pid_t answer = ::waitpid(child, &status, WNOHANG);
    if (answer == child && WIFSTOPPED(status)) {
      const int stop = WSTOPSIG(status);
      ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(stop == SIGTRAP ? 0 : stop)));
      continue;
    }
    if (answer != 0) break;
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

inline FixtureOutcome runFixture(const std::vector<std::string>& arguments) {
  return waitForFixture(startFixture(arguments));
}

}  // namespace tessera::test
