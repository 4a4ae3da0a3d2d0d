/*
 * Holds one process-wide table from class name to factory and setters, filled by registrations and
 * read when a filter is wanted by name. The lock covers the table access alone; look-ups return a
 * plain pointer that is used after unlocking, which relies on entries never being erased or
 * replaced.
 */
#include "imaging/pipeline/PXImageFilterRegistry.h"

#include <map>
#include <mutex>

#include "platform/base/ThreadAnnotations.h"

namespace tessera {
namespace {

// Made on first use: registrations run from other files' static
// initialisers, in an order nobody controls. Never destroyed, so a look-up
// during the process's exit still finds its class.
struct Registry {
  base::Mutex mutex;
  // The transparent std::less<> lets find() take a string_view without building a string.
  std::map<std::string, std::unique_ptr<PXImageFilterRegistry::FilterClass>, std::less<>> classes GUARDED_BY(mutex);
};

Registry& registry() {
  static auto* shared = new Registry;
  return *shared;
}

}  // namespace

const PXImageFilterSetter* PXImageFilterRegistry::FilterClass::setterNamed(std::string_view setterName) const {
  for (const PXImageFilterSetter& setter : setters) {
    if (setter.name() == setterName) return &setter;
  }
  return nullptr;
}

bool PXImageFilterRegistry::registerFilterClass(std::string name, Factory factory,
                                                std::vector<PXImageFilterSetter> setters) {
  Registry& shared = registry();
  base::MutexLock lock(shared.mutex);
  if (shared.classes.count(name) != 0) return false;
  // The name is copied here because the next line moves it into the key.
  auto filterClass = std::make_unique<FilterClass>(FilterClass{name, std::move(factory), std::move(setters)});
  shared.classes.emplace(std::move(name), std::move(filterClass));
  return true;
}

const PXImageFilterRegistry::FilterClass* PXImageFilterRegistry::filterClassNamed(std::string_view name) {
  Registry& shared = registry();
  base::MutexLock lock(shared.mutex);
  auto found = shared.classes.find(name);
  return found == shared.classes.end() ? nullptr : found->second.get();
}

std::shared_ptr<PXImageOutput> PXImageFilterRegistry::createFilterNamed(std::string_view name) {
  const FilterClass* filterClass = filterClassNamed(name);
  // Calling an empty std::function would throw. The factory runs with the lock released, so it may
  // use the registry itself.
  if (filterClass == nullptr || !filterClass->factory) return nullptr;
  return filterClass->factory();
}

std::vector<std::string> PXImageFilterRegistry::registeredFilterNames() {
  Registry& shared = registry();
  base::MutexLock lock(shared.mutex);
  std::vector<std::string> names;
  for (const auto& entry : shared.classes) names.push_back(entry.first);
  return names;
}

}  // namespace tessera
