// FaultSweep: runs one operation over and over with the file manager failing
// its 1st, 2nd, 3rd ... file call, until a run sees no fault, and checks after
// every run that what a fresh reader finds is the old state or the new one,
// never a mixture, and the new one whenever the operation reported success.
//
// The test gives four things:
//   prepare    puts the files in their old state (runs with no fault armed);
//   operation  the change under test, finished (its queues drained) when it
//              returns; answers whether it reported success;
//   read       reads the files back afresh (a new object, a reopened store)
//              and describes what it finds as text;
//   accept     (optional) further states a reader may find after a failure,
//              such as "no cache at all" for a cache that drops itself, or
//              a predicate (acceptable) for a family of such states.
//
// A clean run first learns the old and the new description. Each faulted run
// is then checked, and (unless retry is off) the operation is run again with
// no fault, which must succeed and reach the new state: a failure must not
// leave the files in a shape the next attempt cannot mend.
//
// The sweep is made twice: with a single failing call (a transient error)
// and with every call from the n-th on failing (a disk that stays full).
//
//   test::FaultSweep sweep;
//   sweep.prepare = [&] { writeOld(); };
//   sweep.operation = [&] { return store.save(newValue); };
//   sweep.read = [&] { return Store().load(); };
//   test::FaultSweepFigures figures = test::runFaultSweep(sweep);
//
// Thread-compatible: run from the test's main thread; the product code may
// make its file calls from its own queues while the operation runs.
#pragma once

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessera::test {

struct FaultSweep {
  // A name for the figures line and the failure messages.
  std::string name;
  std::function<void()> prepare;
  std::function<bool()> operation;
  std::function<std::string()> read;
  std::vector<std::string> accept;
  // (optional) Whether a state a reader finds after a failure is sound
  // though neither old nor new, for operations made of steps that each
  // leave the files whole (events moved one by one, lines appended), given
  // whether the failures persisted.
  std::function<bool(const std::string& found, bool persistent)> acceptable;
  // Whether the operation's answer tells its outcome. Off for one that
  // reports nothing (a log line, a migration): its answer is then ignored
  // and every faulted run is judged by what a reader finds alone.
  bool reportsOutcome = true;
  // Whether the operation changes what a reader sees (off for one that must
  // end where it began, such as handing a batch back).
  bool changes = true;
  // The errno of the injected file-manager failures.
  int posixError = EIO;
  // Whether a fault-free rerun after each faulted run must reach the new state.
  bool retry = true;
  // A run that still meets a fault after this many calls fails the sweep.
  int maxCalls = 400;

  // Where the faults come from when not from the process's file manager
  // (which the sweep wraps otherwise): arm(n, persistent) makes the n-th
  // call from now on fail (0 disarms); calls and failures count since arm.
  struct Seam {
    std::function<void(int n, bool persistent)> arm;
    std::function<int()> calls;
    std::function<int()> failures;
  };
  std::optional<Seam> seam;
};

struct FaultSweepFigures {
  int callsPerRun = 0;     // file calls the fault-free run made
  int runs = 0;            // faulted runs, both modes together
  int faultsInjected = 0;  // failed calls, both modes together
};

// Runs the sweep in both modes; failures are reported through the test's
// expectations with the call number and mode in the message. The figures are
// printed on one line beginning "fault sweep".
FaultSweepFigures runFaultSweep(const FaultSweep& sweep);

}  // namespace tessera::test
