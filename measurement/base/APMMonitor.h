// APMMonitor: the measurement engine's one sink for log lines and health
// data. Every part of the engine (store, experiment client, engine,
// features) reports with a level 0-8 (and above) and a six-digit message
// code; the monitor prints a console line through the shared logger when the
// level is loggable, and keeps a sampled health record of warnings and
// errors that the engine sends inside a bundle. It also owns the engine's
// debug-mode and verbose-logging switches, which come from launch arguments
// and persist in the standard user defaults.
//
// Levels (monitor level -> shared-logger level, console, health sample):
//   0 -> 3 yes no;   1 -> 3 yes yes;   2 -> 3 never yes;
//   3 -> 4 yes no;   4 -> 4 yes yes;   5 -> 4 never yes;
//   6 -> 5 yes no;   7 -> 7 yes (forced) no;   8 -> 7 only while verbose, no;
//   above 8 -> 4 never, health only while verbose.
// Where the console says yes the shared logger must still accept the mapped
// level. Every level of 8 and above is dropped entirely unless verbose
// logging is on.
//
// The process-wide monitor is APMProcessMonitor(); tests make their
// own with a logger of their choice.
//
// The health sample is saved to its suite a second after the first report
// that changed it (the reports of that second together), when it is
// dispatched or cleared, and when the monitor is destroyed.
//
// Thread-safety: every method may be called from any thread. Deciding,
// formatting and the health sample's draw happen on the caller's thread;
// console lines go from there to the logger, which must be safe on any
// thread (the shared logger writes them in order on its own queue); every
// read and write of the health sample and its suite happens on the serial
// queue "APMMonitorQueue". Not copyable.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera {

namespace dispatch {
class Queue;
}
class APMUserDefaults;

// An exception as the monitor reports it: its name, its reason (which is its
// description) and the symbols of the call stack where it was raised, when
// known.
struct APMException {
  std::string name;
  std::string reason;
  std::vector<std::string> callStackSymbols;

  // The exception being handled by the calling catch block: a
  // std::exception gives its type's name and what(); anything else the name
  // "UnknownException".
  // REQUIRES: called inside a catch block.
  static APMException current();
};

// One context object of a report: a plain value (null, string, number, ...),
// an error or an exception.
class APMLogContext {
 public:
  template <class T>
    requires std::constructible_from<foundation::Value, T&&> &&
             (!std::same_as<std::remove_cvref_t<T>, foundation::Error>) &&
             (!std::same_as<std::remove_cvref_t<T>, APMException>)
  APMLogContext(T&& value) : storage_(foundation::Value(std::forward<T>(value))) {}
  APMLogContext(foundation::Error error) : storage_(std::move(error)) {}
  APMLogContext(APMException exception) : storage_(std::move(exception)) {}

  const foundation::Value* value() const { return std::get_if<foundation::Value>(&storage_); }
  const foundation::Error* error() const { return std::get_if<foundation::Error>(&storage_); }
  const APMException* exception() const { return std::get_if<APMException>(&storage_); }

 private:
  std::variant<foundation::Value, foundation::Error, APMException> storage_;
};

// The console back end of the monitor. Called from any thread.
class APMLogging {
 public:
  virtual ~APMLogging() = default;
  // Writes one finished line (plain text, never formatted again) at the
  // monitor level logLevel.
  virtual void logMessage(const std::string& message, const std::string& logTag, int64_t messageCode,
                          int64_t logLevel) = 0;
};

// The console back end over the shared logger (support/utilities/RULLogger.h):
// the mapped level, the tag as service, the code as "I-ACS%06ld", forced for
// monitor level 7.
class APMASLLogger final : public APMLogging {
 public:
  void logMessage(const std::string& message, const std::string& logTag, int64_t messageCode,
                  int64_t logLevel) override;
  // The shared-logger level of a monitor level (see the table above).
  static int64_t RULLoggerLevelFromLogLevel(int64_t logLevel);
};

// The health sample: empty, or exactly [encoded context (string), population
// (integer), kept key (string), start time (date)]. Not thread-safe: the
// monitor uses it on its queue only.
class APMMonitoringSampledData {
 public:
  // A stored array; anything but a valid four-item entry gives an empty
  // sample.
  explicit APMMonitoringSampledData(const foundation::Value& array = foundation::Value());

  // Starts a sample [context, 1, key, now], or counts one more report and
  // keeps this one with chance 1/(population + 1). An empty key is ignored.
  void insertOrUpdateSampledDataWithKey(const std::string& key, const std::string& encodedContext);
  // "population:key:context" ("population:key" when the context is empty)
  // for a sample started more than period seconds ago, which is then
  // dropped; "0:" with no sample when lastSampledTimestamp > 0 lies more than
  // period from now; nullopt otherwise.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double period, double lastSampledTimestamp);
  // Counts reports more at once; key and context, when given, are the one
  // kept among them (chosen by the reporters with the same chances as
  // insertOrUpdateSampledDataWithKey gives). With no sample, one starts only
  // when a key is given.
  void absorb(int64_t reports, const std::string* key, const std::string* encodedContext);
  int64_t population() const { return sample_ ? sample_->population : 0; }
  // A copy of the four items, or an empty array.
  foundation::Value sampledData() const;
  bool empty() const { return !sample_.has_value(); }

