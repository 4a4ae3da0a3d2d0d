// Test entry point: every test runs with a fresh, empty home folder
// (TESSERA_HOME), removed after the test, so no test sees another's files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/dispatch/internal/WorkerPool.h"
#include "tests/common/TestExit.h"
#include "tests/common/TestHome.h"

// Present only in builds with the leak check (AddressSanitizer).
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

class FreshHomeListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { tessera::test::resetHome(); }
  void OnTestEnd(const testing::TestInfo&) override { tessera::test::removeHome(); }
};

}  // namespace

// fontconfig loses a block while it parses its configuration files, the first
// time any test measures or draws text; it is the library's, not ours. The
// web view's engine (GTK, GLib, D-Bus, JavaScriptCore) likewise keeps its
// once-per-process state until exit without freeing it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n";
}

namespace tessera::test {

void exitTestProgram(int status) {
  if (__lsan_do_recoverable_leak_check) {
    // The leak check stops every thread and reads its stack and TLS; a thread
    // that ends meanwhile (a dispatch worker retiring, a driver thread torn
    // down by a static destructor) can crash it after every test passed. So
    // check here, with every thread idle and none allowed to retire, and
    // leave without running exit hooks, the check's own included.
    dispatch::internal::WorkerPool::shared().keepIdleThreads();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a worker already retiring finishes
    if (__lsan_do_recoverable_leak_check() != 0) status = 1;
    std::fflush(nullptr);
    _exit(status);
  }
  std::exit(status);
}

}  // namespace tessera::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Tests never open a real display or sound device.
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshHomeListener);
  tessera::test::exitTestProgram(RUN_ALL_TESTS());
}
