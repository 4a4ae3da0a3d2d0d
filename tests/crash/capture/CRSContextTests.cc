/*
 * Covers the memory behind the crash context and the state kept in it. The allocator comes first:
 * region sizes, where blocks are placed, and the fallback to malloc. The context tests then look
 * at what is allocated from it, at the mark left by the first crash, at the turn a thread takes to
 * write a record, and at copied strings. Completing initialisation is the turning point: before it
 * blocks come from the regions and a crash mark doesn't stick, after it the allocator is
 * protected, string copies come from malloc and the first mark counts.
 */
#include "crash/capture/CRSContext.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "crash/capture/CRSSDKLog.h"
#include "tests/crash/capture/CrashTestContext.h"

namespace tessera {
namespace {

// The end is exclusive, and a single address is tested, not a block; to check a whole block, ask
// about its last byte as well.
bool insideRegion(const CRSAllocatorRegion& region, const void* pointer) {
  auto* p = static_cast<const char*>(pointer);
  return p >= region.start && p < region.start + region.size;
}

TEST(CRSAllocatorTest, RegionsRoundToOneMorePageThanNeeded) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    size_t writable, readable;
    uint64_t expectedWritable, expectedReadable;
  };
  // A request of exactly one page gets two, and so does one of page + 1. A writable request of 0
  // gets an empty region, while a readable request of 0 still gets a page, since the allocator's
  // own record is stored there.
  for (const Case& c : {Case{page, 0, 2 * page, page}, Case{0, 1, 0, page}, Case{page + 1, 3 * page, 2 * page, 4 * page}}) {
    CRSAllocator* allocator = CRSAllocatorCreate(c.writable, c.readable);
    ASSERT_NE(allocator, nullptr);
    EXPECT_EQ(allocator->writableRegion.size, c.expectedWritable) << c.writable;
    EXPECT_EQ(allocator->readableRegion.size, c.expectedReadable) << c.readable;
    // The record is the read-only region's first allocation; a guard page
    // lies between the regions.
    EXPECT_EQ(static_cast<void*>(allocator), allocator->readableRegion.start);
    // A page also comes before the writable region. With an empty writable region the readable one
    // therefore starts two pages into the buffer.
    EXPECT_EQ(static_cast<char*>(allocator->buffer) + page, allocator->writableRegion.start);
    EXPECT_EQ(allocator->writableRegion.start + c.expectedWritable + page, allocator->readableRegion.start);
    EXPECT_FALSE(allocator->protectionEnabled);
  }
}

TEST(CRSAllocatorTest, AllocationsComeFromTheRegionUntilItIsFullOrProtected) {
  // Gives the log file read at the end; the allocator under test is a separate one, created below.
  test::CrashTestContext logContext({}, false);
  CRSAllocator* allocator = CRSAllocatorCreate(100, 100);
  ASSERT_NE(allocator, nullptr);
  void* first = CRSAllocatorSafeAllocate(allocator, 10, CRSAllocationTypeWritable);
  void* second = CRSAllocatorSafeAllocate(allocator, 10, CRSAllocationTypeWritable);
  EXPECT_TRUE(insideRegion(allocator->writableRegion, first));
  EXPECT_EQ(static_cast<char*>(second), static_cast<char*>(first) + 10) << "no alignment rounding";
  EXPECT_TRUE(insideRegion(allocator->readableRegion, CRSAllocatorSafeAllocate(allocator, 8, CRSAllocationTypeReadable)));
  // 7 is neither region type. The answer is null, with no fallback to malloc.
  EXPECT_EQ(CRSAllocatorSafeAllocate(allocator, 8, 7), nullptr);

  // Twenty bytes are already taken, so a block as large as the whole region can't fit. It comes
  // from malloc instead, which is why the test frees it, while blocks inside a region are left
  // alone.
  void* tooBig = CRSAllocatorSafeAllocate(allocator, allocator->writableRegion.size, CRSAllocationTypeWritable);
  ASSERT_NE(tooBig, nullptr);
  EXPECT_FALSE(insideRegion(allocator->writableRegion, tooBig));
  std::free(tooBig);

  EXPECT_TRUE(CRSAllocatorProtect(allocator));
  EXPECT_TRUE(allocator->protectionEnabled);
  EXPECT_TRUE(CRSAllocatorProtect(allocator)) << "a second protection still answers true";
  // Protection closes both regions to new blocks, the writable one included, even though there is
  // room left in it.
  for (int region : {CRSAllocationTypeReadable, CRSAllocationTypeWritable}) {
    void* heap = CRSAllocatorSafeAllocate(allocator, 8, region);
    ASSERT_NE(heap, nullptr);
    EXPECT_FALSE(insideRegion(allocator->readableRegion, heap));
    EXPECT_FALSE(insideRegion(allocator->writableRegion, heap));
    std::free(heap);
  }
  EXPECT_FALSE(CRSAllocatorProtect(nullptr));
  void* fallback = CRSAllocatorSafeAllocate(nullptr, 8, CRSAllocationTypeWritable);
  EXPECT_NE(fallback, nullptr);
  std::free(fallback);

  // The fragments begin at "] ", which leaves the text inside the brackets out of most of these
  // checks.
  const std::string log = logContext.text("sdk.log");
  EXPECT_NE(log.find("] Unable to allocate sufficient memory, falling back to malloc\n"), std::string::npos);
  EXPECT_NE(log.find("] Write protection already enabled"), std::string::npos);
  EXPECT_NE(log.find("] Allocator already protected, falling back to malloc\n"), std::string::npos);
  EXPECT_NE(log.find("ERROR [CRSAllocatorProtect:"), std::string::npos);
  EXPECT_NE(log.find("] Allocator invalid, falling back to malloc\n"), std::string::npos);
}

