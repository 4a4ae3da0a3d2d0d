// Application::openURL: handing addresses to the desktop.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/Thread.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/internal/UILog.h"

extern char** environ;

namespace tessera::ui {
namespace {

std::mutex& handlerMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

Application::URLHandler& installedHandler() {
  static auto* handler = new Application::URLHandler;
  return *handler;
}

// How often the reaper looks whether xdg-open has ended while its output
// stays open (held by a browser it started in the foreground).
constexpr int kExitCheckMs = 100;
// Of what xdg-open says, the end is kept: its last line tells why it failed.
constexpr size_t kKeptOutputBytes = 2048;

// The last non-empty line of `text`.
std::string lastLine(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  size_t start = text.find_last_of('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Says once why `url` could not be opened, from how xdg-open ended and what
// it said last.
void sayWhyNotOpened(const std::string& url, int status, const std::string& said) {
  const std::string line = lastLine(said);
  // 3: xdg-open found no program for the address (no browser on this
  // desktop); its own lines only list the names it tried.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    internal::uiLog("Cannot open %s: no web browser was found on this desktop (install one, or name one in the "
                    "BROWSER variable)",
                    url.c_str());
  } else if (WIFEXITED(status)) {
    internal::uiLog("Cannot open %s: xdg-open failed with status %d%s%s", url.c_str(), WEXITSTATUS(status),
                    line.empty() ? "" : ": ", line.c_str());
  } else {
    internal::uiLog("Cannot open %s: xdg-open ended by signal %d", url.c_str(),
                    WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
}

// Hands `url` to xdg-open and calls `answered` with whether it opened it,
// once it has ended. Its output goes to a pipe of ours, not to the camera's
// terminal, where a desktop without a browser would get a line for every
// browser it looked for. A browser it starts inherits that pipe: what the
// browser says is read and dropped for as long as it runs, on a detached
// thread that also reaps xdg-open, so the main thread never waits and no
// zombie is left behind.
void openWithDesktop(const std::string& url, std::function<void(bool)> answered) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    internal::uiLog("Cannot open %s: no pipe for xdg-open: %s", url.c_str(), std::strerror(errno));
    answered(false);
    return;
  }
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    internal::uiLog("Cannot open %s: xdg-open could not be started: %s", url.c_str(), std::strerror(spawned));
    answered(false);
    return;
  }
  base::Thread::startDetached("open url", [pid, output = fds[0], url, answered = std::move(answered)] {
    std::string said;
    bool ended = false, closed = false;
    int status = 0;
    char buffer[4096];
    // Reads what is there (waiting up to `waitMs`); false once the output
    // has closed.
    const auto readSome = [&](int waitMs) {
      pollfd ready{output, POLLIN, 0};
      if (poll(&ready, 1, waitMs) <= 0) return true;
      const ssize_t n = read(output, buffer, sizeof buffer);
      if (n < 0) return errno == EINTR;
      if (n == 0) return false;
      said.append(buffer, static_cast<size_t>(n));
      if (said.size() > kKeptOutputBytes) said.erase(0, said.size() - kKeptOutputBytes);
      return true;
    };
    const auto report = [&] {
      // What it wrote before it ended is in the pipe already.
      while (!closed) {
        pollfd ready{output, POLLIN, 0};
        if (poll(&ready, 1, 0) <= 0) break;
        closed = !readSome(0);
      }
      const bool opened = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (!opened) sayWhyNotOpened(url, status, said);
      dispatch::Queue::main()->async([answered, opened] { answered(opened); });
    };
    while (!closed) {
      closed = !readSome(ended ? -1 : kExitCheckMs);
      if (!ended && waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        report();
      }
    }
    if (!ended) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      report();
    }
    close(output);
  });
}

}  // namespace

void Application::setURLHandler(URLHandler handler) {
  std::lock_guard<std::mutex> lock(handlerMutex());
  installedHandler() = std::move(handler);
}

void Application::openURL(const std::string& url, const foundation::Value& /*options*/,
                          std::function<void(bool success)> completion) {
  URLHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlerMutex());
    handler = installedHandler();
  }
  auto answer = [completion = std::move(completion)](bool opened) {
    if (completion) completion(opened);
  };
  if (url.empty() || handler) {
    const bool handed = !url.empty() && handler(url);
    dispatch::Queue::main()->async([answer = std::move(answer), handed] { answer(handed); });
    return;
  }
  openWithDesktop(url, std::move(answer));
}

}  // namespace tessera::ui
