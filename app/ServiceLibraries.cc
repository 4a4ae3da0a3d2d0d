#include "app/ServiceLibraries.h"

#include "abtesting/RUDExperimentController.h"

namespace tessera {
namespace {

// Each entry registers one library under its name with the core.
void (*const kServiceLibraries[])() = {
    &RUDExperimentController::load,
};

bool registerServiceLibraries() {
  for (void (*load)() : kServiceLibraries) load();
  return true;
}

// Runs during static initialisation, before main(); the core keeps its
// registries in function-local statics, so the order of initialisers across
// files does not matter.
const bool kRegistered = registerServiceLibraries();

}  // namespace

bool serviceLibrariesRegistered() { return kRegistered; }

}  // namespace tessera
