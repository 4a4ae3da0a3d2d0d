#include "crash/capture/CRSUnwind.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crash/capture/CRSBinaryImage.h"
#include "tests/crash/capture/CrashTestContext.h"

namespace tessera {
namespace {

// Return addresses outside every image: no call-frame table holds them, so
// each step falls back to the frame pointers.
constexpr uintptr_t kReturn0 = 0x10000, kReturn1 = 0x20000, kReturn2 = 0x30000;

TEST(CRSUnwindTest, WithoutTablesTheWalkTakesTheReturnAddressThenTheFramePointerChain) {
  test::CrashTestContext context;
  // [rsp] holds the leaf's return address; rbp two frame records, the last
  // ending the chain.
  uint64_t stack[8] = {kReturn0, 0, 0, 0, 0, 0, 0, 0};
  stack[2] = reinterpret_cast<uintptr_t>(&stack[4]);
  stack[3] = kReturn1;
  stack[4] = 0;
  stack[5] = kReturn2;
  CRSThreadContext registers;
  registers.rip = 0x5000;
  registers.rsp = reinterpret_cast<uintptr_t>(&stack[0]);
  registers.rbp = reinterpret_cast<uintptr_t>(&stack[2]);
  CRSUnwindContext unwind;
  ASSERT_TRUE(CRSUnwindInit(&unwind, &registers, 0));
  std::vector<uintptr_t> pcs;
  while (CRSUnwindNextFrame(&unwind)) pcs.push_back(CRSUnwindGetPC(&unwind));
  EXPECT_EQ(pcs, (std::vector<uintptr_t>{0x5000, kReturn0, kReturn1, kReturn2}));
}

TEST(CRSUnwindTest, BadStartsAndLoopsEndTheWalk) {
  test::CrashTestContext context;
  uint64_t stack[4] = {};
  CRSThreadContext registers;
  registers.rsp = reinterpret_cast<uintptr_t>(&stack[0]);
  CRSUnwindContext unwind;
  CRSUnwindInit(&unwind, &registers, 0);
  EXPECT_FALSE(CRSUnwindNextFrame(&unwind)) << "pc 0";
  EXPECT_NE(context.text("sdk.log").find("Cancelling unwind for thread with invalid PC/SP"), std::string::npos);

  // A frame record pointing at itself: the walk must not go round it.
  stack[0] = kReturn1;  // [rsp], taken as the leaf's return address
  stack[2] = reinterpret_cast<uintptr_t>(&stack[2]);
  stack[3] = kReturn1;
  registers.rip = 0x5000;
  registers.rbp = reinterpret_cast<uintptr_t>(&stack[2]);
  CRSUnwindInit(&unwind, &registers, 0);
  int frames = 0;
  while (CRSUnwindNextFrame(&unwind) && frames < 100) ++frames;
  EXPECT_LT(frames, 5);

  EXPECT_FALSE(CRSUnwindNextFrame(nullptr));
}

size_t occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

std::vector<uintptr_t> walk(const CRSThreadContext& registers, bool shared) {
  CRSUnwindContext unwind;
  EXPECT_TRUE(CRSUnwindInit(&unwind, &registers, 0));
  unwind.sharedRules = shared;
  std::vector<uintptr_t> pcs;
  while (CRSUnwindNextFrame(&unwind)) pcs.push_back(CRSUnwindGetPC(&unwind));
  return pcs;
}

// The walks of one capture share what they parsed: a second walk through
// the same functions finds every frame's rules without a table search, and
// the frames are the ones a walk of its own gives.
TEST(CRSUnwindTest, WalksOfOneCaptureShareTheRulesTheyParsed) {
  test::CrashTestContext context(test::CrashSettings{}, false);
  CRSBinaryImageInit(&_crsContext->binaryimage, &_crsWritableContext->binaryImage);
  ASSERT_TRUE(CRSContextCompleteInitialization());
  ucontext_t here;
  ASSERT_EQ(::getcontext(&here), 0);
  CRSThreadContext registers;
  std::memcpy(&registers, here.uc_mcontext.gregs, sizeof(registers));
  const std::vector<uintptr_t> alone = walk(registers, false);
  ASSERT_GT(alone.size(), 3u);

  ASSERT_TRUE(CRSUnwindClaimSharedRules());
  EXPECT_FALSE(CRSUnwindClaimSharedRules()) << "one capture at a time";
  const size_t searchesBefore = occurrences(context.text("sdk.log"), "Trying to read dwarf data");
  EXPECT_EQ(walk(registers, true), alone);
  const size_t searchesFirst = occurrences(context.text("sdk.log"), "Trying to read dwarf data");
  EXPECT_GT(searchesFirst, searchesBefore);
  EXPECT_EQ(walk(registers, true), alone);
  EXPECT_EQ(occurrences(context.text("sdk.log"), "Trying to read dwarf data"), searchesFirst)
      << "the second walk searched the tables again";
  CRSUnwindReleaseSharedRules();
  ASSERT_TRUE(CRSUnwindClaimSharedRules()) << "released, and cleared for the next capture";
  CRSUnwindReleaseSharedRules();
}

// An image unloaded without the table hearing of it: its slot still names
// memory that is gone. The walk must not fault on its tables; it ends or
// goes on by the frame pointers.
TEST(CRSUnwindTest, TablesUnmappedBehindTheTrackingEndTheWalkWithoutAFault) {
  test::CrashTestContext context(test::CrashSettings{}, false);
  CRSBinaryImageInit(&_crsContext->binaryimage, &_crsWritableContext->binaryImage);
  ASSERT_TRUE(CRSContextCompleteInitialization());
  void* handle = ::dlopen(TESSERA_CRASH_IMAGE_A, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  const uintptr_t function = reinterpret_cast<uintptr_t>(::dlsym(handle, "crashTestImageA"));
  CRSBinaryImageRuntimeNode stale;
  ASSERT_TRUE(CRSBinaryImageSafeFindImageForAddress(function, &stale));
  ASSERT_TRUE(CRSBinaryImageNodeHasUnwindInfo(stale));
  ASSERT_EQ(::dlclose(handle), 0);
  // Keep the range unmapped (and unreadable) for the rest of the test.
  void* hole = ::mmap(reinterpret_cast<void*>(stale.baseAddress), stale.size, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (hole == MAP_FAILED || hole != reinterpret_cast<void*>(stale.baseAddress)) {
    if (hole != MAP_FAILED) ::munmap(hole, stale.size);
    GTEST_SKIP() << "the library stayed mapped or its range was taken again";
  }
  CRSBinaryImageRuntimeNode* slot = nullptr;
  for (auto& node : _crsWritableContext->binaryImage.nodes) {
    if (node.baseAddress == 0) {
      slot = &node;
      break;
    }
  }
  ASSERT_NE(slot, nullptr);
  *slot = stale;

  // A leaf of the gone image whose caller (also in it) saved a frame record.
  uint64_t stack[4] = {0, 0, 0, function + 8};
  CRSThreadContext registers;
  registers.rip = function + 4;
  registers.rsp = reinterpret_cast<uintptr_t>(&stack[0]);
  registers.rbp = reinterpret_cast<uintptr_t>(&stack[2]);
  CRSUnwindContext unwind;
  ASSERT_TRUE(CRSUnwindInit(&unwind, &registers, 0));
  std::vector<uintptr_t> pcs;
  while (CRSUnwindNextFrame(&unwind)) pcs.push_back(CRSUnwindGetPC(&unwind));
  EXPECT_EQ(pcs, (std::vector<uintptr_t>{function + 4, function + 8}));
  const std::string log = context.text("sdk.log");
  EXPECT_NE(log.find("Unsupported unwind table at"), std::string::npos) << log;
  EXPECT_NE(log.find("FP is zero, aborting unwind"), std::string::npos) << log;

  slot->baseAddress = 0;
  ::munmap(hole, stale.size);
}

}  // namespace
}  // namespace tessera
