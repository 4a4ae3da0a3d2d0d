// The test harness's child processes: a test program's child dies with the
// program that started it, so a test killed at its time limit leaves nothing
// running behind it.
#include "tests/common/ChildRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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

TEST(ChildRunTest, AChildDiesWithTheTestProgramThatStartedIt) {
  ChildRun middle = ChildRun::test("ChildRunChild.DISABLED_StartAGrandchild", {}, {.leakCheck = false});
  ASSERT_TRUE(middle.started());
  std::optional<std::string> told;
  while ((told = middle.readLine()) && told->rfind("> ", 0) != 0) {
  }
  ASSERT_TRUE(told.has_value()) << "the middle program never told its child's id";
  const pid_t grandchild = static_cast<pid_t>(std::stol(told->substr(2)));
  ASSERT_TRUE(runs(grandchild));
  ASSERT_TRUE(middle.kill());
  EXPECT_TRUE(waitUntil([&] { return !runs(grandchild); })) << "the child outlived the program that started it";
}

// Tells its child's id once that child runs its test (past its start, where
// a child whose parent is already gone ends at once).
TEST(ChildRunChild, DISABLED_StartAGrandchild) {
  ChildRun grandchild = ChildRun::test("ChildRunChild.DISABLED_RunLong", {}, {.leakCheck = false});
  ASSERT_TRUE(grandchild.waitForLine("> running"));
  tellParent(std::to_string(grandchild.pid()));
  std::this_thread::sleep_for(kChildDeadline);
}

TEST(ChildRunChild, DISABLED_RunLong) {
  tellParent("running");
  std::this_thread::sleep_for(kChildDeadline);
}

}  // namespace
}  // namespace tessera::test