TEST(CRSContextTest, AllocationGivesZeroedContextsStacksAndQueues) {
  test::CrashTestContext context({}, false);
  ASSERT_NE(_crsContext, nullptr);
  ASSERT_NE(_crsWritableContext, nullptr);
  EXPECT_FALSE(CRSContextIsInitialized());
  // The log level is the exception among the zeroed fields: it starts at 1.
  EXPECT_EQ(_crsWritableContext->internalLogLevel, 1);
  EXPECT_FALSE(_crsWritableContext->crashOccurred);
  EXPECT_TRUE(insideRegion(_crsAllocator->readableRegion, _crsContext));
  EXPECT_TRUE(insideRegion(_crsAllocator->writableRegion, _crsWritableContext));
  // The stacks must stay writable once protection is on, so they belong in the writable region
  // although the pointers to them sit in the read-only context. The last byte is checked too,
  // because insideRegion tests one address.
  for (void* stack : {_crsContext->machStack, _crsContext->signalStack}) {
    ASSERT_TRUE(insideRegion(_crsAllocator->writableRegion, stack));
    EXPECT_TRUE(insideRegion(_crsAllocator->writableRegion, static_cast<char*>(stack) + kCRSStackSize - 1));
  }
  // Allocation doesn't round for alignment, so two stacks requested one after the other touch.
  EXPECT_EQ(static_cast<char*>(_crsContext->signalStack), static_cast<char*>(_crsContext->machStack) + kCRSStackSize);
  EXPECT_EQ(CRSLoggingQueue()->label(), "zoz.revavi.vevivide.rarivuviduv.ios.logging");
  EXPECT_EQ(CRSBinaryImagesQueue()->label(), "zoz.revavi.vevivide.rarivuviduv.ios.binary-images");
  EXPECT_EQ(CRSExceptionQueue()->label(), "zoz.revavi.vevivide.rarivuviduv.ios.exception");
}

TEST(CRSContextTest, TheFirstHandlerWinsOnlyOnceTheContextIsInitialized) {
  test::CrashTestContext context({}, false);
  // Asked twice because the first call would answer false either way; a second false shows that
  // the first left no mark.
  EXPECT_FALSE(CRSContextMarkAndCheckIfCrashed());
  EXPECT_FALSE(CRSContextMarkAndCheckIfCrashed());
  EXPECT_FALSE(_crsWritableContext->crashOccurred) << "nothing is marked before initialisation";

  ASSERT_TRUE(CRSContextCompleteInitialization());
  EXPECT_TRUE(CRSContextIsInitialized());
  EXPECT_TRUE(_crsAllocator->protectionEnabled);
  // The call reports whether somebody was there before it, then marks. The first handler gets
  // false and goes on, and every later one here gets true.
  EXPECT_FALSE(CRSContextMarkAndCheckIfCrashed());
  EXPECT_TRUE(CRSContextMarkAndCheckIfCrashed());
  EXPECT_TRUE(CRSContextMarkAndCheckIfCrashed());
}

// One crash record at a time: the holder asking again is told it holds the
// turn (a fault inside its own record must not wait for itself); another
// thread gives up once its limit passes, cannot end a turn it does not hold,
// and otherwise waits until the turn ends and then takes it.
TEST(CRSContextTest, CrashRecordsTakeTurns) {
  test::CrashTestContext context;
  ASSERT_EQ(CRSContextTakeRecordingTurn(), CRSRecordingTurn::taken);
  EXPECT_EQ(CRSContextTakeRecordingTurn(), CRSRecordingTurn::nested);
  // The turn belongs to a thread, so a second thread is needed to play the outsider. It is joined
  // at once, which lets its failed attempt to end the turn finish before the holder checks again.
  std::thread([] {
    EXPECT_EQ(CRSContextTakeRecordingTurn(1'000'000), CRSRecordingTurn::timedOut);
    CRSContextEndRecordingTurn();
  }).join();
  EXPECT_EQ(CRSContextTakeRecordingTurn(), CRSRecordingTurn::nested) << "still held by this thread";
  std::atomic<int> waiterTurn{-1};
  std::thread waiter([&waiterTurn] {
    waiterTurn = static_cast<int>(CRSContextTakeRecordingTurn());
    CRSContextEndRecordingTurn();
  });
  // The waiter may be waiting already or may not have started yet; it gets the turn in both cases,
  // so the test doesn't depend on timing.
  CRSContextEndRecordingTurn();
  waiter.join();
  EXPECT_EQ(waiterTurn, static_cast<int>(CRSRecordingTurn::taken));
  // Taken rather than nested: this thread's earlier turn is really over, and the waiter's as well.
  EXPECT_EQ(CRSContextTakeRecordingTurn(), CRSRecordingTurn::taken) << "the waiter ended its turn";
  CRSContextEndRecordingTurn();
}

TEST(CRSContextTest, CopiedStringsLiveInTheReadOnlyRegionUntilItIsProtected) {
  test::CrashTestContext context({}, false);
  const char* copy = CRSDupString("/some/path");
  EXPECT_STREQ(copy, "/some/path");
  EXPECT_TRUE(insideRegion(_crsAllocator->readableRegion, copy));
  EXPECT_EQ(CRSDupString(nullptr), nullptr);
  ASSERT_TRUE(CRSContextCompleteInitialization());
  // With the region protected the copy comes from malloc and is the caller's to free. The first
  // copy is part of the region and must not be passed to free.
  const char* late = CRSDupString("late");
  EXPECT_STREQ(late, "late");
  EXPECT_FALSE(insideRegion(_crsAllocator->readableRegion, late));
  std::free(const_cast<char*>(late));
}

}  // namespace
}  // namespace tessera
