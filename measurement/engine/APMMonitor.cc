/*
 * Decides by level whether a report is printed, sampled or dropped, and keeps one randomly chosen
 * report per period as a health sample for upload. Text and keys are built on the caller's thread;
 * printing, the sample and its stored copy are handled on one serial background queue, so they
 * need no lock. The constructor queues migration and loading ahead of other work, then applies the
 * stored and launch-argument switches. Reads of the sample block until the queue has done the work
 * ahead of them.
 */
#include "measurement/engine/APMMonitor.h"

#include <cxxabi.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <typeinfo>

#include "measurement/engine/APMUserDefaults.h"
#include "measurement/store/APMAEU.h"
#include "measurement/store/APMError.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/runtime/Runtime.h"
#include "platform/security/Random.h"
#include "platform/system/Process.h"
#include "support/utilities/RULLogger.h"

namespace tessera {
namespace {

// The demangler allocates its result with malloc, so it is copied and then freed. On failure the
// mangled name is returned and free gets null, which does nothing.
std::string demangle(const char* mangled) {
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && readable ? readable : mangled;
  std::free(readable);
  return name;
}

char levelLetter(int64_t level) {
  if (level >= 0 && level <= 2) return 'E';
  if (level >= 3 && level <= 5) return 'W';
  return '?';
}

std::string formatCode(int64_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "I-ACS%06" PRId64, code);
  return text;
}

std::string describeValue(const foundation::Value& value) {
  if (value.isNull()) return "(nil)";
  return value.description();
}

double wallNow() { return base::Clock::current()->wallTime(); }

bool hasAnyArgument(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (system::hasArgument(name)) return true;
  return false;
}

}  // namespace

// --- APMException ---------------------------------------------------------------

APMException APMException::current() {
  // Rethrows the exception being handled to learn its type, so this must run inside a catch block:
  // with no active exception the bare throw ends the process. The call stack is not filled in
  // here.
  APMException result;
  try {
    throw;
  } catch (const std::exception& exception) {
    result.name = demangle(typeid(exception).name());
    result.reason = exception.what();
  } catch (...) {
    result.name = "UnknownException";
  }
  return result;
}

// --- APMASLLogger ---------------------------------------------------------------

int64_t APMASLLogger::RULLoggerLevelFromLogLevel(int64_t logLevel) {
  // The tests run in ascending order: levels up to 2 give 3, 3 to 5 give 4, 6 gives 5, 7 and 8
  // give 7, and anything above 8 falls back to 4.
  if (logLevel <= 2) return 3;
  if (logLevel <= 5) return 4;
  if (logLevel == 6) return 5;
  if (logLevel <= 8) return 7;
  return 4;
}

void APMASLLogger::logMessage(const std::string& message, const std::string& logTag, int64_t messageCode,
                              int64_t logLevel) {
  RULLoggerWrite(RULLoggerLevelFromLogLevel(logLevel), logTag, logLevel == 7, formatCode(messageCode), message);
}

// --- APMMonitoringSampledData ---------------------------------------------------

APMMonitoringSampledData::APMMonitoringSampledData(const foundation::Value& array) {
  // An xorshift state of zero stays zero, so every draw would be 0 and each new report would
  // replace the kept one. A failed or zero seed is therefore swapped for a fixed nonzero constant.
  uint64_t seed = 0;
  if (!security::randomBytes(&seed, sizeof seed) || seed == 0) seed = 0x9E3779B97F4A7C15ull;
  randomState_ = seed;
  if (!isValidUserDefaultsArrayEntry(array)) return;
  sample_ = Sample{array.at(0).asString(), array.at(1).asInt64(), array.at(2).asString(),
                   array.at(3).asDate().timeIntervalSince1970()};
}

// The entry must have the shape sampledDataEntryWithKey writes: context, population, key, start
// date. The constructor reads it by position, so a change of order must be made in all three
// places.
bool APMMonitoringSampledData::isValidUserDefaultsArrayEntry(const foundation::Value& entry) {
  return entry.isArray() && entry.size() == 4 && entry.at(0).isString() && entry.at(1).isNumber() &&
         entry.at(2).isString() && entry.at(3).isDate();
}

foundation::Value APMMonitoringSampledData::sampledDataEntryWithKey(const std::string& key, double timestamp,
                                                                    const std::string& context, int64_t population) {
  return foundation::Value::array(
      {context, population, key, foundation::Date::fromTimeIntervalSince1970(timestamp)});
}

