// Application::openURL: handing addresses to the desktop.

#include <spawn.h>
#include <sys/wait.h>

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

// xdg-open may wait for the browser it starts; a detached thread reaps it so
// the main thread never waits and no zombie is left behind.
bool openWithDesktop(const std::string& url) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    internal::uiLog("Cannot open %s: xdg-open could not be started", url.c_str());
    return false;
  }
  base::Thread("open url", [pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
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
  bool handed = !url.empty() && (handler ? handler(url) : openWithDesktop(url));
  if (completion) {
    dispatch::Queue::main()->async([completion = std::move(completion), handed] { completion(handed); });
  }
}

}  // namespace tessera::ui
