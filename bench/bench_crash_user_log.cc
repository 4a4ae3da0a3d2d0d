// The crash reporter's user logging against the bare cost of putting the same
// bytes in a file. One operation is a log line or a custom key, alternately,
// each an application call that returns once its line is written: the hop
// onto the logging queue, the formatting, open, append and close of the
// record file, and (every 64 keys, every 64,000 log bytes) the compaction
// and the A/B swap queued behind. The baseline opens the file, appends the
// very line the call wrote and closes it again, on a serial queue of its own
// that the caller waits for, as ours does: a logger that keeps its file's
// lines whole from any thread and returns once its line is written must
// serialise them somewhere, and the hop to another thread and back is a cost
// of a different kind from the file's system calls (how the two compare
// changes from one machine to another). The same baseline without the hop,
// the bare calls on the caller's thread, is timed too and has its ratio.
// All run in the same process and file system, a round each, the side that
// goes first turning from round to round; medians are compared. The keys
// are read back once at the end and must hold the last round's values.
//
// Prints `ratio crash_user_log_vs_raw = X` (time per operation over the raw
// append's on a queue), `ratio crash_user_log_vs_raw_no_hop = X` (over the
// bare calls'), then the raw figures.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSUserLogging.h"
#include "platform/dispatch/Queue.h"
#include "support/Median.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kOperationsPerRound = 2000;
constexpr int kRounds = 9;

std::string folder;

const char* dup(const std::string& name) { return CRSDupString((folder + "/" + name).c_str()); }

void setUpContext() {
  CRSContextAllocate();
  CRSSDKLogOpen((folder + "/sdk.log").c_str());
  auto& logging = _crsContext->logging;
  logging.userKVStorage = {dup("user_incremental_kv.crsrecord"), dup("user_compacted_kv.crsrecord"), 64, 64};
  logging.internalKVStorage = {dup("internal_incremental_kv.crsrecord"), dup("internal_compacted_kv.crsrecord"), 64, 32};
  logging.logStorage = {dup("log_a.crsrecord"), dup("log_b.crsrecord"), 64000, 0, true, nullptr};
  logging.errorStorage = {dup("errors_a.crsrecord"), dup("errors_b.crsrecord"), 0, 8, false,
                          &_crsWritableContext->logging.errorsCount};
  logging.customExceptionStorage = {dup("custom_exception_a.crsrecord"), dup("custom_exception_b.crsrecord"), 0, 8,
                                    false, &_crsWritableContext->exceptionCustomExceptionCount};
  CRSUserLoggingInit(&_crsContext->logging, &_crsWritableContext->logging);
  CRSContextCompleteInitialization();
}

const std::string kMessage = "camera session resumed after the settings panel closed; pixel size 12, hexagons";

std::string hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

std::string keyOf(int i) { return "setting." + std::to_string(i % 48); }
std::string valueOf(int i) { return "value-" + std::to_string(i); }

using bench::median;

double oursRound(int round) {
  auto start = Clock::now();
  for (int i = 0; i < kOperationsPerRound; ++i) {
    if (i % 2 == 0) {
      CRSLogToStorage(kMessage);
    } else {
      const int n = (round * kOperationsPerRound + i) / 2;
      CRSUserLoggingRecordUserKeyValue(keyOf(n).c_str(), valueOf(n).c_str());
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kOperationsPerRound;
}

// The raw appends, each on `queue` (waited for) or, without one, on the
// calling thread.
double rawRound(int round, const std::vector<std::string>& lines, dispatch::Queue* queue) {
  const std::string path = folder + "/raw.crsrecord";
  fs::remove(path);
  auto start = Clock::now();
  for (int i = 0; i < kOperationsPerRound; ++i) {
    const std::string& line = lines[static_cast<size_t>(round * kOperationsPerRound + i) % lines.size()];
    auto append = [&] {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
      ::close(fd);
    };
    if (queue) {
      queue->sync(append);
    } else {
      append();
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kOperationsPerRound;
}

}  // namespace
}  // namespace tessera

int main() {
  using namespace tessera;
  char home[] = "/tmp/tessera-bench-crash-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  setenv("TESSERA_HOME", home, 1);
  folder = std::string(home) + "/report";
  fs::create_directories(folder);
  setUpContext();

  // The lines the calls write, byte for byte, for the baseline.
  std::vector<std::string> lines;
  for (int i = 0; i < kRounds * kOperationsPerRound; ++i) {
    if (i % 2 == 0) {
      lines.push_back("{\"log\":{\"msg\":\"" + hex(kMessage) + "\",\"time\":1765000000000}}\n");
    } else {
      lines.push_back("{\"kv\":{\"key\":\"" + hex(keyOf(i / 2)) + "\",\"value\":\"" + hex(valueOf(i / 2)) +
                      "\"}}\n");
    }
  }

  const std::shared_ptr<dispatch::Queue> rawQueue = dispatch::Queue::createSerial("bench.raw-log");
  const std::vector<std::function<double(int)>> sides = {
      [](int round) { return oursRound(round); },
      [&](int round) { return rawRound(round, lines, rawQueue.get()); },
      [&](int round) { return rawRound(round, lines, nullptr); },
  };
  for (const auto& side : sides) side(0);  // warm the queues and the files
  std::vector<std::vector<double>> times(sides.size());
  // Which side runs first turns from round to round.
  for (int round = 0; round < kRounds; ++round) {
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t side = (static_cast<size_t>(round) + k) % sides.size();
      times[side].push_back(sides[side](round));
    }
  }
  CRSLoggingQueue()->sync([] {});
  // The work is real: every key is there to be read with the value the last
  // round gave it.
  std::map<std::string, std::string> expected;
  for (int i = 1; i < kOperationsPerRound; i += 2) {
    const int n = ((kRounds - 1) * kOperationsPerRound + i) / 2;
    expected[keyOf(n)] = valueOf(n);
  }
  auto keys = CRSUserLoggingGetCompactedKVEntries(&_crsContext->logging.userKVStorage, true);
  const std::map<std::string, std::string> found = keys ? std::map<std::string, std::string>(keys->begin(), keys->end())
                                                        : std::map<std::string, std::string>();
  if (found != expected) {
    std::fprintf(stderr, "custom keys read back: %zu, expected %zu with the last round's values\n", found.size(),
                 expected.size());
    return 1;
  }
  const double oursMedian = median(times[0]);
  const double rawMedian = median(times[1]);
  const double bareMedian = median(times[2]);
  std::printf("ratio crash_user_log_vs_raw = %.3f\n", oursMedian / rawMedian);
  std::printf("ratio crash_user_log_vs_raw_no_hop = %.3f\n", oursMedian / bareMedian);
  std::printf("user logging: %.0f ns/operation (log lines and custom keys alternately)\n", oursMedian);
  std::printf("raw open, append and close of the same lines on a serial queue: %.0f ns/operation\n", rawMedian);
  std::printf("the same on the caller's thread: %.0f ns/operation (the hop: %.0f ns)\n", bareMedian,
              rawMedian - bareMedian);
  std::printf("rounds: %d x %d operations each after one untimed, the first side turning; medians shown\n", kRounds,
              kOperationsPerRound);
  fs::remove_all(home);
  return 0;
}