std::string APMMonitoringSampledData::monitoringURLParamWithKey(const std::string& key, int64_t population,
                                                                const std::string& context) {
  // Population 3, key 1E_70000:No store and context 100...999 give 3:1E_70000:No store:100...999;
  // an empty context also drops its colon.
  std::string text = std::to_string(static_cast<int>(population)) + ":" + key;
  if (!context.empty()) text += ":" + context;
  return text;
}

void APMMonitoringSampledData::insertOrUpdateSampledDataWithKey(const std::string& key,
                                                                 const std::string& encodedContext) {
  if (key.empty()) return;
  if (!sample_) {
    // The first report of a period is kept outright and sets the start time, which later
    // replacements leave alone.
    sample_ = Sample{encodedContext, 1, key, wallNow()};
    return;
  }
  uint64_t n = static_cast<uint64_t>(std::max<int64_t>(sample_->population, 0));
  sample_->population = static_cast<int64_t>(n + 1);
  // Reservoir of one: each report of the period is kept with the same
  // chance. xorshift64*: the health sample needs no secure randomness.
  randomState_ ^= randomState_ >> 12;
  randomState_ ^= randomState_ << 25;
  randomState_ ^= randomState_ >> 27;
  // With n reports before it, this one wins with chance 1 in n + 1. For the third report n is 2:
  // it is kept with chance 1/3, and each of the first two stays with 1/2 times 2/3, also 1/3.
  uint64_t draw = (randomState_ * 0x2545F4914F6CDD1Dull) % (n + 1);
  if (draw == 0) {
    sample_->key = key;
    sample_->context = encodedContext;
  }
}

std::optional<std::string> APMMonitoringSampledData::monitoringDataForDispatchWithSamplePeriod(
    double period, double lastSampledTimestamp) {
  double now = wallNow();
  if (sample_) {
    // With a period of 86400 s, a sample started at 1000 is handed out once the clock is past
    // 87400. The reset then ends the period, so it is not handed out twice.
    if (sample_->started < now - period) {
      std::string text = monitoringURLParamWithKey(sample_->key, sample_->population, sample_->context);
      sample_.reset();
      return text;
    }
    return std::nullopt;
  }
  // No report came in, and the text 0: tells of a whole period without one. A timestamp of 0 or
  // less gives nothing. The absolute difference lets a clock set back count as well.
  if (lastSampledTimestamp > 0 && std::fabs(lastSampledTimestamp - now) > period) return std::string("0:");
  return std::nullopt;
}

foundation::Value APMMonitoringSampledData::sampledData() const {
  if (!sample_) return foundation::Value::array();
  return sampledDataEntryWithKey(sample_->key, sample_->started, sample_->context, sample_->population);
}

// --- APMMonitor -----------------------------------------------------------------

// What the monitor queue alone touches.
struct APMMonitor::Health {
  std::shared_ptr<APMUserDefaults> suite;
  APMMonitoringSampledData sample;
  bool savePending = false;

  void save() {
    foundation::Value data = sample.sampledData();
    if (data.empty()) {
      suite->removeObjectForKey(kHealthMonitorKey);
    } else {
      suite->setObject(data, kHealthMonitorKey);
    }
    suite->synchronize();
  }

  void load() { sample = APMMonitoringSampledData(suite->objectForKey(kHealthMonitorKey)); }

  // Moves the stored sample from the standard defaults to the suite in two recorded steps: state 0
  // copies, state 1 deletes the old copy, state 2 is done. A process that stops midway resumes at
  // the recorded step.
  void migrate() {
    std::shared_ptr<APMUserDefaults> standard = APMUserDefaults::standardUserDefaults();
    int64_t state = suite->integerForKey(kMigrationStateKey);
    if (state == 0) {
      foundation::Value old = standard->objectForKey(kHealthMonitorKey);
      if (old.isArray() && suite->objectForKey(kHealthMonitorKey).isNull()) suite->setObject(old, kHealthMonitorKey);
      // The copy and the new state are synchronized before the old entry is deleted, so that an
      // interruption does not lose the sample.
      suite->setInteger(1, kMigrationStateKey);
      suite->synchronize();
      state = 1;
    }
    if (state == 1) {
      standard->removeObjectForKey(kHealthMonitorKey);
      standard->synchronize();
      suite->setInteger(2, kMigrationStateKey);
      suite->synchronize();
    }
  }
};

APMMonitor::APMMonitor(int64_t libraryVersion) : APMMonitor(6, std::make_shared<APMASLLogger>(), libraryVersion) {}

