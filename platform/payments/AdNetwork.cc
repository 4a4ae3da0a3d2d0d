#include "platform/payments/AdNetwork.h"

#include <mutex>

#include "platform/base/Clock.h"

namespace tessera::payments {
namespace {

struct Registry {
  std::mutex mutex;
  int64_t count = 0;
  std::optional<double> last;
};

Registry& registry() {
  // Never destroyed: a queue still running at exit may register.
  static auto* const shared = new Registry;
  return *shared;
}

}  // namespace

void AdNetwork::registerAppForAdNetworkAttribution() {
  const double now = base::Clock::current()->wallTime();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  ++r.count;
  r.last = now;
}

int64_t AdNetwork::registrationCount() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.count;
}

std::optional<double> AdNetwork::lastRegistrationTime() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.last;
}

void AdNetwork::resetForTesting() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.count = 0;
  r.last.reset();
}

}  // namespace tessera::payments
