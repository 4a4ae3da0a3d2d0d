#include "tests/support/utilities/UtilitiesTesting.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/common/TestHome.h"
#include "support/utilities/RULLogger.h"

namespace tessera::test {

std::vector<std::string> LoggerCapture::lines() {
  // The logger writes in the order queued: once a forced marker line shows
  // up, everything queued before it has arrived.
  const std::string marker = "<capture marker " + std::to_string(++marker_) + ">";
  RULLoggerWrite(3, "", true, "", marker);
  if (!waitForLine(marker)) throw std::runtime_error("the shared logger's lines never arrived");
  std::vector<std::string> result;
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
  foundation::registerArchivableClass("TestRecord", [](foundation::KeyedUnarchiver& coder) {
    std::string name = coder.decodeValueOfType(foundation::Value::Type::String, "name").asString();
    return std::make_shared<TestRecord>(name, coder.decodeInt64("number"));
  });
}

void TestRecord::encodeWithCoder(foundation::KeyedArchiver& coder) const {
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
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string out = body();
    const char* p = out.data();
    size_t n = out.size();
    while (n > 0) {
      ssize_t w = ::write(pipeFds[1], p, n);
      if (w <= 0) break;
      p += w;
      n -= static_cast<size_t>(w);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  std::string result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    char buffer[4096];
    ssize_t r;
    while ((r = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(r));
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      while ((r = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(r));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::close(pipeFds[0]);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return "<timed out>";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<crashed>";
  return result;
}

}  // namespace tessera::test
