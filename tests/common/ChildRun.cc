#include "tests/common/ChildRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "tests/common/TestHome.h"

extern char** environ;

namespace tessera::test {

namespace {

std::vector<std::string> environmentWith(const std::vector<std::string>& extra, bool leakCheck) {
  std::vector<std::string> environment;
  bool sanitizerOptions = false;
  for (char** entry = environ; *entry; ++entry) {
    environment.emplace_back(*entry);
    if (!leakCheck && environment.back().rfind("ASAN_OPTIONS=", 0) == 0) {
      environment.back() += ":detect_leaks=0";
      sanitizerOptions = true;
    }
  }
  if (!leakCheck && !sanitizerOptions) environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

std::string enterParentHome(const char* variable) {
  const char* home = std::getenv(variable);
  if (!home) return "";
  removeHome();
  setenv("TESSERA_HOME", home, 1);
  return home;
}

ChildRun::ChildRun(std::vector<std::string> argv, const std::vector<std::string>& extraEnvironment,
                   ChildOptions options) {
  std::vector<std::string> environment = environmentWith(extraEnvironment, options.leakCheck);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  if (options.captureOutput) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  }
  auto args = pointers(argv);
  auto envp = pointers(environment);
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (options.captureOutput) {
    ::close(pipeFds[1]);
    output_ = pipeFds[0];
  }
}

ChildRun ChildRun::test(const std::string& testName, const std::vector<std::string>& extraEnvironment,
                        ChildOptions options) {
  return ChildRun({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + testName,
                   "--gtest_also_run_disabled_tests"},
                  extraEnvironment, options);
}

ChildRun::ChildRun(ChildRun&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::exchange(other.output_, -1)),
      status_(std::exchange(other.status_, kNotEnded)),
      pending_(std::move(other.pending_)) {}

ChildRun::~ChildRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) ::close(output_);
}

std::optional<std::string> ChildRun::readLine() {
  const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
  for (;;) {
    if (size_t newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (output_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{output_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

bool ChildRun::waitForLine(const std::string& line) {
  while (auto next = readLine()) {
    if (*next == line) return true;
  }
  return false;
}

bool ChildRun::kill() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGKILL);
  int status = 0;
  const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  status_ = status;
  return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int ChildRun::wait(std::chrono::milliseconds deadline) {
  if (pid_ > 0) {
    int status = 0;
    const bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, deadline);
    if (!ended) {
      kill();
      return -1;
    }
    pid_ = -1;
    status_ = status;
  }
  if (status_ == kNotEnded) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace tessera::test
