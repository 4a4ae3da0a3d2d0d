#include "tests/common/LogCapture.h"

#include <mutex>
#include <utility>

#include "platform/base/ThreadAnnotations.h"

namespace tessera::test {

struct LogCapture::Lines {
  base::Mutex mutex;
  std::vector<Line> lines GUARDED_BY(mutex);
};

LogCapture::LogCapture() : lines_(std::make_shared<Lines>()) {
  previous_ = base::Log::setSink([lines = lines_](base::LogLevel level, const std::string& text) {
    base::MutexLock lock(lines->mutex);
    lines->lines.push_back({level, text});
  });
}

LogCapture::~LogCapture() { base::Log::setSink(std::move(previous_)); }

std::vector<LogCapture::Line> LogCapture::entries() const {
  base::MutexLock lock(lines_->mutex);
  return lines_->lines;
}

std::vector<std::string> LogCapture::lines() const {
  base::MutexLock lock(lines_->mutex);
  std::vector<std::string> texts;
  texts.reserve(lines_->lines.size());
  for (const Line& line : lines_->lines) texts.push_back(line.text);
  return texts;
}

std::vector<std::string> LogCapture::linesContaining(const std::string& text) const {
  base::MutexLock lock(lines_->mutex);
  std::vector<std::string> matching;
  for (const Line& line : lines_->lines)
    if (line.text.find(text) != std::string::npos) matching.push_back(line.text);
  return matching;
}

bool LogCapture::contains(const std::string& text) const {
  base::MutexLock lock(lines_->mutex);
  for (const Line& line : lines_->lines)
    if (line.text.find(text) != std::string::npos) return true;
  return false;
}

bool LogCapture::waitForLine(const std::string& text, std::chrono::milliseconds deadline) const {
  return waitUntil([&] { return contains(text); }, deadline);
}

void LogCapture::clear() {
  base::MutexLock lock(lines_->mutex);
  lines_->lines.clear();
}

}  // namespace tessera::test