APMMonitor::APMMonitor(int64_t logLevel, std::shared_ptr<APMLogging> logger, int64_t libraryVersion)
    : logLevel_(logLevel), logger_(std::move(logger)), libraryVersion_(libraryVersion) {
  monitorQueue_ = dispatch::Queue::createSerial("APMMonitorQueue");
  monitorQueue_->setTargetQueue(dispatch::Queue::global(dispatch::Priority::Background));
  health_ = std::make_shared<Health>();
  health_->suite = std::make_shared<APMUserDefaults>(kMonitorSuiteName);
  // Queued first, so migration and loading run before any insert or read. The block holds health
  // itself, not this, and can outlive the monitor.
  monitorQueue_->async([health = health_] {
    health->migrate();
    health->load();
  });
  if (APMAEU::isFAS()) return;
  deferToRUDLogger_ =
      hasAnyArgument({"-RUDDebugDisabled", "-RUDDebugEnabled"}) && runtime::lookUpClass("RUDConfiguration") != nullptr;
  std::shared_ptr<APMUserDefaults> standard = APMUserDefaults::standardUserDefaults();
  // A disabling argument wins over both the stored setting and an enabling argument, and the call
  // removes the stored setting too.
  if (hasAnyArgument({"-noAPMAnalyticsDebugEnabled", "-noRUDAnalyticsDebugEnabled", "-RUDDebugDisabled"})) {
    setDebugModeEnabled(false);
  } else if (standard->boolForKey(kDebugModeKey) ||
             hasAnyArgument({"-APMAnalyticsDebugEnabled", "-RUDAnalyticsDebugEnabled", "-RUDDebugEnabled"})) {
    setDebugModeEnabled(true);
  }
  // Verbose comes after debug: switching it off reads the debug flag, and a debug setter run later
  // would lower level 8 to 7.
  if (hasAnyArgument({"-APMAnalyticsVerboseLoggingDisabled", "-RUDAnalyticsVerboseLoggingDisabled"})) {
    setVerboseLoggingEnabled(false);
  } else if (standard->boolForKey(kVerboseLoggingKey) ||
             hasAnyArgument({"-APMAnalyticsVerboseLoggingEnabled", "-RUDAnalyticsVerboseLoggingEnabled"})) {
    setVerboseLoggingEnabled(true);
  }
}

APMMonitor::~APMMonitor() = default;

void APMMonitor::setDebugModeEnabled(bool enabled) {
  std::shared_ptr<APMUserDefaults> standard = APMUserDefaults::standardUserDefaults();
  // Where isFAS is true, a request to enable takes the other branch and also clears the stored
  // setting.
  if (enabled && !APMAEU::isFAS()) {
    logLevel_.store(7);
    if (!deferToRUDLogger_) RULLoggerSetLevel(7);
    standard->setBool(true, kDebugModeKey);
    log(7, 24000, "Debug mode is on");
    debugModeEnabled_.store(true);
  } else {
    logLevel_.store(6);
    if (!deferToRUDLogger_) RULLoggerSetLevel(5);
    standard->removeObjectForKey(kDebugModeKey);
    log(7, 24001, "Debug mode is off");
    debugModeEnabled_.store(false);
  }
}

void APMMonitor::setVerboseLoggingEnabled(bool enabled) {
  std::shared_ptr<APMUserDefaults> standard = APMUserDefaults::standardUserDefaults();
  if (enabled && !APMAEU::isFAS()) {
    logLevel_.store(8);
    if (!deferToRUDLogger_) RULLoggerSetLevel(7);
    standard->setBool(true, kVerboseLoggingKey);
    // Printed only when verbose logging was already on: the switch changes
    // after the report.
    log(8, 24003, "Verbose logging is on");
    verboseLoggingEnabled_.store(true);
  } else {
    // Falls back to the level debug mode calls for: 7 with logger level 7 when it is on, 6 with
    // logger level 5 when it is off.
    int64_t level = debugModeEnabled_.load() ? 7 : 6;
    logLevel_.store(level);
    if (!deferToRUDLogger_) RULLoggerSetLevel(APMASLLogger::RULLoggerLevelFromLogLevel(level));
    standard->removeObjectForKey(kVerboseLoggingKey);
    verboseLoggingEnabled_.store(false);
  }
}

void APMMonitor::setLogTag(std::string tag) {
  std::lock_guard lock(tagMutex_);
  logTag_ = std::move(tag);
}

