/*
 * Checks which folders the sandbox functions return and create below the home that TESSERA_HOME
 * names, who may open Library, and how an unusable home is reported. The tests share one piece of
 * state, the process's environment: each reads the variable first, and those that point it
 * elsewhere put the old value back at the end. The variable must be set before they run, since
 * getenv's result goes straight into a std::string.
 */
#include "platform/system/Sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
    // The call comes before the look at the disk, because asking for the path is what must create
    // the folder.
    std::string path = folder();
    EXPECT_EQ(path, home + "/" + relative);
    EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
  }
}

// Library holds identifiers (databases, defaults, reports): whichever folder
// below it is asked for first, it is the user's alone, and a Library an
// earlier version left open is closed.
TEST(SandboxTest, LibraryIsOwnerOnly) {
  namespace fs = std::filesystem;
  const std::string home = getenv("TESSERA_HOME");
  const std::pair<std::string (*)(), const char*> cases[] = {
      {cachesDirectory, "caches"},
      {applicationSupportDirectory, "support"},
      {preferencesDirectory, "preferences"},
      {libraryDirectory, "library"},
  };
  for (const auto& [folder, name] : cases) {
    SCOPED_TRACE(name);
    // Each function gets a home of its own, such as home-caches, so it is the first to make
    // Library there; in a shared home an earlier case would have made it already.
    const std::string other = home + "/home-" + name;
    setenv("TESSERA_HOME", other.c_str(), 1);
    folder();
    EXPECT_EQ(fs::status(other + "/Library").permissions() & fs::perms::all, fs::perms::owner_all);
    // Library now exists with mode 0755, so the second call must bring it back to 0700 and not
    // only choose the mode at creation.
    fs::permissions(other + "/Library", static_cast<fs::perms>(0755));
    folder();
    EXPECT_EQ(fs::status(other + "/Library").permissions() & fs::perms::all, fs::perms::owner_all);
  }
  setenv("TESSERA_HOME", home.c_str(), 1);
}

TEST(SandboxTest, FollowsAHomeChange) {
  const std::string home = getenv("TESSERA_HOME");
  const std::string other = home + "/nested-home";
  setenv("TESSERA_HOME", other.c_str(), 1);
  // The answer changes within one process, so a home kept from an earlier call would fail here.
  EXPECT_EQ(documentsDirectory(), other + "/Documents");
  EXPECT_TRUE(std::filesystem::is_directory(other + "/Documents"));
  setenv("TESSERA_HOME", home.c_str(), 1);
  EXPECT_EQ(documentsDirectory(), home + "/Documents");
}

TEST(SandboxTest, AnUnusableHomeIsNamedWithItsFault) {
  const std::string home = getenv("TESSERA_HOME");
  { std::ofstream(home + "/a-file") << "x"; }
  struct Case {
    std::string home;
    const char* fault;  // null: usable
  };
  const Case cases[] = {
      {home, nullptr},
      {home + "/made-on-demand/deeper", nullptr},
      {home + "/a-file", "is not a directory"},
      {home + "/a-file/below", "cannot be created"},
      // Nobody, root included, creates files in /proc.
      {"/proc", "is not writable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    setenv("TESSERA_HOME", c.home.c_str(), 1);
    std::optional<std::string> problem = homeDirectoryProblem();
    if (!c.fault) {
      EXPECT_FALSE(problem) << *problem;
      EXPECT_TRUE(std::filesystem::is_directory(c.home));
      // A usable home passes only if the check also leaves no file of its own behind in it.
      for (const auto& entry : std::filesystem::directory_iterator(c.home))
        EXPECT_NE(entry.path().filename().string().rfind(".home-probe", 0), 0u) << "the probe was left";
      continue;
    }
    ASSERT_TRUE(problem);
    // Position 0 means the message starts with the variable and its value; the fault may follow
    // anywhere after.
    EXPECT_EQ(problem->find("TESSERA_HOME=\"" + c.home + "\""), 0u) << *problem;
    EXPECT_NE(problem->find(c.fault), std::string::npos) << *problem;
  }
  setenv("TESSERA_HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace tessera::system
