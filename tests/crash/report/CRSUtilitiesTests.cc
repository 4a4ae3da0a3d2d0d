/*
 * Checks the crash reporter's small helpers (digests, identifiers, unlinking, timing, symbol
 * lookup) and the text and defaults of its stack frame and exception models. Most tests compare a
 * call's result with a fixed value. The unlinking test also uses the test home folder and the
 * captured log, so there both the file system and the logged lines decide the outcome.
 */
#include "crash/capture/CRSUtilities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "crash/capture/RUDStackFrame.h"
#include "crash/report/CRSReportUtilities.h"
#include "platform/base/Clock.h"
#include "tests/common/Bytes.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/crash/NotAFile.h"

namespace tessera {
namespace {

TEST(CRSUtilitiesTest, DigestsIdentifiersAndFiles) {
  EXPECT_EQ(CRSHashBytes("", 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(CRS256HashBytes("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const uint8_t bytes[16] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xff};
  // Sixteen bytes give 32 lower-case hex digits with no separators, each byte keeping its leading
  // zero, unlike the 36-character form checked next.
  EXPECT_EQ(CRSUUIDToNSString(bytes), "deadbeef000102030405060708090aff");
  EXPECT_EQ(CRSGenerateUUID().size(), 36u);
  EXPECT_NE(CRSGenerateUUID(), CRSGenerateUUID());
  EXPECT_STREQ(CRSSDKVersion(), "7.3.0");
  EXPECT_EQ(CRSSDKGeneratorName(), "Rarivuviduv iOS SDK/7.3.0");

  // A file that is already absent counts as success; a null path does not.
  EXPECT_TRUE(CRSUnlinkIfExists((test::homePath() + "/missing").c_str()));
  EXPECT_FALSE(CRSUnlinkIfExists(nullptr));
}

// The file the crash reporter wrote is unlinked, and nothing else: what
// stands in its place instead is cleared through the one step with a line,
// a folder moved aside with what it holds, never removed with it.
TEST(CRSUtilitiesTest, UnlinkingRemovesOnlyTheFileItWrote) {
  namespace fs = std::filesystem;
  CRSConnectApplicationLogToCore();
  const std::string path = test::homePath() + "/user_incremental_kv.crsrecord";
  const std::string aside = path + ".moved-aside-1";
  struct Case {
    std::string what;
    std::function<void()> place;
    std::string line;  // "" for none
  };
  const Case cases[] = {
      {"the file", [&] { test::writeNotAFileBytes(path, "{}\n"); }, ""},
      {"a folder holding a file", [&] { test::putInPlaceOf(path, test::NotAFile::Folder); },
       "Found a folder where the file " + path + " belongs: it is moved aside to " + aside},
      {"a dangling link", [&] { test::putInPlaceOf(path, test::NotAFile::DanglingLink); },
       "Found a symbolic link where the file " + path + " belongs: it is removed"},
      {"a FIFO", [&] { test::putInPlaceOf(path, test::NotAFile::Fifo); },
       "Found a FIFO where the file " + path + " belongs: it is removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected name ends in 1, so nothing may already stand at that name when a case starts.
    fs::remove_all(aside);
    c.place();
    // Capture starts after the case is set up, so only lines from the unlinking onward are
    // counted.
    test::LogCapture log;
    EXPECT_TRUE(CRSUnlinkIfExists(path.c_str()));
    // This line marks the end: waiting for it gives a line logged by the unlinking time to arrive
    // before the count is taken.
    CRSErrorLog("unlinked");
    ASSERT_TRUE(log.waitForLine("unlinked"));
    if (c.line.empty()) {
      // The one line is the marker itself, so removing the ordinary file said nothing.
      EXPECT_EQ(log.lines().size(), 1u) << testing::PrintToString(log.lines());
    } else {
      EXPECT_TRUE(log.waitForLine(c.line)) << testing::PrintToString(log.lines());
    }
    // symlink_status does not follow links; a plain exists would report a dangling link as gone
    // even if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    if (c.what == "a folder holding a file") {
      EXPECT_EQ(test::fileText(aside + "/inside"), "x") << "what the folder held is kept";
    }
  }
}

TEST(CRSUtilitiesTest, ProfilingFollowsTheClock) {
  base::ManualClockScope clock;
  const double mark = CRSProfileStart();
  clock.advance(1.5);
  // The clock moves by 1.5 seconds and the result is in milliseconds, hence 1500.
  EXPECT_NEAR(CRSProfileEnd(mark), 1500.0, 0.001);
}

TEST(CRSUtilitiesTest, FunctionLookupNamesTheImage) {
  std::string function, image;
  // The address of a function linked into this program must resolve to the test binary's own
  // image.
  EXPECT_TRUE(CRSLookupFunctionAndImageName(reinterpret_cast<uintptr_t>(&CRSSDKVersion),
                                            [&](const std::string& f, const std::string& i) {
                                              function = f;
                                              image = i;
                                            }));
  EXPECT_NE(image.find("tessera_crash_tests"), std::string::npos) << image;
  EXPECT_FALSE(function.empty());
  EXPECT_FALSE(CRSLookupFunctionAndImageName(16, nullptr));
}

TEST(RUDStackFrameTest, TheThreeTextForms) {
  EXPECT_EQ(RUDStackFrame::stackFrameWithSymbol("main", "main.cc", 12)->description(), "{main.cc - main:12}");
  EXPECT_EQ(RUDStackFrame::stackFrameWithAddress(0xABCDEF)->description(), "{[0xabcdef + 0] }");
  auto frame = RUDStackFrame::stackFrameWithSymbol("draw");
  EXPECT_FALSE(frame->isSymbolicated());
  EXPECT_EQ(frame->rawSymbol(), "draw");
  // Giving the symbol-only frame an address, file and line changes its text: the address now leads
  // in brackets, without the "+ 0" of the address-only form.
  frame->setAddress(0x10);
  frame->setFileName("View.cc");
  frame->setLineNumber(3);
  EXPECT_EQ(frame->description(), "{[0x10] View.cc - draw:3}");

  auto empty = RUDStackFrame::stackFrame();
  EXPECT_EQ(empty->address(), 0u);
  EXPECT_TRUE(empty->symbol().empty());
  auto model = RUDExceptionModel::exceptionModelWithName("Bad", "why");
  EXPECT_EQ(model->name(), "Bad");
  EXPECT_EQ(model->reason(), "why");
  EXPECT_TRUE(model->stackTrace().empty());
}

}  // namespace
}  // namespace tessera
