/*
 * Drives the capture log through its level calls and reads the resulting file back, covering
 * formatting, filtering, many threads, signal handlers and batches; the last tests cover hex,
 * redaction and guarded memory reads. Tests that log first build a CrashTestContext, whose sdk.log
 * receives the lines. The level and the context are global state, so a test can change either one
 * between two log calls and see the effect on the next line.
 */
#include "crash/capture/CRSSDKLog.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Wait.h"
#include "tests/crash/capture/CrashTestContext.h"

namespace tessera {
namespace {

TEST(CRSSDKLogTest, TheFormatterWritesWhatEachConversionAsks) {
  test::CrashTestContext context;
  // Unknown conversions are part of what is tested.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#ifdef __clang__
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
#endif
  // Arguments pair up in order, and neither %%, %q nor the lone % at the end takes one. 4000000000
  // is beyond the int range, so treating %u as signed would print -294967296. The null string has
  // to come out as (null) instead of being read.
  CRSSDKFileLog(CRSSDKLogLevelError, "%p|%p|%d|%u|%x|%s|%s|%c|%%|%zu %s|%ld|%llx|%q|%", nullptr,
                reinterpret_cast<void*>(0xbeef), -5, 4000000000u, 255u, "text", static_cast<const char*>(nullptr),
                'z', static_cast<size_t>(12), "after", -7L, 0xabcULL);
#pragma GCC diagnostic pop
  CRSSDKLogWarn("at %d\n", 3);
  const std::string expected = "0x0|0xbeef|-5|4000000000|ff|text|(null)|z|%|12 after|-7|abc|%q|%";
  const std::string log = context.text("sdk.log");
  // The warning follows in the same file, so only the start is compared. A match from offset 0
  // also shows that a direct call puts no level or function name in front.
  EXPECT_EQ(log.substr(0, expected.size()), expected);
  EXPECT_NE(log.find("WARN  [TestBody:"), std::string::npos) << log;
  EXPECT_NE(log.find("] at 3\n"), std::string::npos) << log;
}

TEST(CRSSDKLogTest, MessagesBelowTheLevelOrWithoutAnOpenLogWriteNothing) {
  test::CrashTestContext context;
  _crsWritableContext->internalLogLevel = CRSSDKLogLevelWarning;
  CRSSDKLogDebug("dropped\n");
  CRSSDKLogInfo("dropped\n");
  CRSSDKLogWarn("kept\n");
  EXPECT_EQ(context.lines("sdk.log").size(), 1u);

  CRSContextAllocate();  // a fresh context whose log was never opened
  CRSSDKLogError("nowhere\n");
  // The first context's file still holds just the kept line.
  EXPECT_EQ(context.lines("sdk.log").size(), 1u);
}

// Messages are written with one call each, so lines from many threads never
// interleave.
TEST(CRSSDKLogTest, ConcurrentWritersGiveWholeLines) {
  test::CrashTestContext context;
  constexpr int kThreads = 8;
  constexpr int kMessages = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kMessages; ++i) CRSSDKLogInfo("thread %d message %d of a line long enough to matter\n", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<std::string> lines = context.lines("sdk.log");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kMessages));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int thread = -1, message = -1;
    char function[64];
    // The width 63 leaves room for the terminator in function. %*d skips the source line number
    // without being counted, so a whole line gives exactly 3 conversions.
    ASSERT_EQ(std::sscanf(line.c_str(), "INFO  [%63[^:]:%*d] thread %d message %d of a line long enough to matter",
                          function, &thread, &message),
              3)
        << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads);
    // Each thread's messages must run 0, 1, 2 and so on. Together with the total of 8000 lines,
    // this rules out lost and repeated messages as well as reordered ones.
    EXPECT_EQ(message, next[thread]++) << "each thread's lines stay in order";
  }
}

std::atomic<int> handled{0};

void loggingHandler(int) {
  CRSSDKLogWarn("from the handler %d\n", handled.load());
  // Raised only after the log call has returned, so a higher count tells the waiting test that
  // this handler's line is done.
  handled.fetch_add(1);
}

// A handler that logs while its thread is inside a log call returns: no
// lock is held across the write.
TEST(CRSSDKLogTest, AHandlerLoggingWhileItsThreadLogsReturns) {
  test::CrashTestContext context;
  struct sigaction action {};
  action.sa_handler = loggingHandler;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  handled = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::thread logger([&] {
    running = true;
    while (!stop) CRSSDKLogInfo("worker line\n");
  });
  ASSERT_TRUE(test::waitUntil([&] { return running.load(); }));
  constexpr int kInterrupts = 1000;
  for (int i = 0; i < kInterrupts; ++i) {
    const int before = handled.load();
    ASSERT_EQ(::pthread_kill(logger.native_handle(), SIGUSR1), 0);
    // SIGUSR1 does not queue: a second one sent while the first is pending would merge with it and
    // leave fewer than 1000 handler lines. Waiting for each keeps the count exact.
    ASSERT_TRUE(test::waitUntil([&] { return handled.load() > before; })) << "interrupt " << i;
  }
  stop = true;
  logger.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  size_t fromHandler = 0;
  for (const std::string& line : context.lines("sdk.log")) {
    if (line.find("from the handler") != std::string::npos) {
      ++fromHandler;
      // The handler's line must begin at column 0, not in the middle of the worker line it
      // interrupted.
      EXPECT_EQ(line.rfind("WARN  [loggingHandler:", 0), 0u) << line;
    } else {
      EXPECT_EQ(line.substr(line.find(']')), "] worker line") << line;
    }
  }
  EXPECT_EQ(fromHandler, static_cast<size_t>(kInterrupts));
}

