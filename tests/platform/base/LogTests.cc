// The process's log: what a sink receives, scoped captures and their order of
// restoring, whole lines under concurrent writers, and the default destination
// on standard error (observed in a child process whose descriptor 2 is a file,
// so this program's own standard error is left alone).
#include "platform/base/Log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Bytes.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"

namespace tessera::base {
namespace {

using test::LogCapture;

// Runs body in a child process whose standard error is a fresh file, lets the
// child end through exit() (static destructors included) and returns what it
// wrote there, or a description of how it failed.
std::string standardErrorOfChild(const std::function<void()>& body) {
  const std::string path = test::homePath() + "/child-stderr.txt";
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) _exit(90);
    ::close(fd);
    body();
    std::exit(0);
  }
  if (child < 0) return "<fork failed>";
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "<lost the child>";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed: " + std::to_string(status) + ">";
  return test::fileText(path);
}

TEST(LogTest, SinkReceivesEachWriteAsOneLineWithItsLevel) {
  struct Case {
    const char* name;
    std::function<void()> write;
    LogLevel level;
    std::string text;
  };
  const Case cases[] = {
      {"plain text", [] { Log::write(LogLevel::Warning, "disk almost full"); }, LogLevel::Warning, "disk almost full"},
      {"one trailing newline is the line's end", [] { Log::write(LogLevel::Error, "ends\n"); }, LogLevel::Error,
       "ends"},
      {"only one newline is taken", [] { Log::write(LogLevel::Error, "two\n\n"); }, LogLevel::Error, "two\n"},
      {"empty", [] { Log::write(LogLevel::Info, ""); }, LogLevel::Info, ""},
      {"printf style", [] { Log::writef(LogLevel::Notice, "%s has %d frames", "movie", 12); }, LogLevel::Notice,
       "movie has 12 frames"},
      {"longer than any small buffer", [] { Log::writef(LogLevel::Debug, "%s!", std::string(3000, 'y').c_str()); },
       LogLevel::Debug, std::string(3000, 'y') + "!"},
      {"level out of range", [] { Log::write(static_cast<LogLevel>(12), "loud"); }, LogLevel::Debug, "loud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    c.write();
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, c.level);
    EXPECT_EQ(entries[0].text, c.text);
  }
}

TEST(LogTest, CapturesNestAndEachPutsBackTheSinkItReplaced) {
  std::vector<std::string> installed;
  Log::setSink([&](LogLevel, const std::string& line) { installed.push_back(line); });
  {
    LogCapture outer;
    {
      LogCapture inner;
      Log::write(LogLevel::Error, "to the inner capture");
      EXPECT_EQ(inner.lines(), std::vector<std::string>{"to the inner capture"});
    }
    Log::write(LogLevel::Error, "to the outer capture");
    EXPECT_EQ(outer.lines(), std::vector<std::string>{"to the outer capture"});
  }
  Log::write(LogLevel::Error, "to the sink from before");
  EXPECT_EQ(installed, std::vector<std::string>{"to the sink from before"});
  // Nothing was installed before that sink: the default comes back.
  EXPECT_TRUE(static_cast<bool>(Log::setSink({})));
  EXPECT_FALSE(static_cast<bool>(Log::setSink({})));
}

TEST(LogTest, ConcurrentWritersEachLineArrivesWholeAndOnce) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  auto writeMany = [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string padding(200 + t * 50, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) Log::writef(LogLevel::Error, "writer %d line %d %s", t, i, padding.c_str());
      });
    }
    for (auto& thread : threads) thread.join();
  };
  // Each line must be exactly what one writer wrote, every line must be there
  // once, and each writer's lines in its own order.
  auto check = [&](const std::vector<std::string>& lines) {
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      ASSERT_EQ(i, next[t]++) << line;
      const std::string expected = "writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                   std::string(200 + t * 50, static_cast<char>('a' + t));
      ASSERT_EQ(line, expected);
    }
  };
  {
    SCOPED_TRACE("into a sink");
    LogCapture log;
    writeMany();
    check(log.lines());
  }
  {
    SCOPED_TRACE("onto standard error");
    std::string out = standardErrorOfChild(writeMany);
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    check(lines);
  }
}

// A socket bound at path that takes datagrams, as a syslog daemon's does;
// it stays open for the rest of the (child) process.
void listenLikeASystemLogDaemon(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::exit(4);
}

TEST(LogTest, DefaultDestinationsAndWhatStillReachesStandardErrorUnderASink) {
  std::string out = standardErrorOfChild([] {
    const std::string daemon = test::homePath() + "/log.socket";
    listenLikeASystemLogDaemon(daemon);
    Log::setSystemLogSocketPath(daemon);
    Log::write(LogLevel::Error, "to standard error");
    Log::write(LogLevel::Error, "only to the system log", kLogToSystemLog);
    Log::write(LogLevel::Error, "to neither", 0);
    static auto* capture = new LogCapture;  // left in place: the child ends with it installed
    Log::write(LogLevel::Error, "taken by the sink");
    Log::write(LogLevel::Critical, "about to abort");
    if (capture->lines() != std::vector<std::string>{"taken by the sink", "about to abort"}) std::exit(3);
  });
  EXPECT_EQ(out, "to standard error\nabout to abort\n");
}

// Without a syslog daemon, lines for the system log would vanish: they reach
// standard error instead, once, at the levels the system log accepts, and
// only until a daemon listens.
TEST(LogTest, SystemLogLinesReachStandardErrorWhileNoDaemonListens) {
  std::string out = standardErrorOfChild([] {
    const std::string daemon = test::homePath() + "/log.socket";
    Log::setSystemLogSocketPath(daemon);
    Log::write(LogLevel::Error, "no daemon: shown", kLogToSystemLog);
    Log::write(LogLevel::Error, "to both: shown once", kLogToSystemLog | kLogToStandardError);
    Log::setSystemLogLevel(LogLevel::Warning);
    Log::write(LogLevel::Info, "below the system log's level: dropped", kLogToSystemLog);
    Log::write(LogLevel::Warning, "at the system log's level: shown", kLogToSystemLog);
    listenLikeASystemLogDaemon(daemon);
    Log::setSystemLogSocketPath(daemon);
    Log::write(LogLevel::Error, "a daemon listens: not shown", kLogToSystemLog);
  });
  EXPECT_EQ(out, "no daemon: shown\nto both: shown once\nat the system log's level: shown\n");
}

TEST(LogTest, StaticDestructorsStillLog) {
  std::string out = standardErrorOfChild([] {
    struct LogsAtExit {
      ~LogsAtExit() { Log::write(LogLevel::Warning, "written while the process ends"); }
    };
    static LogsAtExit atExit;
    Log::write(LogLevel::Warning, "written before");
  });
  EXPECT_EQ(out, "written before\nwritten while the process ends\n");
}

TEST(LogTest, WaitingForALineFromAnotherThread) {
  LogCapture log;
  std::thread writer([] { Log::write(LogLevel::Info, "from a worker"); });
  EXPECT_TRUE(log.waitForLine("from a worker")) << "the worker's line never arrived";
  writer.join();
  EXPECT_EQ(log.linesContaining("worker").size(), 1u);
  log.clear();
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace tessera::base
