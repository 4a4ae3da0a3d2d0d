// The failing-write seam of the signal-safe writes: the sweeps of the crash
// files stand on it cutting and failing exactly the writes it names.
#include "platform/process/SignalSafeIO.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/common/Bytes.h"
#include "tests/common/TestHome.h"

namespace tessera::process {
namespace {

TEST(SignalSafeIOTest, TheNamedWriteIsCutAndTheNextFailsOnceOrForGood) {
  const std::string path = test::homePath() + "/written";
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent" : "once");
    // The first pass leaves 11 bytes and the second expects 7 at the same path, so opening must
    // empty the file.
    int fd = openForWriting(path.c_str(), false);
    ASSERT_GE(fd, 0);
    failWriteForTesting(2, persistent);
    std::vector<long> answers;
    std::vector<int> errors;
    for (const char* text : {"aaaa", "bbbb", "cccc", "dddd"}) {
      answers.push_back(writeOnce(fd, text, 4));
      // The error is read right after the failing write, before another call can change it.
      errors.push_back(answers.back() < 0 ? lastError() : 0);
    }
    EXPECT_EQ(writeCallsForTesting(), 4);
    // The cut write counts as a fault too: one cut and one failure make 2, one cut and two
    // failures 3.
    EXPECT_EQ(writeFaultsForTesting(), persistent ? 3 : 2);
    failWriteForTesting(0);
    EXPECT_EQ(writeOnce(fd, "e", 1), 1) << "0 turns the seam off";
    ASSERT_TRUE(closeFile(fd));

    EXPECT_EQ(answers, (persistent ? std::vector<long>{4, 2, -1, -1} : std::vector<long>{4, 2, -1, 4}));
    EXPECT_EQ(errors[2], ENOSPC);
    const std::string content = test::fileText(path);
    // Once: aaaa, bb, dddd, e. Persistent: aaaa, bb, e, the last written after the seam is off.
    EXPECT_EQ(content, persistent ? "aaaabbe" : "aaaabbdddde") << "half of the cut write reached the file";
  }
}

}  // namespace
}  // namespace tessera::process
