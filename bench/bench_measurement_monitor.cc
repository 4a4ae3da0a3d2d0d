// The measurement engine's monitor against the shared logger it prints
// through, in the same run.
//
// One round on the monitor's side: kReports iterations, each a printed
// report (level 3, with a number and a text as contexts, formatted on the
// caller's thread) and a health-only report (level 5: sampled, never
// printed), then a wait until the monitor queue has taken every report and
// every printed line has reached the log. The health sample's save (one
// file write a second after the sample changed) falls into whichever rounds
// it happens in. The health sample's population is checked at the end: every
// report was counted. The
// baseline's round: the shared logger writing the same finished line
// kReports times, and the same wait for the lines. Both sides end at the
// same place (a log sink that counts lines), so the ratio is the monitor's
// own cost (deciding, formatting, the health sample, its queue and its
// saves) on top of the logger's.
//
// Rounds alternate which side goes first. Prints `ratio monitor_vs_logger =
// X` (median of the rounds' monitor / logger time), then the raw figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "platform/base/Log.h"
#include "support/Median.h"
#include "support/utilities/RULLogger.h"

namespace tessera {
namespace {

constexpr int kReports = 4000;
constexpr int kRounds = 9;

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> gLines{0};

void waitForLines(int64_t count) {
  while (gLines.load() < count) std::this_thread::yield();
}

using bench::median;

// Nanoseconds per iteration.
double monitorRound(APMMonitor& monitor) {
  int64_t target = gLines.load() + kReports;
  auto start = Clock::now();
  for (int i = 0; i < kReports; ++i) {
    monitor.log(3, 23016, "Event parameter value is too long. Parameter, length", "_ev", i);
    monitor.log(5, 23017, "Event not logged. Daily limit reached", i);
  }
  // Reading the sample waits for the monitor queue to take every report;
  // the sample's save, a second after its first change, runs meanwhile as
  // it would in the engine.
  if (monitor.sampledData().empty()) std::abort();
  waitForLines(target);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReports;
}

double loggerRound(const std::string& line) {
  int64_t target = gLines.load() + kReports;
  auto start = Clock::now();
  for (int i = 0; i < kReports; ++i) RULLoggerWrite(4, "<DizOririzazize>", false, "I-ACS023016", line);
  waitForLines(target);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReports;
}

}  // namespace
}  // namespace tessera

int main() {
  using namespace tessera;
  char home[] = "/tmp/tessera-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("TESSERA_HOME", home, 1);
  base::Log::setSink([](base::LogLevel, const std::string&) { gLines.fetch_add(1); });
  RULLoggerSetUp();
  RULLoggerSetLevel(5);

  auto monitor = std::make_shared<APMMonitor>(6, std::make_shared<APMASLLogger>(), 70300);
  // The same text the monitor prints for its first report of a round.
  std::string line = APMMonitor::stringWithLogMessage("Event parameter value is too long. Parameter, length",
                                                      {APMLogContext("_ev"), APMLogContext(0)}, false);
  monitorRound(*monitor);  // warm-up: queues, suite file, allocations
  loggerRound(line);

  std::vector<double> ours, baseline, ratios;
  for (int round = 0; round < kRounds; ++round) {
    double m, l;
    if (round % 2 == 0) {
      m = monitorRound(*monitor);
      l = loggerRound(line);
    } else {
      l = loggerRound(line);
      m = monitorRound(*monitor);
    }
    ours.push_back(m);
    baseline.push_back(l);
    ratios.push_back(m / l);
  }
  std::printf("ratio monitor_vs_logger = %.2f\n", median(ratios));
  std::printf("monitor: %.0f ns per printed + health-only report pair (median of %d rounds of %d)\n", median(ours),
              kRounds, kReports);
  std::printf("logger:  %.0f ns per line\n", median(baseline));
  int64_t population = monitor->sampledData().at(1).asInt64();
  std::printf("health sample population after the run: %lld (expected %d)\n", static_cast<long long>(population),
              (kRounds + 1) * kReports);
  if (population != (kRounds + 1) * kReports) return 1;
  base::Log::setSink({});
  monitor.reset();
  std::string remove = std::string("rm -rf '") + home + "'";
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}
