#include "platform/system/Process.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unistd.h>

#include "platform/base/Clock.h"
#include "platform/base/Environment.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/FileManager.h"

namespace tessera::system {
namespace {

struct Launch {
  base::Mutex mutex;
  bool set GUARDED_BY(mutex) = false;
  std::vector<std::string> arguments GUARDED_BY(mutex);
};

Launch& launch() {
  static auto* instance = new Launch;  // read until the process ends
  return *instance;
}

std::vector<std::string> commandLineFromProc() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> result;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\0', start);
    if (end == std::string::npos) end = content.size();
    result.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

}  // namespace

void setArguments(int argc, const char* const* argv) {
  Launch& l = launch();
  base::MutexLock lock(l.mutex);
  l.arguments.clear();
  for (int i = 0; i < argc && argv; ++i) l.arguments.emplace_back(argv[i] ? argv[i] : "");
  l.set = true;
}

std::vector<std::string> arguments() {
  Launch& l = launch();
  {
    base::MutexLock lock(l.mutex);
    if (l.set) return l.arguments;
  }
  return commandLineFromProc();
}

bool hasArgument(const std::string& argument) {
  for (const std::string& each : arguments())
    if (each == argument) return true;
  return false;
}

int64_t processIdentifier() { return static_cast<int64_t>(::getpid()); }

std::string processName() {
  auto args = arguments();
  if (!args.empty() && !args[0].empty()) return foundation::lastPathComponent(args[0]);
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::optional<std::string> environment(const std::string& name) {
  return base::environmentVariable(name.c_str());
}

uint64_t physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

int processorCount() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

double systemUptime() { return base::Clock::current()->uptime(); }

// The kernel's own answer: "btime" in /proc/stat, which the kernel derives
// from the same offset between the wall clock and CLOCK_BOOTTIME that
// systemUptime() reads, so now - bootTime() is the uptime to within the
// second btime drops. It is taken over subtracting two clock reads ourselves
// because it holds still: callers compare boot times for equality to tell
// whether two moments belong to the same boot, and a difference of two reads
// jitters by the time between them. Only setting the wall clock moves it.
// When /proc is not there, the difference, cut to whole seconds like btime.
foundation::Date bootTime() {
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    long long seconds = 0;
    if (std::sscanf(line.c_str(), "btime %lld", &seconds) == 1 && seconds > 0) {
      return foundation::Date::fromTimeIntervalSince1970(static_cast<double>(seconds));
    }
  }
  const double since1970 = foundation::Date::now().timeIntervalSince1970() - systemUptime();
  return foundation::Date::fromTimeIntervalSince1970(static_cast<double>(static_cast<int64_t>(since1970)));
}

}  // namespace tessera::system
