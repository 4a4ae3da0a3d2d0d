/*
 * Starts a program with posix_spawnp under a rebuilt environment, then lets the test follow it
 * through a pipe for standard output and an in-memory file for standard error. readLine() feeds
 * the line-based calls from the pipe, while kill() and outcome() reap the process, set pid_ to -1
 * and keep the wait status in status_, from which later outcome() calls answer. The destructor
 * ends and closes whatever is left. Two probes use such children to learn what the machine
 * permits, and the functions for the child's side read variables the parent put in the
 * environment.
 */
#include "tests/common/ChildRun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string_view>
#include <utility>

#include "tests/common/TestHome.h"

extern char** environ;

namespace tessera::test {

namespace {

constexpr const char* kWithoutSanitizerSignals =
    "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0";

// This process's environment with the sanitizers' options the child needs
// added to their variables, this process's id as the child's parent, then
// `extra`, whose entries replace this process's entries of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra, const ChildOptions& options) {
  // With both options off this becomes "detect_leaks=0:handle_segv=0:...", the colon being added
  // only when something stands before it.
  std::string asan = options.leakCheck ? "" : "detect_leaks=0";
  std::string tsan;
  if (!options.sanitizerSignals) {
    asan += std::string(asan.empty() ? "" : ":") + kWithoutSanitizerSignals;
    tsan = kWithoutSanitizerSignals;
  }
  std::vector<std::string> added = extra;
  added.insert(added.begin(), std::string(kTestParentVariable) + "=" + std::to_string(::getpid()));
  const auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  const auto replaced = [&](std::string_view entry) {
    return std::any_of(added.begin(), added.end(), [&](const std::string& a) { return name(a) == name(entry); });
  };
  std::vector<std::string> environment;
  // Appends to the entry just copied if it sets `variable`, keeping the parent's own options in
  // front: "ASAN_OPTIONS=a=1" becomes "ASAN_OPTIONS=a=1:detect_leaks=0". Clearing `more` tells the
  // code after the loop that no new entry is needed.
  auto addTo = [&](const std::string& variable, std::string& more) {
    if (more.empty() || environment.back().rfind(variable + "=", 0) != 0) return;
    const bool empty = environment.back().size() == variable.size() + 1;
    environment.back() += (empty ? "" : ":") + more;
    more.clear();
  };
  for (char** entry = environ; *entry; ++entry) {
    if (replaced(*entry)) continue;
    environment.emplace_back(*entry);
    addTo("ASAN_OPTIONS", asan);
    addTo("TSAN_OPTIONS", tsan);
  }
  if (!asan.empty()) environment.push_back("ASAN_OPTIONS=" + asan);
  if (!tsan.empty()) environment.push_back("TSAN_OPTIONS=" + tsan);
  environment.insert(environment.end(), added.begin(), added.end());
  return environment;
}

// The pointers borrow from `strings`, which must stay alive and unchanged until the spawn; the
// closing null marks the array's end for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

void tellParent(const std::string& line) {
  // Built whole so that one write carries mark, text and newline, with nothing left in a stdio
  // buffer.
  const std::string text = "> " + line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

std::vector<std::string> ChildRun::toldLines() {
  std::vector<std::string> lines;
  while (std::optional<std::string> line = readLine()) {
    // rfind at position 0 tests the start alone: "> ready" is kept as "ready", other lines are
    // dropped.
    if (line->rfind("> ", 0) == 0) lines.push_back(line->substr(2));
  }
  return lines;
}

void dieWithParentTestProgram() {
  const char* parent = std::getenv(kTestParentVariable);
  if (parent == nullptr) return;
  // Converted before the variable is removed, because getenv's pointer leads into the environment
  // itself.
  const pid_t expected = static_cast<pid_t>(std::atol(parent));
  ::unsetenv(kTestParentVariable);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the line above took effect.
  if (::getppid() != expected) ::_exit(1);
}

std::string enterParentHome(const char* variable) {
  const char* home = std::getenv(variable);
  if (!home) return "";
  removeHome();
  setenv("TESSERA_HOME", home, 1);
  return home;
}

ChildRun::ChildRun(std::vector<std::string> argv, const std::vector<std::string>& extraEnvironment,
                   ChildOptions options) {
  std::vector<std::string> environment = environmentWith(extraEnvironment, options);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  if (options.captureOutput) {
    // Close-on-exec drops the original pipe ends in the child, leaving it the dup2 copy on
    // standard output. A stray write end in another child would keep readLine() from seeing the
    // output's end.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  } else if (options.discardOutput) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // A file needs no reader, so a child with much to report cannot block as it would on a full
  // pipe. If none can be made, the child shares the parent's standard error.
  errors_ = ::memfd_create("child-stderr", MFD_CLOEXEC);
  if (errors_ >= 0) posix_spawn_file_actions_adddup2(&actions, errors_, STDERR_FILENO);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  auto args = pointers(argv);
  auto envp = pointers(environment);
  // On failure the content of pid_ is unspecified, so it is set back to -1 for the checks on pid_
  // elsewhere.
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the pipe would never report its end after the child
  // has gone.
  if (options.captureOutput) {
    ::close(pipeFds[1]);
    output_ = pipeFds[0];
  }
}

ChildRun ChildRun::test(const std::string& testName, const std::vector<std::string>& extraEnvironment,
                        ChildOptions options) {
  // The filter alone would still skip a DISABLED_ test, hence the second flag.
  return ChildRun({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + testName,
                   "--gtest_also_run_disabled_tests"},
                  extraEnvironment, options);
}

// The source is left with -1 in its handles, so its destructor neither kills the child nor closes
// the descriptors now owned here.
ChildRun::ChildRun(ChildRun&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::exchange(other.output_, -1)),
      errors_(std::exchange(other.errors_, -1)),
      status_(std::exchange(other.status_, kNotEnded)),
      pending_(std::move(other.pending_)) {}

ChildRun::~ChildRun() {
  // The check matters beyond tidiness: kill() on process id -1 would signal every process this one
  // may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) ::close(output_);
  if (errors_ < 0) return;
  const std::string errors = errorOutput();
  if (!errors.empty() && ::testing::Test::HasFailure()) {
    std::istringstream lines(errors);
    std::cout << "The child's standard error:\n";
    for (std::string line; std::getline(lines, line);) std::cout << "  child| " << line << "\n";
    std::cout.flush();
  }
  ::close(errors_);
}

std::string ChildRun::errorOutput() const {
  std::string text;
  if (errors_ < 0) return text;
  char buffer[4096];
  // The child writes through the same open file, offset included. pread leaves that offset alone,
  // so reading while the child runs does not move where its next write lands.
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(errors_, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  return text;
}

std::vector<std::string> ChildRun::errorLines() const {
  const std::string text = errorOutput();
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last newline counts as a line too: "a\n\nb" gives "a" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> ChildRun::readLine() {
  // One deadline covers the whole line, so output trickling in without a newline cannot extend it.
  const auto end = std::chrono::steady_clock::now() + kChildDeadline;
  for (;;) {
    // Buffered lines come first, since one read may bring several; they are returned even after
    // the pipe has ended.
    if (size_t newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (output_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{output_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the clock decides whether to give
    // up.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t got = ::read(output_, buffer, sizeof buffer);
    // Text without a closing newline stays in pending_ and is not returned.
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

bool ChildRun::waitForLine(const std::string& line) {
  // Lines before the match are consumed, and each readLine() starts a deadline of its own.
  while (auto next = readLine()) {
    if (*next == line) return true;
  }
  return false;
}

bool ChildRun::kill() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A child that had already exited is still waiting to be reaped, so this yields its own exit
  // status and the result is false.
  const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  status_ = status;
  return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int ChildRun::wait(std::chrono::milliseconds deadline) {
  const ChildOutcome ended = outcome(deadline);
  return ended.exited ? ended.exitStatus : -1;
}

ChildOutcome ChildRun::outcome(std::chrono::milliseconds deadline) {
  if (pid_ > 0) {
    int status = 0;
    const bool ended = waitUntil(
        [&] {
          for (;;) {
            // WNOHANG returns 0 while the child runs, which leaves the waiting and the deadline to
            // waitUntil.
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            if (!WIFSTOPPED(status)) return true;
            // Only a child this thread traces reports stops: pass the signal
            // on (a breakpoint's trap is ours) and let it run.
            const long stop = WSTOPSIG(status);
            ::ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void*>(stop == SIGTRAP ? 0L : stop));
          }
        },
        deadline);
    if (!ended) {
      kill();
      return {};
    }
    pid_ = -1;
    status_ = status;
  }
  ChildOutcome result;
  // Reached with kNotEnded when the child never started; the default result then says so.
  if (status_ == kNotEnded) return result;
  result.ended = true;
  result.exited = WIFEXITED(status_);
  result.exitStatus = result.exited ? WEXITSTATUS(status_) : -1;
  result.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  return result;
}

std::optional<std::string> mountNamespaceRefusal() {
  static const std::optional<std::string> refusal = []() -> std::optional<std::string> {
    // mkdtemp replaces the X's in place, so `folder` holds the real path afterwards.
    std::string folder = (std::filesystem::temp_directory_path() / "mount-probe-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return "no folder to mount on: " + std::string(std::strerror(errno));
    // Without root, -r maps the user to root in a new user namespace, which mounting needs. The
    // second "sh" becomes $0 of the script, so the folder arrives as $1.
    ChildRun probe({"unshare", ::geteuid() == 0 ? "-m" : "-rm", "--propagation", "private", "sh", "-c",
                    "mount -t tmpfs -o size=64k tmpfs \"$1\"", "sh", folder},
                   {}, {.captureOutput = false, .leakCheck = false, .discardOutput = true});
    const int status = probe.wait();
    std::string errors = probe.errorOutput();
    std::error_code ignored;
    std::filesystem::remove(folder, ignored);
    if (status == 0) return std::nullopt;
    // The first line of the errors is reason enough; with no errors the status stands in, such as
    // "status -1" when unshare could not be started.
    if (const size_t end = errors.find('\n'); end != std::string::npos) errors.resize(end);
    return "a child cannot have a mount namespace of its own here (" +
           (errors.empty() ? "status " + std::to_string(status) : errors) + ")";
  }();
  return refusal;
}

std::optional<std::string> tracingRefusal() {
  static const std::optional<std::string> refusal = []() -> std::optional<std::string> {
    ChildRun probe({"sleep", "600"}, {}, {.captureOutput = false, .leakCheck = false, .discardOutput = true});
    if (!probe.started()) return "no child to trace could be started";
    // PTRACE_SEIZE attaches without stopping the child. The sleep outlasts the probe, and leaving
    // the lambda kills and reaps it.
    if (::ptrace(PTRACE_SEIZE, probe.pid(), nullptr, nullptr) == 0) return std::nullopt;
    return "this process may not trace its children here (ptrace: " + std::string(std::strerror(errno)) + ")";
  }();
  return refusal;
}

}  // namespace tessera::test
