// LogCapture: reads what the process logs while a test runs. Constructing one
// installs a sink on the process's log (platform/base/Log.h), so every line
// written from then on, by any writer on any thread, is kept here instead of
// reaching standard error or the system log; destroying it puts back the sink
// it replaced. Captures nest: the innermost one receives the lines.
//
//   test::LogCapture log;
//   startTheSession();
//   ASSERT_TRUE(log.waitForLine("was lost")) << "the loss was never reported";
//
// A line written on another thread (a queue, a worker) may arrive at any
// time: wait for it with waitForLine() rather than reading lines() at once.
//
// Thread-safety: lines are added from any thread; the readers may be called
// from any thread. The capture itself is owned by the test thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Log.h"
#include "tests/common/Wait.h"

namespace tessera::test {

class LogCapture {
 public:
  struct Line {
    base::LogLevel level;
    std::string text;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The texts of every line captured so far, in arrival order, without the
  // trailing newline.
  std::vector<std::string> lines() const;
  // The same with each line's level.
  std::vector<Line> entries() const;
  // The lines that contain text.
  std::vector<std::string> linesContaining(const std::string& text) const;
  // True when a line captured so far contains text.
  bool contains(const std::string& text) const;
  // Waits until a line that contains text has arrived; false when none did
  // within the deadline.
  bool waitForLine(const std::string& text, std::chrono::milliseconds deadline = kWaitDeadline) const;
  // Forgets the lines captured so far.
  void clear();

 private:
  struct Lines;
  // Shared with the sink: a line still being written on another thread when
  // the capture ends lands in storage that is still alive.
  std::shared_ptr<Lines> lines_;
  base::LogSink previous_;
};

}  // namespace tessera::test
