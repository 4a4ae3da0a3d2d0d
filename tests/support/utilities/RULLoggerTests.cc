/*
 * Runs the logger in child processes and compares the captured lines with exact text. Code inside
 * test::inChild returns a string and leaves the checks to the parent, because a failed expectation
 * recorded in a child would not reach the parent's test result. The level rules are driven by a
 * table: runScenario() produces the actual text and expectedOutput() builds the expected text in
 * the same layout, so the two must change together. The other tests cover the format of a line and
 * writing from several threads.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/utilities/RULLogger.h"
#include "tests/support/utilities/UtilitiesTesting.h"

namespace tessera {
namespace {

// "YYNNN": whether levels 3..7 are accepted.
std::string acceptedLevels() {
  // The first character stands for level 3 and the last for level 7, so a logger that accepts only
  // levels 3 and 4 gives "YYNNN".
  std::string out;
  for (int64_t level = 3; level <= 7; ++level) out += RULLoggerAcceptsLevel(level) ? 'Y' : 'N';
  return out;
}

// The highest level the system log's filter admits.
int systemLogFilterTop() {
  // A zero argument makes setlogmask return the current mask without changing it. A mask that
  // admits levels 0 to 5 gives 5, and an empty one would give -1.
  int mask = setlogmask(0);
  int top = -1;
  for (int level = 0; level <= 7; ++level)
    if (mask & LOG_MASK(level)) top = level;
  return top;
}

// Each scenario runs in a fresh process: the logger's state is process-wide
// and its set-up happens once.
struct Scenario {
  const char* name;
  bool storeBuild;
  std::function<void()> steps;
  const char* accepted;  // after the steps
  // Kept apart from the accepted levels because the two can differ: debug mode followed by level 3
  // accepts all five levels while the filter stops at 3.
  int filterTop;
  // Lines every level writes after the steps (one message per level 3..7).
  const char* passingLevels;
  std::vector<std::string> extraLines;  // lines the steps themselves produce
};

std::string runScenario(const Scenario& s) {
  return test::inChild([&] {
    // Set before the capture and the steps, so it is in place whichever logger call comes first.
    // The change stays in the child and does not reach the next scenario.
    if (s.storeBuild) setenv("TESSERA_STORE_BUILD", "1", 1);
    test::LoggerCapture capture;
    s.steps();
    std::string out = acceptedLevels();
    for (int64_t level = 3; level <= 7; ++level)
      RULLoggerWrite(level, "[Test]", false, "I-TST000001", "level " + std::to_string(level));
    std::vector<std::string> lines = capture.lines();  // also lets the filter change land
    out += " filter=" + std::to_string(systemLogFilterTop()) + "\n";
    for (const std::string& line : lines) out += line + "\n";
    return out;
  });
}

std::string expectedOutput(const Scenario& s) {
  std::string out = std::string(s.accepted) + " filter=" + std::to_string(s.filterTop) + "\n";
  // The steps run before the five test messages, so their own lines must come first.
  for (const std::string& line : s.extraLines) out += line + "\n";
  // Index 0 of passingLevels is level 3. The expected lines begin with " - " because no scenario
  // sets a version.
  for (int64_t level = 3; level <= 7; ++level)
    if (s.passingLevels[level - 3] == 'Y') out += " - [Test][I-TST000001] level " + std::to_string(level) + "\n";
  return out;
}

TEST(RULLoggerTest, LevelDebugModeAndStoreBuildRules) {
  const std::string invalid8 = " - [RULLogger][I-COR000023] Invalid logger level, 8";
  const std::string invalid2 = " - [RULLogger][I-COR000023] Invalid logger level, 2";
  // Levels 2 and 8 are refused with an error line and the level stays at 5. A store build can
  // lower the level but not raise it: 4 followed by 5 stays at 4, and no line reports the ignored
  // call.
  const Scenario scenarios[] = {
      {"after set-up", false, [] {}, "YYYNN", 5, "YYYNN", {}},
      {"level 7", false, [] { RULLoggerSetLevel(7); }, "YYYYY", 7, "YYYYY", {}},
      {"level 3", false, [] { RULLoggerSetLevel(3); }, "YNNNN", 3, "YNNNN", {}},
      {"level 8 refused", false, [] { RULLoggerSetLevel(8); }, "YYYNN", 5, "YYYNN", {invalid8}},
      {"level 2 refused", false, [] { RULLoggerSetLevel(2); }, "YYYNN", 5, "YYYNN", {invalid2}},
      {"debug mode", false, [] { RULLoggerForceDebugMode(); }, "YYYYY", 7, "YYYYY", {}},
      // Debug mode lets every message pass, even below a level set later.
      {"debug mode then level 3", false, [] { RULLoggerForceDebugMode(); RULLoggerSetLevel(3); }, "YYYYY", 3,
       "YYYYY", {}},
      {"store: level 6 ignored", true, [] { RULLoggerSetLevel(6); }, "YYYNN", 5, "YYYNN", {}},
      {"store: level 4 applies", true, [] { RULLoggerSetLevel(4); }, "YYNNN", 4, "YYNNN", {}},
      {"store: cannot raise again", true, [] { RULLoggerSetLevel(4); RULLoggerSetLevel(5); }, "YYNNN", 4, "YYNNN",
       {}},
      {"store: no debug mode", true, [] { RULLoggerForceDebugMode(); }, "YYYNN", 5, "YYYNN", {}},
      {"store: level 8 still reported", true, [] { RULLoggerSetLevel(8); }, "YYYNN", 5, "YYYNN", {invalid8}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(runScenario(s), expectedOutput(s));
  }
}

TEST(RULLoggerTest, LinesCarryVersionServiceCodeAndText) {
  std::string out = test::inChild([] {
    test::LoggerCapture capture;
    // Before any version is set the line starts with " - ".
    RULLoggerWriteNotice("[Vevivide/Core]", false, "I-COR000001", "Configuring the default app.");
    // The same notice is written before and after this call, so the two lines differ only in the
    // version prefix.
    RULLoggerSetVersion("7.3.0");
    RULLoggerWriteDebug("[Vevivide/Core]", false, "I-COR000001", "Configuring the default app.");  // dropped
    RULLoggerWriteNotice("[Vevivide/Core]", false, "I-COR000001", "Configuring the default app.");
    RULLoggerWriteError("[RULNetwork]", false, "I-NET900002", "Failed to create network request. Code, error: %d, %s",
                        1, "bad URL");
    // A forced message passes above the level; the same one unforced does not.
    RULLoggerWriteInfo("[S]", true, "I-SWZ001008", "forced %s", "info");
    RULLoggerWriteInfo("[S]", false, "I-SWZ001008", "unforced %s", "info");
    // Without an argument list the text is taken literally, "%" signs included.
    RULLoggerWrapper::logWithLevel(3, "[W]", "", "100% %s %d literal", nullptr);
    // The service is copied as given, without added brackets, while the code is put in brackets
    // whatever its form.
    RULLoggerWrite(4, "<Odd Service>", false, "any shape at all!", "%s text", nullptr);
    // A std::string counts as finished text. Used as a printf format, its "%n" would ask for a
    // pointer to write through.
    RULLoggerWrite(4, "[S]", false, "C", std::string("pre-formatted %n text"));
    std::string joined;
    for (const std::string& line : capture.lines()) joined += line + "\n";
    return joined;
  });
  // Comparing the whole output also shows that the early debug message and the unforced info
  // message left no line.
  EXPECT_EQ(out,
            " - [Vevivide/Core][I-COR000001] Configuring the default app.\n"
            "7.3.0 - [Vevivide/Core][I-COR000001] Configuring the default app.\n"
            "7.3.0 - [RULNetwork][I-NET900002] Failed to create network request. Code, error: 1, bad URL\n"
            "7.3.0 - [S][I-SWZ001008] forced info\n"
            "7.3.0 - [W][] 100% %s %d literal\n"
            "7.3.0 - <Odd Service>[any shape at all!] %s text\n"
            "7.3.0 - [S][C] pre-formatted %n text\n");
}

TEST(RULLoggerTest, LinesFromManyThreadsArriveWholeAndInQueueOrder) {
  std::string out = test::inChild([] {
    test::LoggerCapture capture;
    // Debug messages are dropped at the starting level, so the level has to be raised before the
    // threads start.
    RULLoggerSetLevel(7);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        // The padded line number and the fixed run of 300 characters give every message the same
        // length, which the torn check below depends on.
        for (int i = 0; i < 200; ++i)
          RULLoggerWriteDebug("[T]", false, "C", "thread %d line %03d %s", t, i, std::string(300, 'x').c_str());
      });
    }
    // All writers must be done before the lines are read, or the last ones could be missing.
    for (auto& thread : threads) thread.join();
    // Per thread, the lines must come in the order written and each intact.
    std::vector<int> next(4, 0);
    for (const std::string& line : capture.lines()) {
      int t = -1, i = -1;
      // The range check on t has to come before t is used as an index into next.
      if (std::sscanf(line.c_str(), " - [T][C] thread %d line %d", &t, &i) != 2 || t < 0 || t > 3)
        return "bad line: " + line;
      if (i != next[t]++) return "out of order: " + line;
      // The scan above reads only the start of a line, so the length is what reveals one that was
      // cut short or run into another.
      if (line.size() != std::string(" - [T][C] thread 0 line 000 ").size() + 300) return "torn: " + line;
    }
    // The loop above cannot notice lines lost from the end: a thread that stopped after 150 lines
    // would pass it and leave 150 here.
    for (int n : next)
      if (n != 200) return std::string("lines missing");
    return std::string("ok");
  });
  EXPECT_EQ(out, "ok");
}

}  // namespace
}  // namespace tessera
