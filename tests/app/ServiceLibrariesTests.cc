#include "app/ServiceLibraries.h"

#include <gtest/gtest.h>

#include "abtesting/RUDExperimentController.h"
#include "core/RUDApp.h"

namespace tessera {
namespace {

// The libraries are registered before main() and reach the default app's
// container when it is configured.
TEST(ServiceLibrariesTest, LibrariesAreRegisteredBeforeMainAndReachTheDefaultApp) {
  EXPECT_TRUE(serviceLibrariesRegistered());
  RUDApp::configure();
  EXPECT_NE(RUDExperimentController::sharedInstance(), nullptr);
  RUDApp::resetApps();
}

}  // namespace
}  // namespace tessera
