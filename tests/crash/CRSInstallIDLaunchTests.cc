/*
 * Checks across separate program launches when the crash reporter's install ID is kept and when it
 * is replaced. launch starts this same test binary again, limited to the disabled child test, and
 * passes the test home in an environment variable. The child works in that home and writes its
 * result to launch.txt, which launch reads back. Launches share nothing in memory, so whatever
 * carries over comes from the files in the home, and the server has to be running before the first
 * one.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/RUDOptions.h"
#include "crash/CRSIdentifierModels.h"
#include "crash/CRSUserDefaults.h"
#include "installations/RUDInstallations.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/common/InstallationsTestServer.h"
#include "tests/common/TestHome.h"

extern char** environ;

namespace tessera {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildHomeVariable = "TESSERA_CRASH_CHILD_HOME";

// One launch of the crash reporter's identity: reads or makes the install ID,
// checks the installation ID with the service of the environment, and writes
// "<rotated> <install ID>" to launch.txt in the parent's home.
TEST(CRSInstallIDChild, DISABLED_Launch) {
  const char* home = std::getenv(kChildHomeVariable);
  ASSERT_NE(home, nullptr);
  // The child gives up its own home and moves into the parent's, whose files must survive from one
  // launch to the next.
  test::removeHome();
  setenv("TESSERA_HOME", home, 1);

  auto options = RUDOptions::createWithRevaviAppID("1:123456789:ios:abcdef0123456789", std::nullopt);
  options->setAPIKey(std::string(test::InstallationsTestServer::kAPIKey));
  options->setProjectID(std::string("project-1"));
  auto installations = std::make_shared<RUDInstallations>(*options, "app");
  auto model = std::make_shared<CRSInstallIdentifierModel>(installations, std::make_shared<CRSUserDefaults>());
  // -1 means the block has not run yet, 0 that the ID was kept and 1 that it was rotated. It is
  // atomic because the block may run on a different thread from the one that polls it.
  std::atomic<int> rotated{-1};
  model->regenerateInstallIDIfNeededWithBlock([&](bool didRotate) { rotated = didRotate ? 1 : 0; });
  // Gives up after 60 seconds. The assertion then leaves before launch.txt is written, and the
  // parent notices both the missing file and the failed exit status.
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return rotated >= 0; }, 60)) << "the rotation never ran";
  std::ofstream(std::string(home) + "/launch.txt") << rotated << " " << model->installID();
}

struct Launch {
  bool rotated;
  std::string installID;
};

Launch launch() {
  // On Linux this link names the running executable, so the child is the same build as the parent.
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=CRSInstallIDChild.DISABLED_Launch";
  // The extra flag is needed because a DISABLED_ test is skipped even when the filter names it.
  // self and filter own the writable buffers that argv points into.
  char* argv[] = {self.data(), filter.data(), const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(kChildHomeVariable) + "=" + test::homePath());
  // Pointers are collected only after the last string has been added: a growing vector moves its
  // strings, which would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Removes the previous result, so a child that writes nothing cannot pass off the old one as its
  // own.
  fs::remove(test::homePath() + "/launch.txt");
  pid_t child = -1;
  EXPECT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  Launch result{false, ""};
  // Stays -1 if the file cannot be opened, because reading from a failed stream leaves the
  // variable alone. The check below then reports it.
  int rotated = -1;
  std::ifstream(test::homePath() + "/launch.txt") >> rotated >> result.installID;
  EXPECT_GE(rotated, 0) << "the launch wrote no result";
  result.rotated = rotated == 1;
  return result;
}

TEST(CRSInstallIDLaunchTest, TheInstallIDStaysThenRotatesOnceWhenTheInstallationChanges) {
  test::InstallationsTestServer server;
  Launch first = launch();
  EXPECT_FALSE(first.rotated) << "the first installation ID seen only records its hash";
  // The length of a UUID written with hyphens. Stopping here also keeps two empty IDs from passing
  // as equal in the next launch.
  ASSERT_EQ(first.installID.size(), 36u);
  Launch second = launch();
  EXPECT_FALSE(second.rotated);
  EXPECT_EQ(second.installID, first.installID);

  // The installation is gone from this device: the next launch gets a new one.
  fs::remove_all(test::homePath() + "/Library/Keychains");
  Launch third = launch();
  EXPECT_TRUE(third.rotated);
  EXPECT_NE(third.installID, first.installID);
  // The third launch recorded the new installation, so the same change does not rotate the ID a
  // second time.
  Launch fourth = launch();
  EXPECT_FALSE(fourth.rotated);
  EXPECT_EQ(fourth.installID, third.installID);
}

}  // namespace
}  // namespace tessera
