// A display for tests of desktop windows (the web view): the one DISPLAY
// names, or, when none is set, a private Xvfb server started on first use and
// stopped when the test program exits.
//
// Tests of how windows meet a display of a given size run a helper test of
// their own program in a child process on a private Xvfb server of that
// size: the window system of a process opens one display, once.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace tessera::test {

// Sets DISPLAY to a working display and returns true; false when there is
// none and Xvfb cannot be started. Call before the first window opens.
bool ensureDisplay();

// A private Xvfb server with one screen of `width` x `height` pixels,
// stopped when this goes. Not copyable.
class PrivateDisplay {
 public:
  PrivateDisplay(int width, int height);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N"; empty when Xvfb could not be started.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = 0;
  std::string name_;
};

// Runs this test program again with only the test `testName` ("Suite.Name",
// disabled tests included), with `variables` ("NAME=value") added to its
// environment (replacing any of the same name), and waits for it. Returns its
// exit status (-1 when it could not be started or did not exit) and puts what
// it printed in `output`: its standard output, then its standard error.
int runTestInChild(const std::string& testName, const std::vector<std::string>& variables, std::string* output);

}  // namespace tessera::test