// A capture's lines wait in its batch; another thread's line does not.
TEST(CRSSDKLogTest, ABatchHoldsItsThreadsLinesUntilItEnds) {
  test::CrashTestContext context;
  char batch[64];
  CRSSDKLogBeginBatch(batch, sizeof(batch));
  CRSSDKLogInfo("held\n");
  std::thread([] { CRSSDKLogInfo("elsewhere\n"); }).join();
  const std::vector<std::string> before = context.lines("sdk.log");
  // The held line was logged first, yet only the other thread's line has reached the file.
  ASSERT_EQ(before.size(), 1u);
  EXPECT_NE(before[0].find("elsewhere"), std::string::npos);
  // Longer than the batch: written at once, after what the batch held.
  CRSSDKLogInfo("%s\n", std::string(100, 'x').c_str());
  CRSSDKLogInfo("last\n");
  CRSSDKLogEndBatch();
  const std::vector<std::string> after = context.lines("sdk.log");
  // In file order: elsewhere, held, the 100 x's, last. The long line cannot fit in 64 bytes, and
  // writing it ahead of the held one would break the order.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_NE(after[1].find("held"), std::string::npos);
  EXPECT_NE(after[2].find(std::string(100, 'x')), std::string::npos);
  EXPECT_NE(after[3].find("last"), std::string::npos);
  CRSSDKLogInfo("direct\n");
  EXPECT_EQ(context.lines("sdk.log").size(), 5u);
}

TEST(CRSSDKLogTest, HexHelpers) {
  char pair[2];
  CRSHexFromByte(0xa7, pair);
  // The helper fills two characters and no terminator, so the length is given here.
  EXPECT_EQ(std::string(pair, 2), "a7");
  const uint8_t bytes[] = {0x00, 0x0f, 0xff};
  // Two digits for each of three bytes, plus the terminator.
  char text[7];
  CRSSafeHexToString(bytes, 3, text);
  EXPECT_STREQ(text, "000fff");
  CRSSafeHexToString(nullptr, 3, text);
  // Null input still writes a terminator, replacing the digits left by the call before.
  EXPECT_STREQ(text, "");
  EXPECT_EQ(CRSHexDigitValue('7'), 7);
  EXPECT_EQ(CRSHexDigitValue('b'), 11);
  EXPECT_EQ(CRSHexDigitValue('F'), 15);
  EXPECT_EQ(CRSHexDigitValue('g'), 255);
}

TEST(CRSSDKLogTest, RedactionChangesOnlyTheFirstIdentifier) {
  char text[] = "a (x) b (12345678-1234-1234-1234-123456789abc) c (12345678-1234-1234-1234-123456789abc)";
  char* close = CRSRedactUUID(text);
  EXPECT_STREQ(text, "a (x) b (********-****-****-****-************) c (12345678-1234-1234-1234-123456789abc)");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(*close, ')');
  // The opening bracket is at index 8 and the identifier fills 9 to 44, so the returned pointer is
  // at the closing bracket, 45. The shorter (x) before it is passed over.
  EXPECT_EQ(close - text, 45);
  char none[] = "no (identifier) here";
  EXPECT_EQ(CRSRedactUUID(none), nullptr);
  EXPECT_STREQ(none, "no (identifier) here");
}

TEST(CRSSDKLogTest, SafeReadsOfUnmappedMemoryFail) {
  const long page = ::sysconf(_SC_PAGESIZE);
  void* mapping = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* bytes = static_cast<char*>(mapping);
  // The two letters and their terminator take the last three bytes of the first page, so the next
  // byte is unmapped once the second page goes.
  std::strcpy(bytes + page - 3, "ab");
  ASSERT_EQ(::munmap(bytes + page, page), 0);

  char out[8] = {};
  EXPECT_TRUE(CRSReadMemory(reinterpret_cast<uintptr_t>(bytes + page - 3), out, 3));
  EXPECT_STREQ(out, "ab");
  EXPECT_FALSE(CRSReadMemory(reinterpret_cast<uintptr_t>(bytes + page), out, 1));
  // Two of the four bytes are readable, but a partly readable range still counts as a failure.
  EXPECT_FALSE(CRSReadMemory(reinterpret_cast<uintptr_t>(bytes + page - 2), out, 4)) << "a range reaching past the end";
  EXPECT_FALSE(CRSReadMemory(16, out, 1));

  const char* string = nullptr;
  EXPECT_TRUE(CRSReadString(reinterpret_cast<uintptr_t>(bytes + page - 3), &string, 128));
  EXPECT_EQ(string, bytes + page - 3) << "the string is used in place";
  // Overwrites the terminator too, so a scan for the end of the string now runs into the unmapped
  // page.
  std::memset(bytes + page - 3, 'x', 3);
  EXPECT_FALSE(CRSReadString(reinterpret_cast<uintptr_t>(bytes + page - 3), &string, 128))
      << "no terminator before the unmapped page";
  // Both bytes inside the limit are mapped, so here it is the limit that ends the search, not a
  // failed read.
  EXPECT_FALSE(CRSReadString(reinterpret_cast<uintptr_t>(bytes + page - 3), &string, 2))
      << "no terminator within the limit";
  EXPECT_FALSE(CRSReadString(16, &string, 8));
  EXPECT_FALSE(CRSReadString(reinterpret_cast<uintptr_t>(bytes), nullptr, 8));
  ::munmap(bytes, page);
}

}  // namespace
}  // namespace tessera
