#include "tests/common/TestDisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/ChildRun.h"
#include "tests/common/Wait.h"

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

// Whether the X server of display `number` completes a client's connection
// set-up, reached as a client library reaches it (the abstract socket, then
// the socket file): the set-up request of a client without authorization
// answered with success.
bool acceptsClients(const std::string& number) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  for (const bool abstract : {true, false}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.c_str(), path.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool accepted = false;
    // A server that never answers is asked again on a new connection.
    const timeval answerWithin{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &answerWithin, sizeof(answerWithin));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      // Little-endian, protocol 11.0, no authorization name nor data.
      const unsigned char request[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      unsigned char status = 0;
      accepted = write(fd, request, sizeof(request)) == static_cast<ssize_t>(sizeof(request)) &&
                 read(fd, &status, 1) == 1 && status == 1;
    }
    close(fd);
    if (accepted) return true;
  }
  return false;
}

// Starts Xvfb with one screen of `size` ("WxH") on a free display number,
// which it writes to a pipe once it listens, and waits until it completes a
// client's connection: a client started on it then (a window manager, a
// child test) opens it at the first try. Returns ":N", or empty when it
// could not start; `pid` is the server's.
std::string startServer(const std::string& size, pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  std::string fd = std::to_string(fds[1]);
  std::string screen = size + "x24";
  // -noreset: an X server resets when its last client leaves, and turns away
  // whoever connects meanwhile; a test's own short connection (a check for a
  // window manager, the wait below) would otherwise make the client it waits
  // for fail to open the display.
  const char* argv[] = {"Xvfb",    "-displayfd", fd.c_str(), "-screen",   "0",
                        screen.c_str(), "-nolisten",  "tcp",      "-noreset", nullptr};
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
  if (number.empty() || !waitUntil([&] { return acceptsClients(number); })) {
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
  ChildRun child = ChildRun::test(testName, variables);
  if (!child.started()) return -1;
  const auto readOutput = [&] {
    while (std::optional<std::string> line = child.readLine()) *output += *line + "\n";
  };
  readOutput();
  // CTest's time limit, not one of ours, ends a child that hangs (the child
  // dies with this program); what it printed after a long silence is read
  // once it has ended.
  const int status = child.wait(std::chrono::hours(1));
  readOutput();
  *output += child.errorOutput();
  return status;
}

}  // namespace tessera::test
