/*
 * Implements the helpers behind the utilities' tests. The log capture pushes a marker through the
 * logger's queue and waits for it before reading lines. The record encodes and decodes two fields
 * and can be told to fail either way. The forked child sends its result back through a pipe, which
 * the parent reads against a single deadline before it collects the child's exit status.
 */
#include "tests/support/utilities/UtilitiesTesting.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "support/utilities/RULLogger.h"

namespace tessera::test {

std::vector<std::string> LoggerCapture::lines() {
  // The logger writes in the order queued: once a forced marker line shows
  // up, everything queued before it has arrived.
  const std::string marker = "<capture marker " + std::to_string(++marker_) + ">";
  // The counter makes each marker unique, so one left by an earlier call cannot end this wait too
  // soon.
  RULLoggerWrite(3, "", true, "", marker);
  if (!waitForLine(marker)) throw std::runtime_error("the shared logger's lines never arrived");
  std::vector<std::string> result;
  // The base is named explicitly because an unqualified call would come back to this method. The
  // filter uses the common prefix, so markers of earlier calls are dropped as well.
  for (std::string& line : LogCapture::lines())
    if (line.find("<capture marker ") == std::string::npos) result.push_back(std::move(line));
  return result;
}

std::vector<std::string> LoggerCapture::linesContaining(const std::string& text) {
  std::vector<std::string> matching;
  for (std::string& line : lines())
    if (line.find(text) != std::string::npos) matching.push_back(std::move(line));
  return matching;
}

void TestRecord::register_() {
  // Reads the same two keys that encodeWithCoder writes; a change to either side needs the same
  // change on the other.
  foundation::registerArchivableClass("TestRecord", [](foundation::KeyedUnarchiver& coder) {
    std::string name = coder.decodeValueOfType(foundation::Value::Type::String, "name").asString();
    return std::make_shared<TestRecord>(name, coder.decodeInt64("number"));
  });
}

void TestRecord::encodeWithCoder(foundation::KeyedArchiver& coder) const {
  // Both failure switches act before any field is encoded, and throwing wins if both are set.
  if (throwEncoding) throw std::length_error("record too long");
  if (failEncoding) {
    coder.failWithError(foundation::Error::withDescription("TestRecordDomain", 7, "cannot encode"));
    return;
  }
  coder.encodeObject(foundation::Value(name), "name");
  coder.encodeInt64(number, "number");
}

std::string inChild(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
  // Output still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string out = body();
    const char* p = out.data();
    size_t n = out.size();
    // A write may take fewer bytes than offered, so the loop goes on from where the last one
    // stopped.
    while (n > 0) {
      ssize_t w = ::write(pipeFds[1], p, n);
      if (w <= 0) break;
      p += w;
      n -= static_cast<size_t>(w);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // The pipe ends when the child does (having written everything, or not).
  std::string result;
  // One deadline covers the whole exchange: each poll gets just the time left, so a child that
  // trickles output cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
  bool ended = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd readable{pipeFds[0], POLLIN, 0};
    const int ready = left > 0 ? ::poll(&readable, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t r = ::read(pipeFds[0], buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    // Zero means end of file, which can arrive only because the parent has closed its own copy of
    // the write end.
    if (r <= 0) {
      ended = true;
      break;
    }
    result.append(buffer, static_cast<size_t>(r));
  }
  ::close(pipeFds[0]);
  int status = 0;
  // The child is killed and then waited for, so that no zombie process remains.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return "<timed out>";
  }
  ::waitpid(pid, &status, 0);
  // A signal or a nonzero exit status wins over whatever output was read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<crashed>";
  return result;
}

}  // namespace tessera::test
