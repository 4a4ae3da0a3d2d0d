// A window manager (openbox, which packages.txt installs) on a test display,
// for tests of how a window meets a manager's frame: started on the display
// and stopped when it goes. Include the X11 headers in the test's own file
// too, so that the program links Xlib.
//
// Thread-compatible: made and destroyed on one thread.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/TestDisplay.h"
#include "tests/common/Wait.h"

extern char** environ;

namespace tessera::test {

class WindowManager {
 public:
  explicit WindowManager(const std::string& display) {
    std::vector<std::string> environment = {"DISPLAY=" + display};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::string(*variable).rfind("DISPLAY=", 0) != 0) environment.emplace_back(*variable);
    }
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char name[] = "openbox";
    char* argv[] = {name, nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, envp.data()) != 0) pid_ = 0;
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool started() const { return pid_ > 0; }
  // Whether a manager announces itself on `display` (its check window on
  // the root window).
  static bool running(const std::string& display) {
    ::Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False),
                                          0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                       count == 1;
    if (data != nullptr) XFree(data);
    XCloseDisplay(x);
    return found;
  }

 private:
  pid_t pid_ = 0;
};

// Sends `window` the close request a window manager sends when its user
// closes it (WM_DELETE_WINDOW), over the connection `x`.
inline void sendCloseRequest(::Display* x, ::Window window) {
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &close);
  XFlush(x);
}

// Whether `window` exists on the server of `x` (a connection of the
// caller's own): a destroyed one fails the question with BadWindow, which
// Xlib would otherwise report by ending the process.
inline bool windowExists(::Display* x, ::Window window) {
  static bool missing;
  missing = false;
  XSync(x, False);
  XErrorHandler previous = XSetErrorHandler([](::Display*, XErrorEvent* error) {
    if (error->error_code == BadWindow) missing = true;
    return 0;
  });
  XWindowAttributes attributes;
  XGetWindowAttributes(x, window, &attributes);
  XSync(x, False);
  XSetErrorHandler(previous);
  return !missing;
}

// Runs `childTest` (a DISABLED_ test of this program) in a child on a private
// display of `width` x `height`, with a window manager running first when
// `withManager` is set: how a test sees a window under a manager's frame and
// without one. `variables` ("NAME=value") are added to the child's
// environment. Returns the child's status, its output in `output`; when the
// display or the manager cannot be had, fails the calling test with a
// message and returns -1.
inline int runTestOnPrivateDisplay(const std::string& childTest, int width, int height, bool withManager,
                                   std::string* output, const std::vector<std::string>& variables = {}) {
  PrivateDisplay display(width, height);
  if (display.name().empty()) {
    ADD_FAILURE() << "Xvfb could not be started";
    return -1;
  }
  std::optional<WindowManager> manager;
  if (withManager) {
    manager.emplace(display.name());
    if (!manager->started()) {
      ADD_FAILURE() << "openbox could not be started (packages.txt installs it)";
      return -1;
    }
    if (!waitUntil([&] { return WindowManager::running(display.name()); })) {
      ADD_FAILURE() << "the window manager never ran";
      return -1;
    }
  }
  std::vector<std::string> childVariables = {"DISPLAY=" + display.name(), "SDL_VIDEODRIVER=x11"};
  childVariables.insert(childVariables.end(), variables.begin(), variables.end());
  return runTestInChild(childTest, childVariables, output);
}

}  // namespace tessera::test
