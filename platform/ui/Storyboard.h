// Storyboard: a named set of the application's view controllers, made on
// request by identifier, one of them the initial screen. The application
// fills each storyboard in code (what controllers it has and how each is
// built) and registers it under its name; the application object makes the
// main storyboard's initial controller at launch.
//
// Thread-safety: registration and lookup from any thread; controllers are
// made on the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/ThreadAnnotations.h"

namespace tessera::ui {

class ViewController;

class Storyboard : public std::enable_shared_from_this<Storyboard> {
 public:
  using Factory = std::function<std::shared_ptr<ViewController>()>;

  static std::shared_ptr<Storyboard> create();
  // The storyboard registered under `name`, or null.
  static std::shared_ptr<Storyboard> storyboardWithName(const std::string& name);
  // Registers (or with null, removes) the storyboard under `name`.
  static void registerStoryboard(const std::string& name, std::shared_ptr<Storyboard> storyboard);

  // Adds how to make the controller of `identifier`.
  void registerViewController(const std::string& identifier, Factory factory);
  void setInitialViewControllerIdentifier(const std::string& identifier);

  // A new controller for `identifier`, or null when there is none.
  std::shared_ptr<ViewController> instantiateViewControllerWithIdentifier(const std::string& identifier);
  std::shared_ptr<ViewController> instantiateInitialViewController();

  Storyboard(const Storyboard&) = delete;
  Storyboard& operator=(const Storyboard&) = delete;

 private:
  Storyboard() = default;

  mutable base::Mutex mutex_;
  std::map<std::string, Factory> factories_ GUARDED_BY(mutex_);
  std::string initialIdentifier_ GUARDED_BY(mutex_);
};

}  // namespace tessera::ui
