// A child process of a test: most often this test program again, run on one
// DISABLED_ test that does the part a test cannot do in its own process (be
// killed mid-write, launch afresh, live in a mount namespace of its own).
// The child gets the parent's environment with the entries the test adds
// (replacing any of the same name), so it can find the parent's home; the
// test reads its output line by line, kills it or waits for its exit, each
// with the deadline of Wait.h so a lost child fails the test instead of
// hanging it.
//
//   test::ChildRun child = test::ChildRun::test("Suite.DISABLED_UntilKilled",
//                                               {"MY_CHILD_HOME=" + test::homePath()});
//   ASSERT_TRUE(child.waitForLine("ready"));
//   EXPECT_TRUE(child.kill());
//
// The child's standard error is kept apart from the parent's: a child that
// crashes on purpose, or is killed mid-report, must not put its sanitizer or
// tracer lines into the output that decides the parent's result.
// errorOutput() reads it; when the parent's test has failed by the time the
// child is released, it is shown on the parent's standard output, each line
// marked as the child's.
//
// Thread-compatible: used from the test's main thread only (a child the test
// traces must be waited for by the thread that traces it). The destructor
// kills and reaps a child still running, so no test leaves one behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/Wait.h"

namespace tessera::test {

// How long the parent waits for a child's line or end: longer than the
// deadline of Wait.h, which the child's own waits use, so that a child that
// fails reports why instead of being cut short by its parent.
inline constexpr std::chrono::milliseconds kChildDeadline = 3 * kWaitDeadline;

struct ChildOptions {
  // The child's standard output comes through readLine() instead of going
  // to the parent's (where a child that is only waited for shows its checks).
  bool captureOutput = true;
  // A child that is killed or run for its checks alone has no use for the
  // sanitizer's leak check, whose tracer can also crash on its own after
  // every check passed: false runs the child without it.
  bool leakCheck = true;
  // With captureOutput false: the child's standard output goes nowhere
  // instead of to the parent's.
  bool discardOutput = false;
  // The folder the child starts in; empty keeps the parent's.
  std::string workingDirectory;
  // A child that faults on purpose runs with false: its faults and aborts
  // reach its own handlers (the crash reporter's) instead of the
  // sanitizer's, whichever sanitizer the program was built with.
  bool sanitizerSignals = true;
};

// How a child ended.
struct ChildOutcome {
  // False when it did not start, or outlived the deadline and was killed.
  bool ended = false;
  // Ended by exit, with exitStatus; otherwise by signal.
  bool exited = false;
  int exitStatus = -1;
  int signal = 0;
};

// In the child: writes `line` to standard output marked "> ", which tells
// it apart from the test framework's own lines. Safe where the process is
// about to end without its exit handlers.
void tellParent(const std::string& line);

// The variable through which a test program's child learns its parent's
// process id (ChildRun sets it).
inline constexpr const char* kTestParentVariable = "TESSERA_TEST_PARENT";

// In a test program at its start: when it runs as another test program's
// child, it is killed as soon as that parent dies (or exits at once if the
// parent is already gone). A parent killed at its time limit would otherwise
// leave its children drawing and waiting out their own deadlines, holding
// the cores the tests after it need. Must run on the main thread.
void dieWithParentTestProgram();

// What a test needs of the machine and the machine may refuse, as the
// reason the test is skipped with (nullopt when it is allowed). Each is
// tried once per program.
//
// A mount namespace of its own for a child, with a tmpfs mounted in it;
// refused in an unprivileged container, or where user namespaces are off.
std::optional<std::string> mountNamespaceRefusal();
// Tracing a child of this process with ptrace; refused by the kernel's
// tracing policy or a system-call filter.
std::optional<std::string> tracingRefusal();

// In the child: drops its own fresh home and works in the parent's, whose
// path the parent put in `variable`; returns that path, or "" (the child's
// own home kept) when the variable is not set.
std::string enterParentHome(const char* variable);

class ChildRun {
 public:
  // Runs argv (argv[0] looked up on PATH) with this process's environment
  // and extraEnvironment ("NAME=value" entries, replacing any of the same
  // name).
  ChildRun(std::vector<std::string> argv, const std::vector<std::string>& extraEnvironment,
           ChildOptions options = {});
  // Runs this test program on the one test named (disabled ones included).
  static ChildRun test(const std::string& testName, const std::vector<std::string>& extraEnvironment,
                       ChildOptions options = {});
  ChildRun(ChildRun&& other) noexcept;
  ChildRun& operator=(ChildRun&&) = delete;
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;
  ~ChildRun();

  // Whether the process started.
  bool started() const { return pid_ > 0 || status_ != kNotEnded; }
  // The next whole line of captured output; nullopt when the output ended
  // or the deadline passed first.
  std::optional<std::string> readLine();
  // Reads lines until one equal to `line` (true) or the output's end.
  bool waitForLine(const std::string& line);
  // Kills the child with SIGKILL and reaps it; whether SIGKILL ended it
  // (false when it had ended by itself first).
  bool kill();
  // Waits for the child to end; its exit status, or -1 when it did not
  // start, was ended by a signal or outlived the deadline (it is then killed).
  int wait(std::chrono::milliseconds deadline = kChildDeadline);
  // Waits for the child to end, as wait() does, and tells how it ended. Stops
  // of a child this thread traces are passed on, so a traced child runs on.
  ChildOutcome outcome(std::chrono::milliseconds deadline = kChildDeadline);
  // The process id while the child runs (for signals and tracing), else -1.
  pid_t pid() const { return pid_; }
  // What the child wrote to its standard error so far.
  std::string errorOutput() const;
  // The same, line by line, empty lines left out: what a user of the
  // program would count on the terminal.
  std::vector<std::string> errorLines() const;
  // The lines the child wrote with tellParent(), in order, until its output
  // ends (it needs captureOutput).
  std::vector<std::string> toldLines();

 private:
  static constexpr int kNotEnded = -1;

  pid_t pid_ = -1;
  int output_ = -1;
  int errors_ = -1;  // an unlinked file holding the child's standard error
  int status_ = kNotEnded;  // waitpid's status once reaped
  std::string pending_;
};

}  // namespace tessera::test
