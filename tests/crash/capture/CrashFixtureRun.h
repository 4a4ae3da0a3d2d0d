// Running the crash fixture (tests/fixtures/crash) as a child process in the
// test's home: start it, optionally act on it while it runs, and wait for how
// it ended. A fixture that outlives a generous deadline is killed and the
// test fails; its standard output is discarded, its standard error kept apart
// (test::ChildRun).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/ChildRun.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera::test {

using FixtureOutcome = ChildOutcome;

// Starts the fixture with arguments (a failure when it does not start).
inline ChildRun startFixture(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{TESSERA_CRASH_FIXTURE};
  words.insert(words.end(), arguments.begin(), arguments.end());
  ChildRun child(words, {}, {.captureOutput = false, .discardOutput = true, .workingDirectory = homePath()});
  if (!child.started()) ADD_FAILURE() << "the fixture did not start";
  return child;
}

// Waits for the fixture to end. Stops seen as its tracer are passed on.
inline FixtureOutcome waitForFixture(ChildRun& child) {
  // The capture scenario parks over a thousand threads, which takes a while
  // on a loaded machine: the child's generous deadline covers it.
  const FixtureOutcome outcome = child.outcome();
  if (child.started() && !outcome.ended) {
    ADD_FAILURE() << "the fixture outlived its deadline and was killed; its standard error:\n" << child.errorOutput();
  }
  return outcome;
}

inline FixtureOutcome runFixture(const std::vector<std::string>& arguments) {
  ChildRun child = startFixture(arguments);
  return waitForFixture(child);
}

}  // namespace tessera::test
