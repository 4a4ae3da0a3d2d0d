#include "crash/CRSUnwind.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/crash/CrashTestContext.h"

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

}  // namespace
}  // namespace tessera
