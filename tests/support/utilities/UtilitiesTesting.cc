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

LogCapture::LogCapture() {
  path_ = homePath() + "/captured-log-" + std::to_string(getpid()) + ".txt";
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the log capture file");
  std::fflush(stderr);
  savedStandardError_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  RULLoggerSetUp();
  RULLoggerAddStandardError();
}

LogCapture::~LogCapture() {
  lines();  // let queued lines land here, not on the real standard error
  ::dup2(savedStandardError_, STDERR_FILENO);
  ::close(savedStandardError_);
}

std::vector<std::string> LogCapture::lines() {
  // Lines are written in the order queued: once a forced marker line shows
  // up, everything queued before it is in the file.
  std::string marker = "<capture marker " + std::to_string(++marker_) + ">";
  RULLoggerWrite(3, "", true, "", marker);
  std::vector<std::string> result;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    result.clear();
    bool found = false;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      if (line.find("<capture marker ") != std::string::npos) {
        if (line.find(marker) != std::string::npos) found = true;
        continue;
      }
      result.push_back(line);
    }
    if (found) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("logger lines never arrived");
}

std::vector<std::string> LogCapture::linesContaining(const std::string& text) {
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
