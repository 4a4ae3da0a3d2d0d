// What the measurement benchmarks that upload share: a measurement service on
// 127.0.0.1 that takes every batch, counts its requests, bytes and events
// and answers 200 at once; the engine started against it with a
// configuration in force; and the process's memory figures.
//
// Thread-safety: the service's counters may be read from any thread; the
// engine helpers run on the benchmark's (main) thread, which they turn.
#pragma once

#include <curl/curl.h>
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessera {
class APMMeasurement;
namespace foundation {
class Value;
}
}  // namespace tessera

namespace tessera::bench {

class MeasurementService {
 public:
  // Listens on a free port of 127.0.0.1 and points the services' base there.
  MeasurementService();
  ~MeasurementService();
  MeasurementService(const MeasurementService&) = delete;
  MeasurementService& operator=(const MeasurementService&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int posts() const { return posts_.load(); }
  // Body bytes as received (the server library inflates gzip).
  size_t bytes() const { return bytes_.load(); }
  // Events in the batches received (each batch decoded).
  int64_t events() const { return events_.load(); }

 private:
  httplib::Server server_;
  std::thread serving_;
  int port_ = 0;
  std::atomic<int> posts_{0};
  std::atomic<size_t> bytes_{0};
  std::atomic<int64_t> events_{0};
};

// Lays an encoded bundle into a batch as it is: one item of the batch's
// bundles field.
void appendBundleToBatch(std::vector<uint8_t>* batch, const std::vector<uint8_t>& bundle);

// Sends an encoded batch as a raw uploader does: gzipped, one POST with the
// curl handle; false (with a line on stderr) unless the service said 200.
bool postBatch(CURL* curl, const std::string& url, const foundation::Value& encoded);

// Starts the engine for the app against the service set in the services'
// base, waits until its network object sees 127.0.0.1 and puts a
// configuration in force (so an upload bundles first) carrying `settings`
// (names to values). Null, with a line on stderr, when any of it failed.
std::shared_ptr<APMMeasurement> startEngineWithConfig(const std::string& appID,
                                                      const std::map<std::string, std::string>& settings);
// Runs the block on the engine's worker queue and waits for it.
void onWorker(const std::function<void()>& block);
// Turns the main run loop until the condition holds; false after a minute.
bool pumpUntil(const std::function<bool()>& condition);
// Rows of the engine's table, -1 when it cannot be read.
int64_t rowCount(const std::string& table);

// The process's resident memory now, and the most it held since the last
// resetPeakMemory() (or its start), in bytes.
int64_t residentBytes();
int64_t peakResidentBytes();
// Starts a new peak from what is resident now.
void resetPeakMemory();

}  // namespace tessera::bench
