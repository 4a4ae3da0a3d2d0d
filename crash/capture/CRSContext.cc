/*
 * Prepares the memory, flags and queues that crash capture relies on, and decides which thread may
 * record. CRSContextAllocate takes both contexts and the two handler stacks from one guarded
 * mapping and publishes them through the globals. The read-only context is to be filled in next,
 * because CRSContextCompleteInitialization marks it initialized and write-protects its region.
 * After that, changes go to the writable context: crashOccurred remembers that a crash was seen,
 * and recordingThread passes the recording turn between threads.
 */
#include "crash/capture/CRSContext.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "crash/capture/CRSSDKLog.h"
#include "platform/dispatch/Queue.h"
#include "platform/process/SafeMemory.h"
#include "platform/process/SignalSafeIO.h"

namespace tessera {

// Null until CRSContextAllocate has built both contexts, and still null if it gives up early.
// _crsAllocator may be null even when the contexts exist, since they can come from malloc.
CRSReadOnlyContext* _crsContext = nullptr;
CRSWritableContext* _crsWritableContext = nullptr;
CRSAllocator* _crsAllocator = nullptr;

namespace {

// Guards the three queue pointers; the getters below return null until CRSContextAllocate has run.
std::mutex queuesMutex;
std::shared_ptr<dispatch::Queue> loggingQueue;
std::shared_ptr<dispatch::Queue> binaryImagesQueue;
std::shared_ptr<dispatch::Queue> exceptionQueue;

// Orders the context's plain fields between the thread that sets them up
// and the threads and signal handlers that read them: one sequentially
// consistent operation on this atomic where a full fence would stand, which
// ThreadSanitizer follows (it does not model fences). Lock-free, so
// async-signal-safe.
std::atomic<uint32_t> contextOrder{0};

// Writers call this after their stores and readers before their loads; in the other order it would
// not make the stores visible.
void orderContextAccess() { contextOrder.fetch_add(1, std::memory_order_seq_cst); }

// Adds a page even to an exact multiple: with 4096-byte pages, 5000 and 4096 both give 8192. Only
// 0 stays 0.
size_t roundToPages(size_t request, size_t page) { return request == 0 ? 0 : (request / page + 1) * page; }

// Memory from here lies outside the mapping, so it has no guard pages and CRSAllocatorProtect does
// not cover it. Null when malloc fails too.
void* heapFallback(size_t size, const char* failure) {
  void* memory = std::malloc(size);
  if (!memory) CRSSDKFileLog(CRSSDKLogLevelWarning, "WARN  [%s:%d] %s\n", __func__, __LINE__, failure);
  return memory;
}

}  // namespace

CRSAllocator* CRSAllocatorCreate(size_t writableSpace, size_t readableSpace) {
  const size_t page = process::pageSize();
  const size_t writable = roundToPages(writableSpace, page);
  const size_t readable = roundToPages(readableSpace + sizeof(CRSAllocator), page);
  // Layout: guard, writable region, guard, readable region, guard. With 4096-byte pages, 5000
  // writable bytes and 3000 readable bytes including the record, that is 8192 + 4096 + 3 * 4096 =
  // 24576. Running off a region's pages hits a guard and faults instead of reaching the other
  // region.
  const size_t total = writable + readable + 3 * page;
  char* mapping = static_cast<char*>(process::mapAnonymous(total));
  if (!mapping) {
    CRSSDKLogError("Mapping failed %s\n", process::errorText(process::lastError()));
    return nullptr;
  }
  char* writableStart = mapping + page;
  char* middleGuard = writableStart + writable;
  char* readableStart = middleGuard + page;
  char* lastGuard = readableStart + readable;
  CRSSDKLogInfo("Mapping: %p %p %p, total: %zu K\n", static_cast<void*>(mapping), static_cast<void*>(writableStart),
                static_cast<void*>(readableStart), total / 1024);
  if (!process::protectNoAccess(mapping, page)) {
    CRSSDKLogError("First guard protection failed %s\n", process::errorText(process::lastError()));
    return nullptr;
  }
  if (!process::protectNoAccess(middleGuard, page)) {
    CRSSDKLogError("Middle guard protection failed %s\n", process::errorText(process::lastError()));
    return nullptr;
  }
  if (!process::protectNoAccess(lastGuard, page)) {
    CRSSDKLogError("Last guard protection failed %s\n", process::errorText(process::lastError()));
    return nullptr;
  }
  // The record is the read-only region's first allocation, made by hand: the
  // region's bookkeeping lives inside it.
  auto* allocator = new (readableStart) CRSAllocator;
  allocator->buffer = mapping;
  allocator->protectionEnabled = false;
  allocator->writableRegion.size = writable;
  allocator->writableRegion.start = writableStart;
  allocator->writableRegion.cursor.store(writableStart);
  allocator->readableRegion.size = readable;
  allocator->readableRegion.start = readableStart;
  // Starts behind the record, or the first readable allocation would overwrite it.
  allocator->readableRegion.cursor.store(readableStart + sizeof(CRSAllocator));
  CRSSDKLogDebug("Allocator successfully created %p", static_cast<void*>(allocator));
  return allocator;
}

void* CRSAllocatorSafeAllocateFromRegion(CRSAllocatorRegion* region, size_t size) {
  char* cursor = region->cursor.load();
  for (;;) {
    // Compares with the space left instead of adding to the cursor, so a huge size cannot
    // overflow. With 8000 of 8192 bytes used, a request for 200 goes to malloc. A failed exchange
    // reloads cursor, and the test runs again on the new value.
    if (size > region->size - static_cast<uint64_t>(cursor - region->start)) break;
    if (region->cursor.compare_exchange_weak(cursor, cursor + size)) return cursor;
  }
  CRSSDKLogWarn("Unable to allocate sufficient memory, falling back to malloc\n");
  return heapFallback(size, "Unable to malloc in CRSAllocatorSafeAllocateFromRegion");
}

void* CRSAllocatorSafeAllocate(CRSAllocator* allocator, size_t size, int region) {
  if (!allocator) {
    CRSSDKLogWarn("Allocator invalid, falling back to malloc\n");
    return heapFallback(size, "Unable to malloc in CRSAllocatorSafeAllocate");
  }
  // Both cursors live in the record inside the readable region, so once that is protected even the
  // writable region can hand out nothing more.
  if (allocator->protectionEnabled) {
    CRSSDKLogWarn("Allocator already protected, falling back to malloc\n");
    return heapFallback(size, "Unable to malloc in CRSAllocatorSafeAllocate");
  }
  switch (region) {
    case CRSAllocationTypeWritable: return CRSAllocatorSafeAllocateFromRegion(&allocator->writableRegion, size);
    case CRSAllocationTypeReadable: return CRSAllocatorSafeAllocateFromRegion(&allocator->readableRegion, size);
    default: return nullptr;
  }
}

bool CRSAllocatorProtect(CRSAllocator* allocator) {
  if (!allocator) {
    CRSSDKLogError("Invalid allocator");
    return false;
  }
  if (allocator->protectionEnabled) {
    CRSSDKLogWarn("Write protection already enabled");
    return true;
  }
  // Set before the call below, which makes the page holding this flag read-only; a later store
  // would fault.
  allocator->protectionEnabled = true;
  return process::protectReadOnly(allocator->readableRegion.start, allocator->readableRegion.size);
}

void CRSContextAllocate() {
  {
    const std::string stem = kCRSSDKBundleID;
    std::lock_guard<std::mutex> lock(queuesMutex);
    loggingQueue = dispatch::Queue::createSerial(stem + ".logging");
    binaryImagesQueue = dispatch::Queue::createSerial(stem + ".binary-images");
    exceptionQueue = dispatch::Queue::createSerial(stem + ".exception");
  }
  CRSAllocator* allocator =
      CRSAllocatorCreate(2 * kCRSStackSize + sizeof(CRSWritableContext), sizeof(CRSReadOnlyContext) + kCRSStringSpace);
  void* readOnlyMemory = CRSAllocatorSafeAllocate(allocator, sizeof(CRSReadOnlyContext), CRSAllocationTypeReadable);
  if (!readOnlyMemory) return;
  auto* readOnly = new (readOnlyMemory) CRSReadOnlyContext;
  readOnly->machStack = CRSAllocatorSafeAllocate(allocator, kCRSStackSize, CRSAllocationTypeWritable);
  readOnly->signalStack = CRSAllocatorSafeAllocate(allocator, kCRSStackSize, CRSAllocationTypeWritable);
  // Heap memory from the fallback has undefined contents, so the stacks are cleared here. A stack
  // that could not be had stays null and set-up goes on.
  if (readOnly->machStack) std::memset(readOnly->machStack, 0, kCRSStackSize);
  if (readOnly->signalStack) std::memset(readOnly->signalStack, 0, kCRSStackSize);
  void* writableMemory = CRSAllocatorSafeAllocate(allocator, sizeof(CRSWritableContext), CRSAllocationTypeWritable);
  if (!writableMemory) return;
  auto* writable = new (writableMemory) CRSWritableContext;
  writable->internalLogFd = -1;
  writable->internalLogLevel = CRSSDKLogLevelDebug;
  writable->crashOccurred.store(false);
  readOnly->initialized = false;
  // Published last, when both contexts are fully built. Until initialized is set, the crash checks
  // below still answer false.
  _crsAllocator = allocator;
  _crsWritableContext = writable;
  _crsContext = readOnly;
  orderContextAccess();
}

bool CRSContextIsInitialized() {
  orderContextAccess();
  return _crsContext && _crsContext->initialized;
}

bool CRSContextCompleteInitialization() {
  if (!_crsContext) return false;
  // Must come before the protection, as the flag lies in the region that turns read-only. If the
  // protection fails, the result is false but the context stays initialized.
  _crsContext->initialized = true;
  orderContextAccess();
  if (!CRSAllocatorProtect(_crsAllocator)) {
    CRSSDKLogWarn("Error: Memory protection failed\n");
    return false;
  }
  return true;
}

bool CRSContextMarkAndCheckIfCrashed() {
  orderContextAccess();
  if (!_crsContext || !_crsContext->initialized || !_crsWritableContext) return false;
  // The exchange lets just one of several threads crashing together get false, the sign that it is
  // the first; the others get true. Before initialization the answer is false and nothing is
  // marked.
  if (_crsWritableContext->crashOccurred.exchange(true)) return true;
  orderContextAccess();
  return false;
}

bool CRSContextHasCrashed() {
  orderContextAccess();
  return _crsContext && _crsContext->initialized && _crsWritableContext && _crsWritableContext->crashOccurred.load();
}

// recordingThread holds the id of the thread whose turn it is, or 0 when free. A thread that
// already holds it gets nested instead of waiting for itself. The turn is tried once even with a
// limit of 0. Without a writable context the answer is taken, though nothing is held.
CRSRecordingTurn CRSContextTakeRecordingTurn(int64_t limitNanoseconds) {
  if (!_crsWritableContext) return CRSRecordingTurn::taken;
  std::atomic<uint32_t>& holder = _crsWritableContext->recordingThread;
  const auto self = static_cast<uint32_t>(process::currentThreadId());
  const int64_t deadline = process::monotonicNanoseconds() + limitNanoseconds;
  for (;;) {
    uint32_t current = 0;
    // On failure current receives the holder's id, which the next lines use. The strong form
    // matters: a spurious failure would leave current at 0 and send the thread to wait for a free
    // turn.
    if (holder.compare_exchange_strong(current, self, std::memory_order_acq_rel)) return CRSRecordingTurn::taken;
    if (current == self) return CRSRecordingTurn::nested;
    const int64_t left = deadline - process::monotonicNanoseconds();
    if (left <= 0) return CRSRecordingTurn::timedOut;
    // Waits in slices of at most 100 ms, so a limit of 250 ms gives waits of about 100, 100 and
    // 50. A wait that ends early just leads to another try, and a missed wake-up costs no more
    // than one slice.
    process::waitWhileEqual(&holder, current, static_cast<long>(left < 100'000'000 ? left : 100'000'000));
  }
}

void CRSContextEndRecordingTurn() {
  if (!_crsWritableContext) return;
  std::atomic<uint32_t>& holder = _crsWritableContext->recordingThread;
  auto self = static_cast<uint32_t>(process::currentThreadId());
  // Only the holder's id matches, so a thread that timed out changes nothing and wakes nobody. A
  // nested caller has the same id as the outer one, and calling this would give up the outer turn.
  if (holder.compare_exchange_strong(self, 0, std::memory_order_acq_rel)) process::wakeWaiters(&holder);
}

std::shared_ptr<dispatch::Queue> CRSLoggingQueue() {
  std::lock_guard<std::mutex> lock(queuesMutex);
  return loggingQueue;
}

std::shared_ptr<dispatch::Queue> CRSBinaryImagesQueue() {
  std::lock_guard<std::mutex> lock(queuesMutex);
  return binaryImagesQueue;
}

std::shared_ptr<dispatch::Queue> CRSExceptionQueue() {
  std::lock_guard<std::mutex> lock(queuesMutex);
  return exceptionQueue;
}

}  // namespace tessera
