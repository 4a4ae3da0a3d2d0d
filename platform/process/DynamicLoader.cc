#include "platform/process/DynamicLoader.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/base/ThreadAnnotations.h"
#include "platform/process/LoadedImages.h"

namespace tessera::process {
namespace {

base::Mutex observerMutex;
LoaderObserver installedObserver GUARDED_BY(observerMutex);
std::atomic<bool> hasObserver{false};
// The interposers' calls between their check for an observer and the end of
// the observer's run: a removal waits for them, so once it returns no
// observer code runs on any thread (the quit removes the observer last and
// the process's exit handlers then call dlclose).
std::atomic<int> callsUnderway{0};
thread_local bool insideObserver = false;

LoaderObserver currentObserver() {
  base::MutexLock lock(observerMutex);
  return installedObserver;
}

using OpenFunction = void* (*)(const char*, int);
using CloseFunction = int (*)(void*);

OpenFunction realOpen() {
  static OpenFunction function = reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, "dlopen"));
  return function;
}

CloseFunction realClose() {
  static CloseFunction function = reinterpret_cast<CloseFunction>(::dlsym(RTLD_NEXT, "dlclose"));
  return function;
}

// Runs body with the observer's re-entry guard set, when one is installed.
template <typename Body>
void tell(Body&& body) {
  if (insideObserver) return;
  // Counted before the check (both sequentially consistent): a removal that
  // clears the flag and then reads no call underway has no call to wait for,
  // and every later call sees the flag cleared.
  callsUnderway.fetch_add(1);
  if (hasObserver.load()) {
    LoaderObserver observer = currentObserver();
    insideObserver = true;
    body(observer);
    insideObserver = false;
  }
  if (callsUnderway.fetch_sub(1) == 1) callsUnderway.notify_all();
}

}  // namespace

void setLoaderObserver(const LoaderObserver* observer) {
  {
    base::MutexLock lock(observerMutex);
    installedObserver = observer ? *observer : LoaderObserver{};
    hasObserver.store(observer != nullptr);
  }
  if (observer) return;
  // An observer removing itself counts its own call.
  const int own = insideObserver ? 1 : 0;
  for (int underway = callsUnderway.load(); underway > own; underway = callsUnderway.load()) {
    callsUnderway.wait(underway);
  }
}

bool imageBaseOfHandle(void* handle, uintptr_t* base) {
  if (!handle || !base) return false;
  struct link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return false;
  bool found = false;
  forEachLoadedImage([&](const LoadedImage& image) {
    if (image.bias == map->l_addr && std::strcmp(image.path, map->l_name ? map->l_name : "") == 0) {
      *base = image.base;
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

bool lookupAddress(uintptr_t address, std::string* symbol, std::string* imagePath, uintptr_t* symbolStart) {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0) return false;
  if (symbol) *symbol = info.dli_sname ? info.dli_sname : "";
  if (symbolStart) *symbolStart = info.dli_sname ? reinterpret_cast<uintptr_t>(info.dli_saddr) : 0;
  if (imagePath) *imagePath = info.dli_fname ? info.dli_fname : "";
  return true;
}

size_t captureReturnAddresses(uintptr_t* addresses, size_t capacity) {
  if (!addresses || capacity == 0) return 0;
  constexpr int kMaxFrames = 512;
  void* frames[kMaxFrames + 1];
  const int wanted = static_cast<int>(capacity < kMaxFrames ? capacity : kMaxFrames) + 1;
  const int got = ::backtrace(frames, wanted);
  size_t stored = 0;
  for (int i = 1; i < got && stored < capacity; ++i) addresses[stored++] = reinterpret_cast<uintptr_t>(frames[i]);
  return stored;
}

}  // namespace tessera::process

// The interposers: a program that links this file answers dlopen and dlclose
// itself, passes each call on and tells the observer.
extern "C" __attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
  using namespace tessera::process;
  void* handle = realOpen()(file, mode);
  tell([](const LoaderObserver& observer) {
    if (observer.loaderChanged) observer.loaderChanged(observer.context);
  });
  return handle;
}

extern "C" __attribute__((visibility("default"))) int dlclose(void* handle) {
  using namespace tessera::process;
  tell([handle](const LoaderObserver& observer) {
    uintptr_t base = 0;
    if (!imageBaseOfHandle(handle, &base)) base = 0;
    if (observer.willClose) observer.willClose(base, observer.context);
  });
  int result = realClose()(handle);
  tell([](const LoaderObserver& observer) {
    if (observer.loaderChanged) observer.loaderChanged(observer.context);
  });
  return result;
}
