// The camera started with a home it cannot use (TESSERA_HOME naming a file):
// the home is named once with what to do, each service says once what it
// cannot keep, and no line blames the values for what the home caused. Run
// as the program runs, in a child whose terminal is read line by line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/CameraMain.h"
#include "tests/common/ChildRun.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

constexpr const char* kBadHomeVariable = "TESSERA_TEST_BAD_HOME";

TEST(BadHomeChild, DISABLED_Camera) {
  const char* home = std::getenv(kBadHomeVariable);
  ASSERT_NE(home, nullptr);
  setenv("TESSERA_HOME", home, 1);
  char name[] = "tessera";
  char headless[] = "--headless";
  char* argv[] = {name, headless, nullptr};
  // The demo fails at its photo (nothing can be kept): how it ends is not
  // what is looked at here.
  std::exit(cameraMain(2, argv));
}

TEST(BadHomeTest, AHomeThatIsAFileIsSaidOnceAndEachServiceSaysOnceWhatItCannotKeep) {
  const std::string file = test::homePath() + "/not-a-folder";
  std::ofstream(file) << "a file";
  test::ChildRun child = test::ChildRun::test(
      "BadHomeChild.DISABLED_Camera",
      {std::string(kBadHomeVariable) + "=" + file, "TESSERA_SERVICES_BASE=http://127.0.0.1:1"},
      {.leakCheck = false});
  ASSERT_TRUE(child.started());
  child.wait();
  const std::string output = child.errorOutput();
  const std::vector<std::string> lines = child.errorLines();

  std::vector<std::string> home, blamingValues, perStatement, crashFolders, repeatedReasons, settingsWithoutReason;
  // Each message code of the services, with its lines: one fault of the
  // home is one line of each (the crash reporter's code is one for all of
  // its lines, which then differ).
  std::map<std::string, std::vector<std::string>> byCode;
  for (const std::string& line : lines) {
    if (line.find("TESSERA_HOME") != std::string::npos) home.push_back(line);
    if (line.find("Cannot set invalid object") != std::string::npos) blamingValues.push_back(line);
    if (line.find("Failed with SQL") != std::string::npos || line.find("no database") != std::string::npos) {
      perStatement.push_back(line);
    }
    if (line.find("[I-CRS") != std::string::npos &&
        (line.find("directory") != std::string::npos || line.find("folder") != std::string::npos)) {
      crashFolders.push_back(line);
    }
    if (line.find("[tessera.posix.ErrorDomain") != std::string::npos) repeatedReasons.push_back(line);
    if (line.find("[I-ACS041004]") != std::string::npos && line.find("Not a directory") == std::string::npos) {
      settingsWithoutReason.push_back(line);
    }
    const size_t code = line.find("[I-");
    if (code != std::string::npos) byCode[line.substr(code, line.find(']', code) - code + 1)].push_back(line);
  }
  ASSERT_EQ(home.size(), 1u) << output;
  EXPECT_EQ(home[0].find("TESSERA_HOME=\"" + file + "\" is not a directory"), 0u) << home[0];
  EXPECT_NE(home[0].find("Point TESSERA_HOME at a folder you can write to"), std::string::npos) << home[0];
  EXPECT_EQ(blamingValues, std::vector<std::string>{}) << "lines blame the values for the home";
  EXPECT_EQ(perStatement, std::vector<std::string>{}) << "the remote settings' store speaks per statement";
  // The crash reporter's folders fail for one cause: one line, with the
  // system's reason, as the others give it, once.
  EXPECT_EQ(crashFolders.size(), 1u) << output;
  EXPECT_EQ(child.errorOutput().find("Crash reporting could not be initialized"), std::string::npos) << output;
  EXPECT_EQ(repeatedReasons, std::vector<std::string>{}) << "a line repeats its reason in a bracket";
  EXPECT_EQ(settingsWithoutReason, std::vector<std::string>{}) << "the analytics settings' line gives no reason";
  for (const auto& [code, said] : byCode) {
    if (code == "[I-CRS000000]") {
      EXPECT_EQ(std::set<std::string>(said.begin(), said.end()).size(), said.size()) << output;
    } else {
      EXPECT_EQ(said.size(), 1u) << code << " said " << said.size() << " times:\n" << output;
    }
  }
  // Before, a start like this printed 50 to 54 lines; now about 18.
  EXPECT_LE(lines.size(), 25u) << output;
}

}  // namespace
}  // namespace tessera
