/*
 * Reads and writes preferences through the platform's suite and delays the flush so that bursts of
 * writes share one. Each stored write, removals included, takes a new generation number and queues
 * a block that flushes only if its number is still the latest. Typed getters convert whatever the
 * plain getter returns, so key checks and warnings sit in one place. Pending blocks hold the store
 * weakly and do not keep it alive.
 */
#include "support/utilities/RULUserDefaults.h"

#include <cstdio>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "support/utilities/RULLogger.h"

namespace tessera {
namespace {

using foundation::Value;

constexpr const char* kWriteService = "[RevaviUtilities/UserDefaults]";
constexpr double kFlushDelay = 1.0;

// Pads the number to six digits, so 3 gives "I-RUL000003".
std::string messageCode(long number) {
  char code[32];
  std::snprintf(code, sizeof code, "I-RUL%06ld", number);
  return code;
}

// The queue whose work the calling thread is doing: where a delayed flush of
// a write made here belongs.
std::shared_ptr<dispatch::Queue> writerQueue() {
  if (auto queue = dispatch::Queue::current()) return queue;
  if (dispatch::RunLoop::isMainThread()) return dispatch::Queue::main();
  return nullptr;
}

}  // namespace

std::shared_ptr<RULUserDefaults> RULUserDefaults::standardUserDefaults() {
  // Never freed, so the shared store stays usable during exit. It is made with make_shared because
  // the delayed flush needs a weak pointer to it.
  static auto* shared = new std::shared_ptr<RULUserDefaults>(std::make_shared<RULUserDefaults>());
  return *shared;
}

RULUserDefaults::RULUserDefaults() : RULUserDefaults(std::string()) {}

RULUserDefaults::RULUserDefaults(const std::string& suiteName)
    : defaults_(foundation::UserDefaults::suite(suiteName)) {}  // "" is the application's own suite

RULUserDefaults::~RULUserDefaults() = default;

Value RULUserDefaults::objectForKey(const std::string& key) const {
  if (key.empty()) {
    RULLoggerWriteWarning("<RevaviUtilities>", false, messageCode(1),
                          "Cannot get object for invalid user default key.");
    return Value();
  }
  return defaults_->objectForKey(key);
}

void RULUserDefaults::setObject(const Value& object, const std::string& forKey) {
  if (forKey.empty()) {
    RULLoggerWriteWarning(kWriteService, false, messageCode(2), "Cannot set object for invalid user default key.");
    return;
  }
  if (!defaults_->setObject(object, forKey)) {
    RULLoggerWriteWarning(kWriteService, false, messageCode(3),
                          "Cannot set invalid object to user defaults. Must be a string, number, array, "
                          "dictionary, date, or data. Value: %s",
                          object.description().c_str());
    return;
  }
  scheduleSynchronize();
}

// A null value means removal, so an empty key here logs the warning of a failed set, number 2.
void RULUserDefaults::removeObjectForKey(const std::string& key) { setObject(Value(), key); }

int64_t RULUserDefaults::integerForKey(const std::string& key) const { return objectForKey(key).asInt64(); }
float RULUserDefaults::floatForKey(const std::string& key) const {
  return static_cast<float>(objectForKey(key).asDouble());
}
double RULUserDefaults::doubleForKey(const std::string& key) const { return objectForKey(key).asDouble(); }
bool RULUserDefaults::boolForKey(const std::string& key) const { return objectForKey(key).asBool(); }

void RULUserDefaults::synchronize() {
  if (!defaults_->synchronize())
    RULLoggerWriteError(kWriteService, false, messageCode(4), "Cannot synchronize user defaults to disk");
}

void RULUserDefaults::scheduleSynchronize() {
  // Writes at 0 s and 0.4 s take numbers 1 and 2. The block due at 1.0 s finds 2 instead of its 1
  // and does nothing; the one due at 1.4 s flushes.
  uint64_t generation = ++flushGeneration_;
  std::shared_ptr<dispatch::Queue> queue = writerQueue();
  std::weak_ptr<RULUserDefaults> weak = weak_from_this();
  // A store not owned by a shared_ptr gives an expired weak pointer, so its writes are stored
  // without a delayed flush.
  if (!queue || weak.expired()) return;
  queue->after(kFlushDelay, [weak, generation] {
    auto self = weak.lock();
    // The call is virtual, so a subclass's own flush runs here too.
    if (self && self->flushGeneration_ == generation) self->synchronize();
  });
}

const std::string& RULUserDefaults::appNameRef() const { return defaults_->suiteName(); }

}  // namespace tessera
