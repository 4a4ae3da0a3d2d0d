/*
 * Keeps a process-wide table of storyboards by name and, in each storyboard, a table of factories
 * by identifier. The registry and each storyboard have a mutex of their own. Making the initial
 * controller only looks up its identifier and then takes the same path as any other.
 */
#include "platform/ui/Storyboard.h"

#include "platform/ui/ViewController.h"

namespace tessera::ui {
namespace {

struct Registry {
  base::Mutex mutex;
  std::map<std::string, std::shared_ptr<Storyboard>> storyboards GUARDED_BY(mutex);
};

// The registry is never deleted, so it can still be used while other static objects are destroyed
// at exit.
Registry& registry() {
  static auto* shared = new Registry;
  return *shared;
}

}  // namespace

// The constructor is private, out of reach of make_shared. Ownership by a shared_ptr is needed for
// weak_from_this() later.
std::shared_ptr<Storyboard> Storyboard::create() { return std::shared_ptr<Storyboard>(new Storyboard); }

std::shared_ptr<Storyboard> Storyboard::storyboardWithName(const std::string& name) {
  Registry& r = registry();
  base::MutexLock lock(r.mutex);
  auto found = r.storyboards.find(name);
  return found == r.storyboards.end() ? nullptr : found->second;
}

void Storyboard::registerStoryboard(const std::string& name, std::shared_ptr<Storyboard> storyboard) {
  Registry& r = registry();
  base::MutexLock lock(r.mutex);
  if (storyboard) {
    r.storyboards[name] = std::move(storyboard);
  } else {
    r.storyboards.erase(name);
  }
}

void Storyboard::registerViewController(const std::string& identifier, Factory factory) {
  base::MutexLock lock(mutex_);
  factories_[identifier] = std::move(factory);
}

void Storyboard::setInitialViewControllerIdentifier(const std::string& identifier) {
  base::MutexLock lock(mutex_);
  initialIdentifier_ = identifier;
}

std::shared_ptr<ViewController> Storyboard::instantiateViewControllerWithIdentifier(const std::string& identifier) {
  // The factory is copied under the lock and called without it, so it may itself register or make
  // controllers on this storyboard.
  Factory factory;
  {
    base::MutexLock lock(mutex_);
    auto found = factories_.find(identifier);
    if (found == factories_.end() || !found->second) return nullptr;
    factory = found->second;
  }
  std::shared_ptr<ViewController> controller = factory();
  // The link is weak, so a controller does not keep its storyboard alive, and it is set only after
  // the factory has returned.
  if (controller) controller->storyboard_ = weak_from_this();
  return controller;
}

std::shared_ptr<ViewController> Storyboard::instantiateInitialViewController() {
  std::string identifier;
  {
    base::MutexLock lock(mutex_);
    identifier = initialIdentifier_;
  }
  return identifier.empty() ? nullptr : instantiateViewControllerWithIdentifier(identifier);
}

}  // namespace tessera::ui
