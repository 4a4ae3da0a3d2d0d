#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/RUDOptions.h"
#include "crash/settings/CRSIdentifierModels.h"
#include "crash/settings/CRSUserDefaults.h"
#include "installations/RUDInstallations.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/common/ChildRun.h"
#include "tests/common/InstallationsTestServer.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInstallIDChildHomeVariable = "TESSERA_CRASH_CHILD_HOME";

// One launch of the crash reporter's identity: reads or makes the install ID,
// checks the installation ID with the service of the environment, and writes
// "<rotated> <install ID>" to launch.txt in the parent's home.
TEST(CRSInstallIDChild, DISABLED_Launch) {
  const std::string home = test::enterParentHome(kInstallIDChildHomeVariable);
  ASSERT_FALSE(home.empty());

  auto options = RUDOptions::createWithRevaviAppID("1:123456789:ios:abcdef0123456789", std::nullopt);
  options->setAPIKey(std::string(test::InstallationsTestServer::kAPIKey));
  options->setProjectID(std::string("project-1"));
  auto installations = std::make_shared<RUDInstallations>(*options, "app");
  auto model = std::make_shared<CRSInstallIdentifierModel>(installations, std::make_shared<CRSUserDefaults>());
  std::atomic<int> rotated{-1};
  model->regenerateInstallIDIfNeededWithBlock([&](bool didRotate) { rotated = didRotate ? 1 : 0; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return rotated >= 0; }, 60)) << "the rotation never ran";
  // The installation registers itself with the service after giving its ID:
  // the launch ends once that request has its answer (a token), not with it
  // still in flight at exit.
  std::atomic<bool> registered{false};
  installations->authTokenWithCompletion([&](const auto&, const auto&) { registered = true; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return registered.load(); }, 60)) << "no answer to the registration";
  std::ofstream(std::string(home) + "/launch.txt") << rotated << " " << model->installID();
}

struct InstallLaunch {
  bool rotated;
  std::string installID;
};

InstallLaunch launch() {
  fs::remove(test::homePath() + "/launch.txt");
  test::ChildRun child = test::ChildRun::test("CRSInstallIDChild.DISABLED_Launch",
                                              {std::string(kInstallIDChildHomeVariable) + "=" + test::homePath()},
                                              {.captureOutput = false});
  EXPECT_TRUE(child.started());
  EXPECT_EQ(child.wait(3 * test::kWaitDeadline), 0);
  InstallLaunch result{false, ""};
  int rotated = -1;
  std::ifstream(test::homePath() + "/launch.txt") >> rotated >> result.installID;
  EXPECT_GE(rotated, 0) << "the launch wrote no result";
  result.rotated = rotated == 1;
  return result;
}

TEST(CRSInstallIDLaunchTest, TheInstallIDStaysThenRotatesOnceWhenTheInstallationChanges) {
  test::InstallationsTestServer server;
  InstallLaunch first = launch();
  EXPECT_FALSE(first.rotated) << "the first installation ID seen only records its hash";
  ASSERT_EQ(first.installID.size(), 36u);
  InstallLaunch second = launch();
  EXPECT_FALSE(second.rotated);
  EXPECT_EQ(second.installID, first.installID);

  // The installation is gone from this device: the next launch gets a new one.
  fs::remove_all(test::homePath() + "/Library/Keychains");
  InstallLaunch third = launch();
  EXPECT_TRUE(third.rotated);
  EXPECT_NE(third.installID, first.installID);
  InstallLaunch fourth = launch();
  EXPECT_FALSE(fourth.rotated);
  EXPECT_EQ(fourth.installID, third.installID);
}

}  // namespace
}  // namespace tessera
