// Every part of the system that writes log lines reaches the process's one
// log, with its own text and level: one line from each writer, read back
// through a capture. Lives with the application's tests, the one program
// that links every writer.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "imaging/pipeline/PXImageLog.h"
#include "platform/dispatch/Group.h"
#include "platform/foundation/Value.h"
#include "platform/media/internal/MediaLog.h"
#include "platform/ui/internal/UILog.h"
#include "support/utilities/RULLogger.h"
#include "support/utilities/RULNetwork.h"
#include "tests/common/LogCapture.h"
#include "transport/RDTCORConsoleLogger.h"

namespace tessera {
namespace {

using base::LogLevel;

TEST(LogWritersTest, EachWriterReachesTheLogWithItsTextAndLevel) {
  struct Case {
    const char* writer;
    std::function<void()> write;
    LogLevel level;
    // The line's end: the shared logger begins its lines with the version,
    // which other code in the process may set.
    std::string lineEnd;
  };
  auto network = RULNetwork::createWithReachabilityHost("measurement.example");
  ASSERT_NE(network, nullptr);
  const Case cases[] = {
      {"media", [] { media::mediaLog("Capture session: cannot add input %s", "Fake Webcam"); }, LogLevel::Error,
       "Capture session: cannot add input Fake Webcam"},
      {"ui", [] { ui::internal::uiLog("No window system: %s", "no display"); }, LogLevel::Error,
       "No window system: no display"},
      {"pipeline", [] { pxImageLog("Failed to compile fragment shader"); }, LogLevel::Error,
       "Failed to compile fragment shader"},
      {"shared logger",
       [] { RULLoggerWriteWarning("[Vevivide/Core]", false, "I-COR000003", "Default app %s", "missing"); },
       LogLevel::Warning, " - [Vevivide/Core][I-COR000003] Default app missing"},
      {"shared logger, forced above its level",
       [] { RULLoggerWriteDebug("[Vevivide/Core]", true, "I-COR000004", "forced"); }, LogLevel::Debug,
       " - [Vevivide/Core][I-COR000004] forced"},
      {"network console",
       [&network] { network->RULNetwork_logWithLevel(6, 900001, "Downloading data", foundation::Value()); },
       LogLevel::Info, "<Revavi/Utilities/Network/INFO> Downloading data"},
      {"event transport",
       [] { RDTCORLogError(kRDTCORMCEGeneralError, "Error in nanopb encoding for size: %s", "oops"); },
       LogLevel::Error, "[RevaviDataTransport][I-RDTCOR001006] Error in nanopb encoding for size: oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    test::LogCapture log;
    c.write();
    // The shared logger writes on its own queue: wait for the line.
    ASSERT_TRUE(log.waitForLine(c.lineEnd)) << "no line from the writer";
    bool found = false;
    for (const auto& entry : log.entries()) {
      if (!entry.text.ends_with(c.lineEnd)) continue;
      found = true;
      EXPECT_EQ(entry.level, c.level) << entry.text;
    }
    EXPECT_TRUE(found);
  }
}

// The dispatch library's lines end the process: they reach standard error
// even while a capture holds the log, or the reason would be lost with it.
TEST(LogWritersTest, DispatchsFatalLineReachesStandardErrorDespiteACapture) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        test::LogCapture log;
        dispatch::Group::create()->leave();
      },
      "dispatch: Group::leave\\(\\) without a matching enter\\(\\)");
}

}  // namespace
}  // namespace tessera
