// CRSContext: the memory the crash-time code works in and the process-wide
// context it reads.
//
// One guarded anonymous mapping holds, in page order: a guard page, the
// writable region (the two 256 KiB private stacks and the writable context),
// a guard page, the read-only region (the allocator record, the read-only
// context and 16 KiB of copied strings), and a last guard page. Set-up fills
// the read-only context and then protects its region, so a wild write at
// crash time cannot corrupt the paths and limits the handlers rely on.
//
// The context is one per process and is never torn down. Crash-time readers
// use plain reads of it after a full barrier; the crash-occurred flag is the
// only field several threads may write at crash time, with one atomic
// test-and-set. Region allocation is lock-free and may run on any thread.
// Nothing here allocates after set-up.
//
// Three serial queues serialise the writers of normal running: ".logging"
// (user logging), ".binary-images" (the image file) and ".exception".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "crash/capture/CRSFile.h"
#include "platform/process/CrashSignals.h"
#include "platform/process/FaultPort.h"
#include "platform/process/ThreadParking.h"

namespace tessera {
namespace dispatch {
class Queue;
}

inline constexpr size_t kCRSStackSize = 262144;
inline constexpr size_t kCRSStringSpace = 16384;
inline constexpr size_t kCRSMaxBinaryImages = 512;

struct CRSAllocatorRegion {
  uint64_t size = 0;
  char* start = nullptr;
  std::atomic<char*> cursor{nullptr};
};

struct CRSAllocator {
  // The whole mapping, starting with the first guard page.
  void* buffer = nullptr;
  bool protectionEnabled = false;
  CRSAllocatorRegion writableRegion;
  CRSAllocatorRegion readableRegion;
};

enum CRSAllocationType : int { CRSAllocationTypeReadable = 0, CRSAllocationTypeWritable = 1 };

// Maps writable and read-only regions (each rounded up to whole pages plus
// one more page; 0 stays empty) between three guard pages. The allocator
// record is the read-only region's first allocation. None when mapping or
// guarding fails (logged).
CRSAllocator* CRSAllocatorCreate(size_t writableSpace, size_t readableSpace);
// Memory from one region of the allocator (region 1 writable, 0 read-only;
// other values give none). Without an allocator, or once it is protected,
// memory comes from the C heap with a warning.
void* CRSAllocatorSafeAllocate(CRSAllocator* allocator, size_t size, int region);
// Lock-free bump allocation; the C heap (with a warning) when the region is
// exhausted. No alignment rounding.
void* CRSAllocatorSafeAllocateFromRegion(CRSAllocatorRegion* region, size_t size);
// Makes the read-only region read-only. True on success and when already
// protected (with a warning); false for a missing allocator.
bool CRSAllocatorProtect(CRSAllocator* allocator);

struct CRSKeyValueStorage {
  const char* incrementalPath = nullptr;
  const char* compactedPath = nullptr;
  uint32_t maxIncrementalCount = 0;
  uint32_t maxCountInStorage = 0;
};

struct CRSABStorage {
  const char* aPath = nullptr;
  const char* bPath = nullptr;
  uint32_t maxSize = 0;
  uint32_t maxEntries = 0;
  bool restrictBySize = false;
  // Counts entries in the writable context, or none.
  uint32_t* entryCount = nullptr;
};

struct CRSUserLoggingReadOnlyContext {
  CRSKeyValueStorage userKVStorage;
  CRSKeyValueStorage internalKVStorage;
  CRSABStorage logStorage;
  CRSABStorage errorStorage;
  CRSABStorage customExceptionStorage;
};

struct CRSUserLoggingWritableContext {
  const char* activeUserLogPath = nullptr;
  const char* activeErrorLogPath = nullptr;
  const char* activeCustomExceptionPath = nullptr;
  uint32_t userKVCount = 0;
  uint32_t internalKVCount = 0;
  uint32_t errorsCount = 0;
};

// One loaded image as the unwinder and the capture read it at crash time.
// A slot is empty while its base is 0; in the table the base is claimed and
// released with compare-and-swap (std::atomic_ref), and read atomically.
struct CRSBinaryImageRuntimeNode {
  alignas(sizeof(uintptr_t)) uintptr_t baseAddress = 0;
  uint64_t size = 0;
  // The .eh_frame section and the .eh_frame_hdr search table, in memory.
  uintptr_t ehFrame = 0;
  uintptr_t unwindInfo = 0;
  // Always 0 here: the images carry no crash-info section.
  uintptr_t crashInfo = 0;
};

struct CRSBinaryImageReadOnlyContext {
  const char* path = nullptr;
};

struct CRSBinaryImageWritableContext {
  CRSFile file;
  CRSBinaryImageRuntimeNode nodes[kCRSMaxBinaryImages];
};

struct CRSHostReadOnlyContext {
  const char* documentDirectory = nullptr;
  size_t pageSize = 0;
};

// The seven crash signals, one saved earlier action each (an empty handler
// means nothing was saved), and the alternate stack found at installation.
inline constexpr size_t kCRSSignalCount = 7;
struct CRSSignalReadOnlyContext {
  const char* path = nullptr;
  process::SignalAction originalActions[kCRSSignalCount];
  process::AlternateStack originalStack;
};
struct CRSMachExceptionReadOnlyContext {
  process::FaultPortName port = 0;
  const char* path = nullptr;
  uint32_t mask = 0;
  process::ExceptionPorts originalPorts;
};
using CRSTerminateHandlerFunction = void (*)();
struct CRSExceptionReadOnlyContext {
  const char* path = nullptr;
  CRSTerminateHandlerFunction originalTerminateHandler = nullptr;
  uint32_t maxCustomExceptions = 0;
};

struct CRSReadOnlyContext {
  // Set by the end of set-up on a worker thread, read from any thread.
  std::atomic<bool> initialized{false};
  bool debuggerAttached = false;
  const char* previouslyCrashedFileFullPath = nullptr;
  const char* logPath = nullptr;
  void* signalStack = nullptr;
  void* machStack = nullptr;
  void* delegate = nullptr;
  CRSBinaryImageReadOnlyContext binaryimage;
  CRSExceptionReadOnlyContext exception;
  CRSHostReadOnlyContext host;
  CRSSignalReadOnlyContext signal;
  CRSMachExceptionReadOnlyContext machException;
  CRSUserLoggingReadOnlyContext logging;
};

// Threads beyond this many are listed and marked uncaptured.
inline constexpr size_t kCRSMaxThreads = 2048;

struct CRSWritableContext {
  int internalLogFd = -1;
  int internalLogLevel = 1;
  std::atomic<bool> crashOccurred{false};
  // The thread writing a crash record now, 0 when none (CRSContextTakeRecordingTurn).
  std::atomic<uint32_t> recordingThread{0};
  CRSBinaryImageWritableContext binaryImage;
  CRSUserLoggingWritableContext logging;
  uint32_t exceptionCustomExceptionCount = 0;
  // Where the other threads park their registers during a capture.
  process::ParkedThread threads[kCRSMaxThreads];
};

// The process-wide pointers, set by CRSContextAllocate (null before).
extern CRSReadOnlyContext* _crsContext;
extern CRSWritableContext* _crsWritableContext;
extern CRSAllocator* _crsAllocator;

// Creates the three queues, the allocator and the zeroed contexts: stacks of
// 256 KiB each (fault-port stack first, then the signal stack), log
// descriptor -1, level 1, nothing crashed, not initialized. Runs once per
// launch from the set-up.
void CRSContextAllocate();
// A full barrier, then whether the read-only context exists and is
// initialized.
bool CRSContextIsInitialized();
// The end of set-up: marks the context initialized (full barrier) and
// protects the read-only region. False (logged) when protection fails.
bool CRSContextCompleteInitialization();
// First handler wins: false for the first call on an initialized context
// (which marks it crashed), true for every later one; false without marking
// before initialisation.
bool CRSContextMarkAndCheckIfCrashed();
// Whether a crash was claimed already, without claiming one; async-signal-safe.
bool CRSContextHasCrashed();

// Crash records are written one at a time, whichever path writes them (the
// fault port's server, the signal handler, the terminate handler), from
// before the crash is claimed until the earlier handlers are back. A fault on
// another thread meanwhile waits here for that record instead of ending the
// process with it half-written; it still parks for the capture, since the
// wait lets signals in.
enum class CRSRecordingTurn {
  taken,
  // The calling thread holds the turn already: a fault inside its own record,
  // which must not wait for itself.
  nested,
  // Another record took longer than the limit; the caller goes on without
  // the turn.
  timedOut,
};
// The capture bounds itself (parking, tracing, the walks' deadline); this
// only keeps a waiter from waiting on a record that will never end.
inline constexpr int64_t kCRSRecordingTurnLimitNanoseconds = 30'000'000'000;
// Waits, at most limitNanoseconds, for the turn. Taken at once without a
// writable context. Async-signal-safe.
CRSRecordingTurn CRSContextTakeRecordingTurn(int64_t limitNanoseconds = kCRSRecordingTurnLimitNanoseconds);
// Ends the calling thread's turn (nothing when it holds none) and wakes the
// waiters. Async-signal-safe.
void CRSContextEndRecordingTurn();

std::shared_ptr<dispatch::Queue> CRSLoggingQueue();
std::shared_ptr<dispatch::Queue> CRSBinaryImagesQueue();
std::shared_ptr<dispatch::Queue> CRSExceptionQueue();

// The queue labels' stem: "zoz.revavi.vevivide.rarivuviduv." + "ios".
inline constexpr const char* kCRSSDKBundleID = "zoz.revavi.vevivide.rarivuviduv.ios";

}  // namespace tessera
