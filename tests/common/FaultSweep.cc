/*
 * Drives an operation through numbered injected failures and judges the state a reader then finds.
 * A fault-free run records the old text, the call count and the new text; then a transient and a
 * persistent pass raise the failing call number until a run meets no fault. Reads and retries come
 * after the run's manager scope has closed, so they use the previous default manager.
 */
#include "tests/common/FaultSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/common/FaultyFileManager.h"

namespace tessera::test {

namespace {

// The seam of the sweep: its own, or the file manager of `files`.
FaultSweep::Seam seamOf(const FaultSweep& sweep, FaultyFileManagerScope& files) {
  if (sweep.seam) return *sweep.seam;
  // The lambdas hold a raw pointer into the scope, so the seam must not be used once `files` is
  // gone.
  FaultyFileManager* manager = &files.files();
  const int error = sweep.posixError;
  return {[manager, error](int n, bool persistent) { manager->failCall(n, error, persistent); },
          [manager] { return manager->calls(); }, [manager] { return manager->failures(); }};
}

// Runs the operation with the n-th call (and, when persistent, every later
// one) failing; how many calls failed.
int faultedRun(const FaultSweep& sweep, int n, bool persistent, bool* succeeded) {
  FaultyFileManagerScope files;
  FaultSweep::Seam seam = seamOf(sweep, files);
  sweep.prepare();
  const int before = seam.failures();
  seam.arm(n, persistent);
  *succeeded = sweep.operation();
  // Read before disarming, because a seam of the sweep's own counts from its latest arm. The file
  // manager's total survives arming, hence the subtraction.
  const int failures = seam.failures() - (sweep.seam ? 0 : before);
  seam.arm(0, false);
  return failures;
}

}  // namespace

FaultSweepFigures runFaultSweep(const FaultSweep& sweep) {
  FaultSweepFigures figures;
  sweep.prepare();
  const std::string before = sweep.read();
  {
    FaultyFileManagerScope files;
    FaultSweep::Seam seam = seamOf(sweep, files);
    sweep.prepare();
    // Arming restarts the call count after prepare. With maxCalls 400 the fault waits at call 401,
    // past the calls a sweep allows.
    seam.arm(sweep.maxCalls + 1, false);
    const bool succeeded = sweep.operation();
    if (sweep.reportsOutcome) {
      EXPECT_TRUE(succeeded) << sweep.name << ": the operation failed with no fault injected";
    }
    figures.callsPerRun = seam.calls();
    seam.arm(0, false);
  }
  const std::string after = sweep.read();
  if (sweep.changes) {
    EXPECT_NE(before, after) << sweep.name << ": the operation changed nothing a reader can see";
  }

  // An operation that makes three calls whatever fails is faulted at n = 1, 2, 3 and stops the
  // pass at n = 4: 3 faults when transient, 3 + 2 + 1 when persistent, so 6 runs and 9 faults.
  for (bool persistent : {false, true}) {
    for (int n = 1;; ++n) {
      const std::string where =
          sweep.name + ": call " + std::to_string(n) + (persistent ? " and every later one" : "") + " failing";
      SCOPED_TRACE(where);
      bool succeeded = false;
      int failures = faultedRun(sweep, n, persistent, &succeeded);
      // An ignored answer is treated as a failure, so the old state stays acceptable below.
      if (!sweep.reportsOutcome) succeeded = false;
      if (failures == 0) {
        if (sweep.reportsOutcome) {
          EXPECT_TRUE(succeeded) << "the run met no fault and still failed";
        }
        break;
      }
      ++figures.runs;
      figures.faultsInjected += failures;
      const std::string found = sweep.read();
      if (succeeded) {
        EXPECT_EQ(found, after) << "the operation reported success, but a reader finds something else";
      } else {
        bool known = found == before || found == after ||
                     std::find(sweep.accept.begin(), sweep.accept.end(), found) != sweep.accept.end() ||
                     (sweep.acceptable && sweep.acceptable(found, persistent));
        EXPECT_TRUE(known) << "a reader finds neither the old state nor the new one:\n  found:  " << found
                           << "\n  old:    " << before << "\n  new:    " << after;
      }
      // No prepare here: the retry must start from whatever the faulted run left behind.
      if (sweep.retry) {
        const bool retried = sweep.operation();
        if (sweep.reportsOutcome) {
          EXPECT_TRUE(retried) << "the fault-free attempt after the fault failed";
        }
        EXPECT_EQ(sweep.read(), after) << "the fault-free attempt after the fault did not reach the new state";
      }
      if (n > sweep.maxCalls) {
        ADD_FAILURE() << "still meeting faults after " << sweep.maxCalls << " calls";
        break;
      }
      if (testing::Test::HasFatalFailure()) break;
    }
  }
  std::printf("fault sweep %s: %d file calls per run, %d faulted runs, %d faults injected\n", sweep.name.c_str(),
              figures.callsPerRun, figures.runs, figures.faultsInjected);
  return figures;
}

}  // namespace tessera::test
