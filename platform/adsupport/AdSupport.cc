/*
 * Answers identifier, tracking and OS version queries from one mutex-guarded installation shared
 * by the process. Without one, the manager is null, the status is nullopt and the version comes
 * from the system.
 */
#include "platform/adsupport/AdSupport.h"

#include <mutex>

#include "platform/base/ThreadAnnotations.h"
#include "platform/system/Device.h"

namespace tessera::adsupport {
namespace {

struct State {
  base::Mutex mutex;
  std::shared_ptr<IdentifierManager> manager GUARDED_BY(mutex);
  std::optional<Installation> installation GUARDED_BY(mutex);
};

State& state() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* instance = new State;
  return *instance;
}

}  // namespace

std::shared_ptr<IdentifierManager> IdentifierManager::sharedManager() {
  State& s = state();
  base::MutexLock lock(s.mutex);
  return s.manager;
}

std::optional<uint64_t> trackingAuthorizationStatus() {
  State& s = state();
  base::MutexLock lock(s.mutex);
  if (!s.installation) return std::nullopt;
  return s.installation->trackingAuthorizationStatus;
}

int osMajorVersion() {
  State& s = state();
  {
    // The inner scope releases the mutex before the system is asked.
    base::MutexLock lock(s.mutex);
    if (s.installation) return s.installation->osMajorVersion;
  }
  return system::systemMajorVersion();
}

void installForTesting(std::optional<Installation> installation) {
  State& s = state();
  base::MutexLock lock(s.mutex);
  s.installation = installation;
  // Replaced under the same lock as the installation, so the two stay in step.
  s.manager = installation ? std::make_shared<IdentifierManager>(*installation) : nullptr;
}

}  // namespace tessera::adsupport
