// The leak check at exit must keep working in a program that has used GL:
// the driver's state is still alive then (contexts the image pipeline never
// destroys, threads holding contexts), and the check must neither crash on it
// nor report it, while still reporting a block our own code lost. Each case
// runs in a child process (a fresh copy of this program) that does the GL
// work and exits as every test program does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/gl/Context.h"
#include "platform/gl/GLES.h"
#include "tests/common/TestExit.h"

namespace tessera::gl {
namespace {

// Only the sanitized build has a leak check.
#if defined(TESSERA_SANITIZED)

// Clears a small framebuffer with the current context and reads a pixel
// back, so the driver has compiled, rasterised and finished work.
void clearAndReadBack() {
  GLuint texture = 0, framebuffer = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glViewport(0, 0, 64, 64);
  glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  unsigned char pixel[4] = {};
  glReadPixels(3, 5, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  if (pixel[3] != 255) std::abort();
}

// A block lost by our own code. Allocated on a thread that then ends, so no
// stack or register of a live thread still holds its address.
__attribute__((noinline)) void loseABlockOfOurOwn() {
  std::thread([] {
    auto* block = new char[4096];
    block[0] = 1;
    block = nullptr;
  }).join();
}

// Leaves the process as the test programs do: a context alive and current on
// a thread that is still waiting when the process exits, another kept
// forever by a static, GL work done on both; then exits through exit(), so
// the leak check runs from its exit hook.
[[noreturn]] void useGLThenExit(bool loseABlock, bool likeATestProgram = false) {
  static auto* kept = new std::shared_ptr<Context>(Context::create());
  if (!*kept || !(*kept)->setCurrent()) std::abort();
  clearAndReadBack();

  // Never destroyed: the worker still waits on them while the process exits.
  struct Handshake {
    std::mutex mutex;
    std::condition_variable ready;
    bool drawn = false;
  };
  static auto* handshake = new Handshake;
  std::thread([] {
    std::shared_ptr<Context> worker = Context::createSharing(**kept);
    if (!worker || !worker->setCurrent()) std::abort();
    clearAndReadBack();
    std::unique_lock lock(handshake->mutex);
    handshake->drawn = true;
    handshake->ready.notify_all();
    handshake->ready.wait(lock, [] { return false; });  // still here, context current, at exit
  }).detach();
  {
    std::unique_lock lock(handshake->mutex);
    handshake->ready.wait(lock, [] { return handshake->drawn; });
  }
  if (loseABlock) loseABlockOfOurOwn();
  if (likeATestProgram) test::exitTestProgram(0);
  std::exit(0);
}

TEST(LeakCheckAtExitTest, ReportsOurLostBlockAndNothingOfTheDriver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(useGLThenExit(false), testing::ExitedWithCode(0), "");
  // The report names the block's size and the function that lost it; a crash
  // of the check itself would print neither.
  EXPECT_EXIT(useGLThenExit(true), [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); },
              "detected memory leaks.*4096 byte.*loseABlockOfOurOwn");
  // The same through the end every test program takes (the check run before
  // exit, with the threads quiet).
  EXPECT_EXIT(useGLThenExit(false, true), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(useGLThenExit(true, true), [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); },
              "detected memory leaks.*4096 byte.*loseABlockOfOurOwn");
}
#endif

}  // namespace
}  // namespace tessera::gl
