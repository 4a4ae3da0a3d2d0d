#include "app/ServiceLibraries.h"

#include "abtesting/RUDExperimentController.h"
#include "crash/reporter/RUDRarivuviduv.h"
#include "installations/RUDInstallations.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/engine/RUDAnalyticsConnector.h"
#include "remoteconfig/RUDRemoteConfig.h"

namespace tessera {
namespace {

// Each entry registers one library under its name with the core.
void (*const kServiceLibraries[])() = {
    &RUDInstallations::load,
    &RUDRemoteConfigComponent::load,
    &RUDExperimentController::load,
    &RUDRarivuviduv::load,
    &RUDAnalytics::load,
    &RUDAnalyticsConnector::load,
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
