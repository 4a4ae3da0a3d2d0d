// Test entry point: every test runs with a fresh, empty home folder
// (TESSERA_HOME), removed after the test, so no test sees another's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/common/TestHome.h"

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

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Tests never open a real display or sound device.
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshHomeListener);
  return RUN_ALL_TESTS();
}