std::string APMMonitor::logTag() const {
  std::lock_guard lock(tagMutex_);
  return logTag_;
}

// Silent levels are not printed but are still sampled: 2, 5 and those above 8. Levels 1 and 4 can
// be both printed and sampled; 0, 3, 6, 7 and 8 can be printed only.
bool APMMonitor::isSilentLevel(int64_t level) { return level == 2 || level == 5 || level > 8; }

bool APMMonitor::isMonitorableLevel(int64_t level) { return level == 1 || level == 2 || level == 4 || level == 5 || level > 8; }

bool APMMonitor::isLoggable(int64_t level) const {
  return !isSilentLevel(level) && RULLoggerAcceptsLevel(APMASLLogger::RULLoggerLevelFromLogLevel(level));
}

// Without verbose logging nothing from level 8 up passes, not even the sampled levels above 8. The
// relaxed load is enough because the flag guards no other data.
bool APMMonitor::wouldReport(int64_t level) const {
  if (level >= 8 && !verboseLoggingEnabled_.load(std::memory_order_relaxed)) return false;
  return isMonitorableLevel(level) || isLoggable(level);
}

void APMMonitor::logWithLevel(int64_t level, int64_t code, std::string_view message,
                              std::vector<APMLogContext> contexts) {
  if (!wouldReport(level)) return;
  report(level, code, message, std::move(contexts));
}

void APMMonitor::report(int64_t level, int64_t code, std::string_view message, std::vector<APMLogContext> contexts) {
  if (isLoggable(level)) {
    // Text and tag are fixed at the time of the call, so a tag changed before the queue gets there
    // does not affect this line.
    std::string line = stringWithLogMessage(message, contexts, encodeContexts_.load());
    monitorQueue_->async([logger = logger_, line = std::move(line), tag = logTag(), code, level] {
      logger->logMessage(line, tag, code, level);
    });
  }
  if (!isMonitorableLevel(level)) return;
  std::string context = encodedStringWithContextArray(contexts, false);
  std::vector<foundation::Error> errors;
  for (const APMLogContext& item : contexts)
    if (const foundation::Error* error = item.error()) errors.push_back(*error);
  std::string fromErrors = APMMonitorContextFromErrors(errors);
  if (!fromErrors.empty()) context += "," + fromErrors;
  std::string key = monitoringDataKeyWithMessage(message, level, libraryVersion_);
  monitorQueue_->async([health = health_, queue = monitorQueue_, key = std::move(key), context = std::move(context)] {
    health->sample.insertOrUpdateSampledDataWithKey(key, context);
    // Reports that arrive together are saved once, after the last of them:
    // the save queues behind every insert already waiting.
    if (health->savePending) return;
    health->savePending = true;
    queue->async([health] {
      // Cleared before the save, so an insert that runs after it queues a new one. With three
      // reports waiting, the first insert queues the save behind the other two and one write
      // covers all three.
      health->savePending = false;
      health->save();
    });
  });
}

std::optional<std::string> APMMonitor::monitoringDataForDispatchWithSamplePeriod(double period,
                                                                                 double lastSampledTimestamp) {
  std::optional<std::string> result;
  // Blocks the caller until queued work is done. A call from a block on this queue would wait for
  // itself and not return.
  monitorQueue_->sync([&] {
    bool hadSample = !health_->sample.empty();
    result = health_->sample.monitoringDataForDispatchWithSamplePeriod(period, lastSampledTimestamp);
    // A sample that was just handed out is removed from storage at once, so a relaunch does not
    // send it again.
    if (hadSample && health_->sample.empty()) health_->save();
  });
  return result;
}

void APMMonitor::clearMonitoringData() {
  monitorQueue_->sync([&] {
    std::shared_ptr<APMUserDefaults> standard = APMUserDefaults::standardUserDefaults();
    standard->removeObjectForKey(kDebugModeKey);
    standard->removeObjectForKey(kHealthMonitorKey);
    health_->suite->removeObjectForKey(kHealthMonitorKey);
    health_->load();
  });
}

foundation::Value APMMonitor::sampledData() {
  foundation::Value data;
  monitorQueue_->sync([&] { data = health_->sample.sampledData(); });
  return data;
}

void APMMonitor::waitUntilIdle() {
  // A save queued by the last insert runs after it; one more hop sees it done.
  monitorQueue_->sync([] {});
  monitorQueue_->sync([] {});
}

