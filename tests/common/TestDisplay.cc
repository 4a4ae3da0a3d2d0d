#include "tests/common/TestDisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/ChildRun.h"

extern char** environ;

namespace tessera::test {
namespace {

pid_t xvfbPid = 0;

void stopServer(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = 0;
}

void stopXvfb() { stopServer(xvfbPid); }

// Starts Xvfb with one screen of `size` ("WxH") on a free display number,
// which it writes to a pipe once it accepts connections. Returns ":N", or
// empty when it could not start; `pid` is the server's.
std::string startServer(const std::string& size, pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  std::string fd = std::to_string(fds[1]);
  std::string screen = size + "x24";
  const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // None of the test's own streams: a server that outlives a killed test
  // program must not hold the runner's output pipe open.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    pid = 0;
    close(fds[0]);
    return "";
  }
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) {
    stopServer(pid);
    return "";
  }
  return ":" + number;
}

bool startXvfb() {
  std::string name = startServer("1280x1024", xvfbPid);
  if (name.empty()) return false;
  std::atexit(stopXvfb);
  setenv("DISPLAY", name.c_str(), 1);
  return true;
}

}  // namespace

bool ensureDisplay() {
  static const bool ready = [] {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') return true;
    return startXvfb();
  }();
  return ready;
}

PrivateDisplay::PrivateDisplay(int width, int height)
    : name_(startServer(std::to_string(width) + "x" + std::to_string(height), pid_)) {}

PrivateDisplay::~PrivateDisplay() { stopServer(pid_); }

int runTestInChild(const std::string& testName, const std::vector<std::string>& variables, std::string* output) {
  output->clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=" + testName;
  char* argv[] = {self.data(), filter.data(), const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
  std::vector<std::string> environment;
  // The given variables replace those of the same name.
  auto named = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool replaced = false;
    for (const std::string& variable : variables) replaced = replaced || named(variable) == named(*entry);
    replaced = replaced || named(*entry) == std::string(kTestParentVariable) + "=";
    if (!replaced) environment.emplace_back(*entry);
  }
  environment.insert(environment.end(), variables.begin(), variables.end());
  environment.push_back(std::string(kTestParentVariable) + "=" + std::to_string(getpid()));
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return -1;
  }
  char buffer[4096];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) output->append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tessera::test
