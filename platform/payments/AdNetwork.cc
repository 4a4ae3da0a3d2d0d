/*
 * Keeps a process-wide count of registrations and the wall time of the latest one, changed
 * together under one mutex; the count reads zero and the time is absent until the first
 * registration and again after a reset.
 */
#include "platform/payments/AdNetwork.h"

#include <mutex>

#include "platform/base/Clock.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera::payments {
namespace {

struct Registry {
  base::Mutex mutex;
  int64_t count GUARDED_BY(mutex) = 0;
  std::optional<double> last GUARDED_BY(mutex);
};

Registry& registry() {
  // Never destroyed: a queue still running at exit may register.
  static auto* const shared = new Registry;
  return *shared;
}

}  // namespace

void AdNetwork::registerAppForAdNetworkAttribution() {
  // Read before locking, so the mutex covers only the two writes below.
  const double now = base::Clock::current()->wallTime();
  Registry& r = registry();
  base::MutexLock lock(r.mutex);
  ++r.count;
  r.last = now;
}

int64_t AdNetwork::registrationCount() {
  Registry& r = registry();
  base::MutexLock lock(r.mutex);
  return r.count;
}

std::optional<double> AdNetwork::lastRegistrationTime() {
  Registry& r = registry();
  base::MutexLock lock(r.mutex);
  return r.last;
}

void AdNetwork::resetForTesting() {
  Registry& r = registry();
  base::MutexLock lock(r.mutex);
  r.count = 0;
  r.last.reset();
}

}  // namespace tessera::payments
