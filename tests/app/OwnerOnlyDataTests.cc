#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/VQRemoteConfiguration.h"
#include "core/RUDApp.h"
#include "measurement/engine/APMAnalytics.h"
#include "tests/common/RemoteConfigTestServer.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

// The files of the home whose names end with one of the suffixes.
std::vector<std::string> filesEndingIn(const std::string& root, const std::vector<std::string>& suffixes) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    const std::string path = it->path().string();
    for (const std::string& suffix : suffixes) {
      if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        found.push_back(path);
    }
  }
  return found;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 07777;
}

// After a launch of the service clients, every file that holds identifiers
// (the crash reporter's defaults with the install IDs and its report
// metadata, the measurement, experiment and remote-configuration databases)
// lies inside the home's Library, which no other user may enter; the crash
// reporter's own folders are the user's alone too.
TEST(OwnerOnlyDataTest, AfterALaunchFilesWithIdentifiersAreTheUsersAlone) {
  test::RemoteConfigTestServer server;
  // The launch as the app delegate runs it: configure, then the refresh of
  // the remote settings.
  RUDApp::configure();
  VQRemoteConfiguration::refreshConfiguration();
  const std::string home = test::homePath();
  const std::vector<std::string> identifying = {"/CRSUserDefaults.plist", "/metadata.crsrecord",
                                                "/revavi-app-measurement.sql", "/RemoteConfig.sqlite3"};
  std::vector<std::string> files;
  EXPECT_TRUE(test::waitUntil([&] {
    files = filesEndingIn(home, identifying);
    return files.size() >= identifying.size();
  })) << "the launch did not write every file that holds identifiers; found " << testing::PrintToString(files);

  const std::string library = home + "/Library";
  EXPECT_EQ(modeOf(library) & 077, 0u) << std::oct << modeOf(library);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(file.rfind(library + "/", 0), 0u) << "outside the owner-only Library";
  }
  const std::vector<std::string> reportFolders = filesEndingIn(library, {"/v5/reports/active", "/v5/reports/prepared"});
  EXPECT_FALSE(reportFolders.empty());
  for (const std::string& folder : reportFolders) EXPECT_EQ(modeOf(folder), 0700u) << folder;

  RUDApp::resetApps();
  APMAnalytics::resetForTesting();
}

}  // namespace
}  // namespace tessera
