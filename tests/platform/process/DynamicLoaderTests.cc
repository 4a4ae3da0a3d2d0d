#include "platform/process/DynamicLoader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/common/Wait.h"

namespace tessera::process {
namespace {

std::atomic<bool> holdObserver{false};
std::atomic<bool> observerEntered{false};
std::atomic<bool> releaseObserver{false};
std::atomic<int> observerCalls{0};

void closeLoadedLibrary() {
  void* handle = ::dlopen("libc.so.6", RTLD_NOW);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  ASSERT_EQ(::dlclose(handle), 0);
}

// Removing the observer while another thread's dlclose is inside it returns
// only once that call has left it: after the removal no observer code runs,
// and later calls are not told.
TEST(DynamicLoaderTest, RemovalWaitsForTheCallUnderWay) {
  LoaderObserver observer;
  observer.willClose = [](uintptr_t, void*) {
    ++observerCalls;
    if (!holdObserver) return;
    observerEntered = true;
    test::waitUntil([] { return releaseObserver.load(); });
  };
  setLoaderObserver(&observer);
  holdObserver = true;
  std::thread closer(closeLoadedLibrary);
  std::atomic<bool> removed{false};
  std::thread remover;
  if (test::waitUntil([] { return observerEntered.load(); })) {
    holdObserver = false;
    remover = std::thread([&] {
      setLoaderObserver(nullptr);
      removed = true;
    });
    // The removal has cleared the observer once a dlclose here goes untold.
    EXPECT_TRUE(test::waitUntil([] {
      const int before = observerCalls;
      closeLoadedLibrary();
      return observerCalls == before;
    })) << "the observer was never cleared";
    EXPECT_FALSE(removed) << "the removal returned while the observer still ran on another thread";
  } else {
    ADD_FAILURE() << "the dlclose never reached the observer";
  }
  releaseObserver = true;
  closer.join();
  if (remover.joinable()) remover.join();
  EXPECT_TRUE(removed);
}

}  // namespace
}  // namespace tessera::process