std::string APMMonitor::stringWithLogMessage(std::string_view message, const std::vector<APMLogContext>& contexts,
                                             bool encodeContexts) {
  std::string text = message.empty() ? std::string("(Message was empty)") : std::string(message);
  if (contexts.empty()) return text;
  // Message Bad with the number 345 and a string gives Bad: 100...999, - in this form.
  if (encodeContexts) return text + ": " + encodedStringWithContextArray(contexts, true);
  text += ": ";
  bool first = true;
  for (const APMLogContext& context : contexts) {
    if (!first) text += ", ";
    first = false;
    if (const foundation::Value* value = context.value()) {
      text += describeValue(*value);
    } else if (const foundation::Error* error = context.error()) {
      text += error->description();
    } else if (const APMException* exception = context.exception()) {
      std::optional<std::string> symbol = engineSymbol(*exception);
      text += symbol ? *symbol + ": " + exception->reason : exception->reason;
    }
  }
  return text;
}

std::string APMMonitor::encodedStringWithContextArray(const std::vector<APMLogContext>& contexts,
                                                      bool insertSpaces) {
  std::string text;
  bool first = true;
  for (const APMLogContext& context : contexts) {
    // A null encodes to nothing but keeps its separator, so positions survive: null and 7 give ,7.
    if (!first) text += insertSpaces ? ", " : ",";
    first = false;
    text += encodedStringWithContextObject(context);
  }
  return text;
}

// Strings become a dash and larger numbers a range, so their content is not passed on; an error
// gives its domain and an exception its symbol.
std::string APMMonitor::encodedStringWithContextObject(const APMLogContext& context) {
  if (const foundation::Error* error = context.error()) return error->domain().empty() ? "-" : error->domain();
  if (const APMException* exception = context.exception()) {
    std::string symbol = lastAPMSymbolFromException(*exception);
    return symbol.empty() ? "-" : symbol;
  }
  const foundation::Value& value = *context.value();
  if (value.isNull()) return "";
  if (value.isString()) return "-";
  if (!value.isNumber()) return "?";
  int64_t v = value.asInt64();
  // Negating INT64_MIN would overflow. Adding 1 first and again after the cast gives
  // 9223372036854775808 without leaving the range.
  uint64_t magnitude = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  if (magnitude <= 99) return std::to_string(v);
  // The decade: 345 gives 100...999, -345 gives -999...-100.
  uint64_t p = 1;
  while (magnitude / p >= 10) p *= 10;
  char text[64];
  if (v > 0) {
    // 10p - 1 overflows only past the largest decade of uint64.
    uint64_t top = p > UINT64_MAX / 10 ? UINT64_MAX : 10 * p - 1;
    std::snprintf(text, sizeof text, "%" PRIu64 "...%" PRIu64, p, top);
  } else {
    uint64_t top = p > UINT64_MAX / 10 ? UINT64_MAX : 10 * p - 1;
    std::snprintf(text, sizeof text, "-%" PRIu64 "...-%" PRIu64, top, p);
  }
  return text;
}

std::string APMMonitor::lastAPMSymbolFromException(const APMException& exception) {
  return engineSymbol(exception).value_or(exception.name);
}

std::optional<std::string> APMMonitor::engineSymbol(const APMException& exception) {
  const auto& lines = exception.callStackSymbols;
  if (lines.size() <= 2) return std::nullopt;
  for (size_t i = 2; i < lines.size(); ++i) {
    std::istringstream words(lines[i]);
    std::vector<std::string> parts;
    for (std::string part; words >> part;) parts.push_back(part);
    if (parts.size() <= 4) continue;
    std::string symbol = parts[4] == "+" ? parts[3] : parts[3] + " " + parts[4];
    std::string lower = symbol;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("apm") != std::string::npos) return symbol;
  }
  return std::nullopt;
}

std::string APMMonitor::monitoringDataKeyWithMessage(std::string_view message, int64_t level,
                                                     int64_t libraryVersion) {
  // Level 1, version 70000 and message No store give 1E_70000:No store.
  return std::string("1") + levelLetter(level) + "_" + std::to_string(libraryVersion) + ":" + std::string(message);
}

std::optional<std::string> APMMonitor::logLevelDescriptionFromLogLevel(int64_t level) {
  if (level >= 0 && level <= 2) return "ERROR";
  if (level >= 3 && level <= 5) return "WARNING";
  if (level == 6) return "NOTICE";
  if (level == 7) return "DEBUG";
  return std::nullopt;
}

}  // namespace tessera
