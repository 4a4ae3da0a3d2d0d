// The crash reporter's user logging against the bare cost of putting the same
// bytes in a file. One operation is a log line or a custom key, alternately,
// each an application call that returns once its line is written: the hop
// onto the logging queue, the formatting, open, append and close of the
// record file, and (every 64 keys, every 64,000 log bytes) the compaction
// and the A/B swap queued behind. The baseline opens the file, appends the
// very line the call wrote and closes it again. Both run in the same process
// and file system, alternately, a round each; medians are compared.
//
// Prints `ratio crash_user_log_vs_raw = X` (time per operation over the raw
// append's), then the raw figures.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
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

double rawRound(int round, const std::vector<std::string>& lines) {
  const std::string path = folder + "/raw.crsrecord";
  fs::remove(path);
  auto start = Clock::now();
  for (int i = 0; i < kOperationsPerRound; ++i) {
    const std::string& line = lines[static_cast<size_t>(round * kOperationsPerRound + i) % lines.size()];
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    ::close(fd);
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

  oursRound(0);  // warm the queue and the files
  rawRound(0, lines);
  std::vector<double> ours, raw;
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(oursRound(round));
    raw.push_back(rawRound(round, lines));
  }
  CRSLoggingQueue()->sync([] {});
  // The work is real: every key of the last round is there to be read.
  auto keys = CRSUserLoggingGetCompactedKVEntries(&_crsContext->logging.userKVStorage, true);
  if (!keys || keys->size() != 48) {
    std::fprintf(stderr, "custom keys read back: %zu, expected 48\n", keys ? keys->size() : 0);
    return 1;
  }
  const double oursMedian = median(ours);
  const double rawMedian = median(raw);
  std::printf("ratio crash_user_log_vs_raw = %.3f\n", oursMedian / rawMedian);
  std::printf("user logging: %.0f ns/operation (log lines and custom keys alternately)\n", oursMedian);
  std::printf("raw open, append and close of the same lines: %.0f ns/operation\n", rawMedian);
  std::printf("rounds: %d x %d operations each, medians shown\n", kRounds, kOperationsPerRound);
  fs::remove_all(home);
  return 0;
}