  static bool isValidUserDefaultsArrayEntry(const foundation::Value& entry);
  static foundation::Value sampledDataEntryWithKey(const std::string& key, double timestamp,
                                                   const std::string& context, int64_t population);
  static std::string monitoringURLParamWithKey(const std::string& key, int64_t population,
                                               const std::string& context);

 private:
  struct Sample {
    std::string context;
    int64_t population = 0;
    std::string key;
    double started = 0;  // seconds since 1970
  };
  std::optional<Sample> sample_;
  uint64_t randomState_;
};

class APMMonitor {
 public:
  static constexpr const char* kDefaultLogTag = "<DizOririzazize>";
  static constexpr const char* kMonitorSuiteName = "zoz.revavi.vad.measurement.monitor";
  static constexpr const char* kHealthMonitorKey = "/revavi/measurement/health_monitor";
  static constexpr const char* kMigrationStateKey = "/revavi/measurement/monitor_migration_state";
  static constexpr const char* kDebugModeKey = "/revavi/measurement/debug_mode";
  static constexpr const char* kVerboseLoggingKey = "/revavi/measurement/verbose_logging";

  // Level 6, a new APMASLLogger.
  explicit APMMonitor(int64_t libraryVersion);
  // Starts the monitor: opens its suite, migrates and loads the health
  // sample on its queue, and (outside App Store installs) reads the launch
  // arguments and the persisted switches.
  APMMonitor(int64_t logLevel, std::shared_ptr<APMLogging> logger, int64_t libraryVersion);
  ~APMMonitor();
  APMMonitor(const APMMonitor&) = delete;
  APMMonitor& operator=(const APMMonitor&) = delete;

  // Reports message at level under code, with any number of contexts. A
  // report that will neither print nor be sampled costs two table lookups:
  // its contexts are not even built.
  template <class... Contexts>
  void log(int64_t level, int64_t code, std::string_view message, Contexts&&... contexts) {
    if (!wouldReport(level)) return;
    report(level, code, message, {APMLogContext(std::forward<Contexts>(contexts))...});
  }
  // The same with a list of contexts.
  void logWithLevel(int64_t level, int64_t code, std::string_view message, std::vector<APMLogContext> contexts = {});

  // Whether a report at level would print or be sampled now.
  bool wouldReport(int64_t level) const;

  void setDebugModeEnabled(bool enabled);
  bool isDebugModeEnabled() const { return debugModeEnabled_.load(); }
  void setVerboseLoggingEnabled(bool enabled);
  bool isVerboseLoggingEnabled() const { return verboseLoggingEnabled_.load(); }
  int64_t logLevel() const { return logLevel_.load(); }
  void setLogLevel(int64_t level) { logLevel_.store(level); }
  bool deferToRUDLogger() const { return deferToRUDLogger_; }
  void setEncodeContexts(bool encode) { encodeContexts_.store(encode); }
  bool encodeContexts() const { return encodeContexts_.load(); }
  void setLogTag(std::string tag);
  std::string logTag() const;

  // The health string to send (see APMMonitoringSampledData), decided on the
  // monitor queue after every report queued before this call.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double period, double lastSampledTimestamp);
  // Forgets the health sample and the persisted debug flag.
  void clearMonitoringData();
  // The health sample as it stands once every earlier report is handled.
  foundation::Value sampledData();
  // Returns once every report queued before the call has been handled and
  // the health sample is on disk.
  void waitUntilIdle();

  static bool isSilentLevel(int64_t level);
  static bool isMonitorableLevel(int64_t level);
  static std::string stringWithLogMessage(std::string_view message, const std::vector<APMLogContext>& contexts,
                                          bool encodeContexts);
  static std::string encodedStringWithContextArray(const std::vector<APMLogContext>& contexts, bool insertSpaces);
  static std::string encodedStringWithContextObject(const APMLogContext& context);
  // The first engine symbol ("APM", any case) of the exception's call stack
  // from its third line on, else its name.
  static std::string lastAPMSymbolFromException(const APMException& exception);
  static std::string monitoringDataKeyWithMessage(std::string_view message, int64_t level, int64_t libraryVersion);
  // "ERROR" (0-2), "WARNING" (3-5), "NOTICE" (6), "DEBUG" (7), else nullopt.
  static std::optional<std::string> logLevelDescriptionFromLogLevel(int64_t level);

 private:
  struct Health;

  // The engine symbol of the exception's call stack, if any.
  static std::optional<std::string> engineSymbol(const APMException& exception);

  void report(int64_t level, int64_t code, std::string_view message, std::vector<APMLogContext> contexts);
  bool isLoggable(int64_t level) const;

  std::atomic<int64_t> logLevel_;
  std::shared_ptr<APMLogging> logger_;
  const int64_t libraryVersion_;
  std::shared_ptr<dispatch::Queue> monitorQueue_;
  std::shared_ptr<Health> health_;
  bool deferToRUDLogger_ = false;
  std::atomic<bool> debugModeEnabled_{false};
  std::atomic<bool> verboseLoggingEnabled_{false};
  std::atomic<bool> encodeContexts_{false};
  mutable std::mutex tagMutex_;
  std::string logTag_ = kDefaultLogTag;
};

}  // namespace tessera
