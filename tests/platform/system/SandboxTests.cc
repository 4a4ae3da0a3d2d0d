#include "platform/system/Sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tessera::system {
namespace {

TEST(SandboxTest, FoldersLieUnderTheHomeAndAreCreated) {
  const std::string home = getenv("TESSERA_HOME");
  EXPECT_EQ(homeDirectory(), home);
  const std::pair<std::string (*)(), const char*> cases[] = {
      {documentsDirectory, "Documents"},
      {libraryDirectory, "Library"},
      {cachesDirectory, "Library/Caches"},
      {applicationSupportDirectory, "Library/Application Support"},
      {preferencesDirectory, "Library/Preferences"},
      {temporaryDirectory, "tmp"},
  };
  for (const auto& [folder, relative] : cases) {
    std::string path = folder();
    EXPECT_EQ(path, home + "/" + relative);
    EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
  }
}

TEST(SandboxTest, FollowsAHomeChange) {
  const std::string home = getenv("TESSERA_HOME");
  const std::string other = home + "/nested-home";
  setenv("TESSERA_HOME", other.c_str(), 1);
  EXPECT_EQ(documentsDirectory(), other + "/Documents");
  EXPECT_TRUE(std::filesystem::is_directory(other + "/Documents"));
  setenv("TESSERA_HOME", home.c_str(), 1);
  EXPECT_EQ(documentsDirectory(), home + "/Documents");
}

}  // namespace
}  // namespace tessera::system
