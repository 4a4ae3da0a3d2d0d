// Test entry point: every test runs with a fresh, empty home folder
// (TESSERA_HOME), removed after the test, so no test sees another's files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dispatch/Shutdown.h"
#include "platform/dispatch/internal/WorkerPool.h"
#include "tests/common/ChildRun.h"
#include "tests/common/TestExit.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

// Present only in builds with the leak check (AddressSanitizer). Ends the
// process when it finds a leak; once it has run, the check at exit does not.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace {

// The threads of this process that the system lists under `name`.
int threadsNamed(const std::string& name) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++count;
  }
  return count;
}

class FreshHomeListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { tessera::test::resetHome(); }
  void OnTestEnd(const testing::TestInfo& test) override {
    // The tests of a suite share a process. Work a test left running on the
    // dispatch workers (a store's last save, say) ends before its home goes
    // and the next test's home is set, lest it write into the next test's
    // home. A block a test leaves wedged on purpose holds the next test this
    // long at most.
    auto& pool = tessera::dispatch::internal::WorkerPool::shared();
    if (!pool.waitUntilNoTaskRuns(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "test program: blocks still ran 10 s after %s.%s: %s\n", test.test_suite_name(),
                   test.name(), pool.describeRunningTasks().c_str());
    }
    tessera::test::removeHome();
  }
};

}  // namespace

// fontconfig loses a block while it parses its configuration files, the first
// time any test measures or draws text; it is the library's, not ours. The
// web view's engine (GTK, GLib, D-Bus, JavaScriptCore) likewise keeps its
// once-per-process state until exit without freeing it. SDL's audio backend
// fills its device list from a detection thread of its own and, now and then
// under load, drops an entry (allocated on that thread, no frame of ours) as
// the list is rebuilt.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libSDL2-2.0.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n";
}

// The checks that misfire inside system libraries stay off however the
// program is started (UBSAN_OPTIONS adds to these).
extern "C" const char* __ubsan_default_options() { return "suppressions=" TESSERA_UBSAN_SUPPRESSIONS; }

namespace tessera::test {

void exitTestProgram(int status) {
  // Nothing of ours may run while the exit handlers tear down the libraries
  // our blocks call into (a background keychain write meeting the crypto
  // library's clean-up): the program stops its queues first, as the camera
  // does at its end. Only a wedged block holds the end that long.
  if (!dispatch::stopStartingWork(kWaitDeadlineSeconds)) {
    std::fprintf(stderr, "test program: blocks still ran %.0f s after the tests; exiting beside them\n",
                 kWaitDeadlineSeconds);
  }
  if (__lsan_do_leak_check) {
    // The leak check stops every thread and reads its stack and TLS; a thread
    // that ends meanwhile (a dispatch worker retiring, a driver thread torn
    // down by an exit hook) can crash it after every test passed. So check
    // here, with the queues stopped (idle workers no longer retire); the exit
    // hooks (a private Xvfb stopped, say) then run without a second check.
    // A worker that retired just before the stop is still listed until its
    // thread has ended; the pool no longer counts it.
    if (!waitUntil([] {
          return threadsNamed("dispatch.worker") == dispatch::internal::WorkerPool::shared().liveWorkers();
        })) {
      std::fprintf(stderr, "test program: a retiring worker thread had not ended by the leak check\n");
    }
    __lsan_do_leak_check();
  }
  std::exit(status);
}

}  // namespace tessera::test

int main(int argc, char** argv) {
  tessera::test::dieWithParentTestProgram();
  testing::InitGoogleTest(&argc, argv);
  // Tests never open a real display or sound device.
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshHomeListener);
  tessera::test::exitTestProgram(RUN_ALL_TESTS());
}
