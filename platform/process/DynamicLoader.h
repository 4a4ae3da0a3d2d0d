// DynamicLoader: what the crash reporter needs of the dynamic loader beyond
// the image walk (LoadedImages.h): word of every dlopen and dlclose, the
// image a handle names, symbol lookup for an address, and the return
// addresses of the calling thread.
//
// A program that links this file interposes dlopen and dlclose: each call is
// passed on to the loader's own (found with dlsym(RTLD_NEXT)) and the
// installed observer is told around it, on the calling thread. Loads made
// inside the C library itself bypass the interposers; an observer sees them
// at the next call it is told of.
//
// Thread-safety: every function may be called from any thread; none is for a
// signal handler. The observer runs on the thread that called dlopen or
// dlclose, never nested inside itself on one thread (a dlopen made by the
// observer is passed on without telling it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessera::process {

struct LoaderObserver {
  // dlclose is about to close an image: its base (the ELF header's address),
  // or 0 when the handle names no loaded image.
  void (*willClose)(uintptr_t base, void* context) = nullptr;
  // A dlopen or dlclose call has returned; the loader's list may differ from
  // what the observer last saw.
  void (*loaderChanged)(void* context) = nullptr;
  void* context = nullptr;
};

// Installs the observer (copied); null removes it and waits for the calls
// of it already under way on other threads: once it returns, no observer
// code runs. REQUIRES for a removal: the caller holds none of the loader's
// locks (not inside a library's constructor or finaliser).
void setLoaderObserver(const LoaderObserver* observer);

// The base (ELF header address) of the image a dlopen handle names. False
// for a null handle or one that names no listed image.
bool imageBaseOfHandle(void* handle, uintptr_t* base);

// The loader's knowledge of an address: the nearest dynamic symbol's name
// ("" when none) and start (0 when none), and the image's path. False when
// no image holds the address.
bool lookupAddress(uintptr_t address, std::string* symbol, std::string* imagePath,
                   uintptr_t* symbolStart = nullptr);

// Up to capacity return addresses of the calling thread's stack, innermost
// first (this function's own frame left out). Returns how many were stored.
size_t captureReturnAddresses(uintptr_t* addresses, size_t capacity);

}  // namespace tessera::process
