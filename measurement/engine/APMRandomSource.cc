/*
 * Hands out one process-wide random source, the installed one if there is one and otherwise a
 * plain one built on first use, with the choice guarded by a mutex.
 */
#include "measurement/engine/APMRandomSource.h"

#include <mutex>
#include <random>

namespace tessera {

namespace {

std::mutex& sourceMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<APMRandomSource>& installedSource() {
  // Never destroyed: queues still running at exit may roll.
  static auto* source = new std::shared_ptr<APMRandomSource>();
  return *source;
}

std::shared_ptr<APMRandomSource> plainSource() {
  static auto* source = new std::shared_ptr<APMRandomSource>(std::make_shared<APMRandomSource>());
  return *source;
}

}  // namespace

std::shared_ptr<APMRandomSource> APMRandomSource::defaultSource() {
  std::lock_guard<std::mutex> lock(sourceMutex());
  return installedSource() ? installedSource() : plainSource();
}

std::shared_ptr<APMRandomSource> APMRandomSource::setDefaultSourceForTesting(std::shared_ptr<APMRandomSource> source) {
  std::lock_guard<std::mutex> lock(sourceMutex());
  // Names the plain source when none is installed, so passing the returned pointer back restores
  // the earlier behaviour.
  std::shared_ptr<APMRandomSource> previous = installedSource() ? installedSource() : plainSource();
  installedSource() = std::move(source);
  return previous;
}

uint32_t APMRandomSource::uniform(uint32_t upperBound) {
  // Without this return, upperBound - 1 would wrap to 4294967295 and any uint32_t could come out.
  if (upperBound == 0) return 0;
  // One generator per thread, seeded from the system: no lock on the roll.
  thread_local std::mt19937 generator{std::random_device{}()};
  // Both bounds are inclusive: upperBound 6 gives 0 to 5.
  return std::uniform_int_distribution<uint32_t>(0, upperBound - 1)(generator);
}

}  // namespace tessera
