// The test harness's child processes: a test program's child dies with the
// program that started it, so a test killed at its time limit leaves nothing
// running behind it.
#include "tests/common/ChildRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera::test {
namespace {

// Whether process `pid` still runs (an ended one not yet reaped counts as
// ended).
bool runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  if (!std::getline(in, fields)) return false;
  const size_t state = fields.rfind(')');
  return state != std::string::npos && state + 2 < fields.size() && fields[state + 2] != 'Z' &&
         fields[state + 2] != 'X';
}

// The children below run until this file exists: the test makes it as it
// ends, so a child that outlived its parent does not stay behind either.
constexpr const char* kReleaseVariable = "CHILD_RUN_TEST_RELEASE";

void runUntilReleased() {
  const char* release = std::getenv(kReleaseVariable);
  ASSERT_NE(release, nullptr);
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(release); }, kChildDeadline));
}

TEST(ChildRunTest, AChildDiesWithTheTestProgramThatStartedIt) {
  const std::string release = homePath() + "/release";
  ChildRun middle = ChildRun::test("ChildRunChild.DISABLED_StartAGrandchild",
                                   {std::string(kReleaseVariable) + "=" + release}, {.leakCheck = false});
  ASSERT_TRUE(middle.started());
  std::optional<std::string> told;
  while ((told = middle.readLine()) && told->rfind("> ", 0) != 0) {
  }
  ASSERT_TRUE(told.has_value()) << "the middle program never told its child's id";
  const pid_t grandchild = static_cast<pid_t>(std::stol(told->substr(2)));
  ASSERT_TRUE(runs(grandchild));
  ASSERT_TRUE(middle.kill());
  EXPECT_TRUE(waitUntil([&] { return !runs(grandchild); })) << "the child outlived the program that started it";
  std::ofstream{release};
}

// Tells its child's id once that child runs its test (past its start, where
// a child whose parent is already gone ends at once).
TEST(ChildRunChild, DISABLED_StartAGrandchild) {
  ChildRun grandchild = ChildRun::test("ChildRunChild.DISABLED_RunLong", {}, {.leakCheck = false});
  ASSERT_TRUE(grandchild.waitForLine("> running"));
  tellParent(std::to_string(grandchild.pid()));
  runUntilReleased();
}

TEST(ChildRunChild, DISABLED_RunLong) {
  tellParent("running");
  runUntilReleased();
}

}  // namespace
}  // namespace tessera::test
