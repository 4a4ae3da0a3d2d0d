/*
 * Sends engine log lines to the console logger and keeps a one-report health sample that stands
 * for all sampled reports of a period. A report is first checked against its level, then written
 * to the console from the calling thread, and then counted. The calling thread draws whether the
 * report replaces the sample; kept reports go through a mailbox to a serial queue, the others add
 * only to a counter. That queue alone owns the sample, merges both streams into it and saves it to
 * a preferences suite after a short delay. Reads of the sample drain the waiting reports first, so
 * they include what was reported before the call.
 */
#include "measurement/base/APMMonitor.h"

#include <cxxabi.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <typeinfo>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMError.h"
#include "measurement/base/APMUserDefaults.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/runtime/Runtime.h"
#include "platform/security/Random.h"
#include "platform/system/Process.h"
#include "support/utilities/RULLogger.h"

namespace tessera {
namespace {

std::string demangle(const char* mangled) {
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A name that cannot be demangled is used as it is. The text is copied before the buffer, which
  // __cxa_demangle allocates with malloc, is freed; freeing null is allowed.
  std::string name = status == 0 && readable ? readable : mangled;
  std::free(readable);
  return name;
}

char levelLetter(APMLogLevel level) {
  if (level >= APMLogLevel::Error && level <= APMLogLevel::ErrorSilent) return 'E';
  if (level >= APMLogLevel::Warning && level <= APMLogLevel::WarningSilent) return 'W';
  // Notice, Debug and Verbose end here, and so do the monitorable levels above Verbose, whose
  // sample keys therefore carry "?".
  return '?';
}

std::string formatCode(int64_t code) {
  char text[32];
  // Pads to six digits, so 2003 becomes "I-ACS002003". Longer codes are not cut, and even the
  // longest 64-bit number fits the buffer.
  std::snprintf(text, sizeof text, "I-ACS%06" PRId64, code);
  return text;
}

std::string describeValue(const foundation::Value& value) {
  if (value.isNull()) return "(nil)";
  return value.description();
}

// How long the health sample waits in memory for further reports before it
// is saved.
constexpr double kHealthSaveDelaySeconds = 1.0;

bool hasAnyArgument(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (system::hasArgument(name)) return true;
  return false;
}

}  // namespace

// --- APMException ---------------------------------------------------------------

APMException APMException::current() {
  // Call only from inside a catch block: the bare rethrow below needs an exception in flight, and
  // without one the program terminates.
  APMException result;
  try {
    throw;
  } catch (const std::exception& exception) {
    // typeid on the reference gives the thrown type, so a std::out_of_range is reported under its
    // own name and not as std::exception.
    result.name = demangle(typeid(exception).name());
    result.reason = exception.what();
  } catch (...) {
    result.name = "UnknownException";
  }
  return result;
}

// --- APMASLLogger ---------------------------------------------------------------

int64_t APMASLLogger::RULLoggerLevelFromLogLevel(int64_t logLevel) {
  if (logLevel <= 2) return 3;
  if (logLevel <= 5) return 4;
  if (logLevel == 6) return 5;
  if (logLevel <= 8) return 7;
  // Levels above 8 land here: 8 gives 7, while 9 gives 4.
  return 4;
}

void APMASLLogger::logMessage(const std::string& message, const std::string& logTag, int64_t messageCode,
                              int64_t logLevel) {
  RULLoggerWrite(RULLoggerLevelFromLogLevel(logLevel), logTag, logLevel == 7, formatCode(messageCode), message);
}

// --- APMMonitoringSampledData ---------------------------------------------------

APMMonitoringSampledData::APMMonitoringSampledData(const foundation::Value& array) {
  uint64_t seed = 0;
  // A xorshift generator whose state is zero stays at zero, and every draw would then replace the
  // sample. The constant replaces a zero seed and also serves when no random bytes are available.
  if (!security::randomBytes(&seed, sizeof seed) || seed == 0) seed = 0x9E3779B97F4A7C15ull;
  randomState_ = seed;
  // Stored data that does not have the expected shape is ignored and leaves the sample empty; the
  // typed reads below rely on this check.
  if (!isValidUserDefaultsArrayEntry(array)) return;
  sample_ = Sample{array.at(0).asString(), array.at(1).asInt64(), array.at(2).asString(),
                   array.at(3).asDate().timeIntervalSince1970()};
}

bool APMMonitoringSampledData::isValidUserDefaultsArrayEntry(const foundation::Value& entry) {
  return entry.isArray() && entry.size() == 4 && entry.at(0).isString() && entry.at(1).isNumber() &&
         entry.at(2).isString() && entry.at(3).isDate();
}

foundation::Value APMMonitoringSampledData::sampledDataEntryWithKey(const std::string& key, double timestamp,
                                                                    const std::string& context, int64_t population) {
  // The order is context, population, key, start date. The validity check and the constructor read
  // the same positions, so the three must change together.
  return foundation::Value::array({context, population, key, foundation::Date::fromTimeIntervalSince1970(timestamp)});
}

std::string APMMonitoringSampledData::monitoringURLParamWithKey(const std::string& key, int64_t population,
                                                                const std::string& context) {
  // Population 3, key "1E_5:Failed" and context "-" give "3:1E_5:Failed:-"; without a context the
  // last colon is left out too.
  std::string text = std::to_string(static_cast<int>(population)) + ":" + key;
  if (!context.empty()) text += ":" + context;
  return text;
}

void APMMonitoringSampledData::insertOrUpdateSampledDataWithKey(const std::string& key,
                                                                const std::string& encodedContext) {
  if (key.empty()) return;
  if (!sample_) {
    sample_ = Sample{encodedContext, 1, key, base::Clock::current()->wallTime()};
    return;
  }
  // The population may have been read from storage, so a negative value is raised to 0. That keeps
  // the divisor n + 1 at 1 or more.
  uint64_t n = static_cast<uint64_t>(std::max<int64_t>(sample_->population, 0));
  sample_->population = static_cast<int64_t>(n + 1);
  // Reservoir of one: each report of the period is kept with the same
  // chance. xorshift64*: the health sample needs no secure randomness.
  randomState_ ^= randomState_ >> 12;
  randomState_ ^= randomState_ << 25;
  randomState_ ^= randomState_ >> 27;
  // With 3 reports already counted the draw is one of 0 to 3, so the fourth report replaces the
  // sample with a chance of one in four.
  uint64_t draw = (randomState_ * 0x2545F4914F6CDD1Dull) % (n + 1);
  if (draw == 0) {
    sample_->key = key;
    sample_->context = encodedContext;
  }
}

std::optional<std::string> APMMonitoringSampledData::monitoringDataForDispatchWithSamplePeriod(
    double period, double lastSampledTimestamp) {
  double now = base::Clock::current()->wallTime();
  if (sample_) {
    // A sample is handed out only once its period is over, and handing it out empties it. Until
    // then the caller gets nothing and the sample goes on collecting.
    if (sample_->started < now - period) {
      std::string text = monitoringURLParamWithKey(sample_->key, sample_->population, sample_->context);
      sample_.reset();
      return text;
    }
    return std::nullopt;
  }
  // With no sample, "0:" reports a quiet period, but only if an earlier dispatch time is known and
  // lies more than a period away. The absolute difference also covers a clock that was set back.
  if (lastSampledTimestamp > 0 && std::fabs(lastSampledTimestamp - now) > period) return std::string("0:");
  return std::nullopt;
}

// Merges a batch that has already been drawn by the reporting threads. Unlike
// insertOrUpdateSampledDataWithKey it makes no draw of its own: a given key always replaces the
// current one, and a null key only raises the population.
void APMMonitoringSampledData::absorb(int64_t reports, const std::string* key, const std::string* encodedContext) {
  if (reports <= 0) return;
  if (!sample_) {
    // A sample starts with a report whose key is known; reports counted
    // against a sample that was dispatched meanwhile are not carried over.
    if (!key || key->empty()) return;
    sample_ =
        Sample{encodedContext ? *encodedContext : std::string(), reports, *key, base::Clock::current()->wallTime()};
    return;
  }
  sample_->population += reports;
  if (key && !key->empty()) {
    sample_->key = *key;
    sample_->context = encodedContext ? *encodedContext : std::string();
  }
}

foundation::Value APMMonitoringSampledData::sampledData() const {
  // The empty array is the signal on which save() removes the stored key instead of writing it.
  if (!sample_) return foundation::Value::array();
  return sampledDataEntryWithKey(sample_->key, sample_->started, sample_->context, sample_->population);
}

// --- APMMonitor -----------------------------------------------------------------

// What the monitor queue alone touches, and the reports waiting for it.
struct APMMonitor::Health {
  // One sampled report handed to the queue.
  struct Item {
    std::string key;
    std::string context;
  };

  std::shared_ptr<APMUserDefaults> suite;
  std::shared_ptr<APMLogging> logger;
  APMMonitoringSampledData sample;
  bool savePending = false;

  // Reports of any thread until the queue takes them: one queue block
  // serves every report that arrived meanwhile. The reservoir draw is made
  // by the reporting thread against the count of reports so far, so a report
  // that will not be kept costs two atomic additions and no copy of its
  // text; only the kept ones carry their key and context to the queue.
  std::atomic<int64_t> seen{0};       // reports of the current sample, as the reporters count them
  std::atomic<int64_t> uncounted{0};  // reports not kept, waiting to be counted
  std::atomic<bool> drainScheduled{false};
  std::atomic<bool> flushScheduled{false};
  base::Mutex mailboxMutex;
  std::vector<Item> mailbox GUARDED_BY(mailboxMutex);  // reports kept, in arrival order

  // Whether the report that makes the count n + 1 is the one to keep: the
  // first always, later ones with chance 1 / (n + 1).
  static bool keeps(int64_t n) {
    // Covers the first report of a sample, which must be kept because absorb() cannot start a
    // sample without a key.
    if (n <= 0) return true;
    // One generator per thread lets reporters draw without a lock or shared state.
    thread_local uint64_t state = [] {
      uint64_t seed = 0;
      if (!security::randomBytes(&seed, sizeof seed) || seed == 0) seed = 0x9E3779B97F4A7C15ull;
      return seed;
    }();
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return (state * 0x2545F4914F6CDD1Dull) % static_cast<uint64_t>(n + 1) == 0;
  }

  // Counts one report; true when the caller should post it with post().
  bool count() {
    // fetch_add returns the count before this report, which is the n that keeps() expects: when 4
    // were seen, this one is kept with a chance of one in five. Relaxed order is enough because
    // the number guards no other data.
    if (keeps(seen.fetch_add(1, std::memory_order_relaxed))) return true;
    uncounted.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  // A kept report: the queue takes it at once.
  void post(Item item, const std::shared_ptr<dispatch::Queue>& queue, const std::shared_ptr<Health>& self) {
    {
      base::MutexLock lock(mailboxMutex);
      mailbox.push_back(std::move(item));
    }
    // The item is in the mailbox before the flag is tested, and drain() clears the flag before it
    // empties the mailbox. A flag that is still set therefore means that the scheduled drain will
    // find this item.
    if (drainScheduled.exchange(true)) return;
    queue->async([self, queue] { self->drain(self, queue); });
  }

  // A report not kept only adds to the count, which the queue takes with the
  // next kept report, at the next read of the sample, or within the second.
  void postCountOnly(const std::shared_ptr<dispatch::Queue>& queue, const std::shared_ptr<Health>& self) {
    if (flushScheduled.exchange(true)) return;
    queue->after(kHealthSaveDelaySeconds, [self, queue] {
      // Cleared before the drain, so a report counted while the drain runs can schedule the next
      // flush.
      self->flushScheduled.store(false);
      self->drain(self, queue);
      // Saves at once what the drain has just marked. The delayed save that the drain may have
      // scheduled then finds nothing pending.
      self->saveIfPending();
    });
  }

  // The reporters count from the sample as the queue holds it now.
  void recount() { seen.store(sample.population(), std::memory_order_relaxed); }

  // On the queue: the waiting reports, in order.
  void drain(const std::shared_ptr<Health>& self, const std::shared_ptr<dispatch::Queue>& queue) {
    drainScheduled.store(false);
    std::vector<Item> items;
    {
      base::MutexLock lock(mailboxMutex);
      // Swapping keeps the lock short: reporters can add to the emptied mailbox while this batch
      // is merged.
      items.swap(mailbox);
    }
    int64_t others = uncounted.exchange(0);
    if (items.empty() && others == 0) return;
    // Only the last kept report matters, since each kept one replaces those before it. Items A and
    // B with 7 uncounted reports add 9 to the population and leave B as the sample.
    const Item* kept = items.empty() ? nullptr : &items.back();
    sample.absorb(static_cast<int64_t>(items.size()) + others, kept ? &kept->key : nullptr,
                  kept ? &kept->context : nullptr);
    // The reports of a second are saved together: a burst of warnings costs
    // one file write, not one each. A process that dies within that second
    // loses only those reports' share of the health sample.
    if (savePending) return;
    savePending = true;
    queue->after(kHealthSaveDelaySeconds, [self] { self->saveIfPending(); });
  }

  void save() {
    foundation::Value data = sample.sampledData();
    if (data.empty()) {
      suite->removeObjectForKey(kHealthMonitorKey);
    } else {
      suite->setObject(data, kHealthMonitorKey);
    }
    suite->synchronize();
  }

  // Several callers may reach this for one batch: the delayed block, a flush, waitUntilIdle() and
  // the destructor. The first one writes and the rest return. Like the flag itself, it belongs to
  // the monitor queue.
  void saveIfPending() {
    if (!savePending) return;
    savePending = false;
    save();
  }

  void load() {
    sample = APMMonitoringSampledData(suite->objectForKey(kHealthMonitorKey));
    // Makes the draws continue from the stored sample: with a loaded population of 12, the next
    // report is kept with a chance of one in 13, not for certain.
    recount();
  }

  // Moves the sample from the standard defaults to the monitor's own suite in two recorded steps:
  // state 0 copies, state 1 deletes the old entry, state 2 is done. The copy is synchronized
  // before the deletion starts, so a process that ends in between still has the data and resumes
  // at the deletion on the next launch.
  void migrate() {
    std::shared_ptr<APMUserDefaults> standard = APMUserDefaults::standardUserDefaults();
    int64_t state = suite->integerForKey(kMigrationStateKey);
    if (state == 0) {
      foundation::Value old = standard->objectForKey(kHealthMonitorKey);
      // A sample that is already in the suite is kept, so repeating this step cannot overwrite it
      // with the older one.
      if (old.isArray() && suite->objectForKey(kHealthMonitorKey).isNull()) suite->setObject(old, kHealthMonitorKey);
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

APMMonitor::APMMonitor(int64_t libraryVersion)
    : APMMonitor(APMLogLevel::Notice, std::make_shared<APMASLLogger>(), libraryVersion) {}

APMMonitor::APMMonitor(APMLogLevel logLevel, std::shared_ptr<APMLogging> logger, int64_t libraryVersion)
    : logLevel_(logLevel), logger_(std::move(logger)), libraryVersion_(libraryVersion) {
  monitorQueue_ = dispatch::Queue::createSerial("APMMonitorQueue");
  monitorQueue_->setTargetQueue(dispatch::Queue::global(dispatch::Priority::Background));
  health_ = std::make_shared<Health>();
  health_->suite = std::make_shared<APMUserDefaults>(kMonitorSuiteName);
  health_->logger = logger_;
  // Queued before any report can be posted, so on the serial queue migration and loading run ahead
  // of every drain. The block holds the health object and not the monitor, which may be destroyed
  // first.
  monitorQueue_->async([health = health_] {
    health->migrate();
    health->load();
  });
  // In a store install the switches below are not consulted, neither the launch arguments nor the
  // stored ones.
  if (APMAEU::isFAS()) return;
  // Must be set before the mode setters run, because they read it to decide whether to leave the
  // shared logger's level alone.
  deferToRUDLogger_ =
      hasAnyArgument({"-RUDDebugDisabled", "-RUDDebugEnabled"}) && runtime::lookUpClass("RUDConfiguration") != nullptr;
  std::shared_ptr<APMUserDefaults> standard = APMUserDefaults::standardUserDefaults();
  // A disabling argument is tested first and wins over both the stored switch and an enabling
  // argument. The setters also update the stored switch, so the choice made by an argument lasts
  // into later launches.
  if (hasAnyArgument({"-noAPMAnalyticsDebugEnabled", "-noRUDAnalyticsDebugEnabled", "-RUDDebugDisabled"})) {
    setDebugModeEnabled(false);
  } else if (standard->boolForKey(kDebugModeKey) ||
             hasAnyArgument({"-APMAnalyticsDebugEnabled", "-RUDAnalyticsDebugEnabled", "-RUDDebugEnabled"})) {
    setDebugModeEnabled(true);
  }
  // Comes after the debug switch because turning verbose logging off falls back to the level that
  // debug mode calls for.
  if (hasAnyArgument({"-APMAnalyticsVerboseLoggingDisabled", "-RUDAnalyticsVerboseLoggingDisabled"})) {
    setVerboseLoggingEnabled(false);
  } else if (standard->boolForKey(kVerboseLoggingKey) ||
             hasAnyArgument({"-APMAnalyticsVerboseLoggingEnabled", "-RUDAnalyticsVerboseLoggingEnabled"})) {
    setVerboseLoggingEnabled(true);
  }
}

APMMonitor::~APMMonitor() {
  // Waits for the queue, so the last reports are merged and saved before the monitor goes. Delayed
  // blocks still waiting hold the health object themselves and find nothing left to do.
  monitorQueue_->sync([health = health_, queue = monitorQueue_] {
    health->drain(health, queue);
    health->saveIfPending();
  });
}

void APMMonitor::setDebugModeEnabled(bool enabled) {
  std::shared_ptr<APMUserDefaults> standard = APMUserDefaults::standardUserDefaults();
  // In a store install a request to enable takes the other branch, which resets the level and
  // removes the stored switch.
  if (enabled && !APMAEU::isFAS()) {
    logLevel_.store(APMLogLevel::Debug);
    if (!deferToRUDLogger_) RULLoggerSetLevel(7);
    standard->setBool(true, kDebugModeKey);
    log(APMLogLevel::Debug, 24000, "Debug mode is on");
    debugModeEnabled_.store(true);
  } else {
    logLevel_.store(APMLogLevel::Notice);
    if (!deferToRUDLogger_) RULLoggerSetLevel(5);
    standard->removeObjectForKey(kDebugModeKey);
    log(APMLogLevel::Debug, 24001, "Debug mode is off");
    debugModeEnabled_.store(false);
  }
}

void APMMonitor::setVerboseLoggingEnabled(bool enabled) {
  std::shared_ptr<APMUserDefaults> standard = APMUserDefaults::standardUserDefaults();
  if (enabled && !APMAEU::isFAS()) {
    logLevel_.store(APMLogLevel::Verbose);
    if (!deferToRUDLogger_) RULLoggerSetLevel(7);
    standard->setBool(true, kVerboseLoggingKey);
    // Printed only when verbose logging was already on: the switch changes
    // after the report.
    log(APMLogLevel::Verbose, 24003, "Verbose logging is on");
    verboseLoggingEnabled_.store(true);
  } else {
    // Debug mode outlives verbose mode: with debug on, the level goes back to Debug, otherwise to
    // Notice.
    APMLogLevel level = debugModeEnabled_.load() ? APMLogLevel::Debug : APMLogLevel::Notice;
    logLevel_.store(level);
    if (!deferToRUDLogger_) RULLoggerSetLevel(APMASLLogger::RULLoggerLevelFromLogLevel(static_cast<int64_t>(level)));
    standard->removeObjectForKey(kVerboseLoggingKey);
    verboseLoggingEnabled_.store(false);
  }
}

void APMMonitor::setLogTag(std::string tag) {
  base::MutexLock lock(tagMutex_);
  logTag_ = std::move(tag);
}

std::string APMMonitor::logTag() const {
  base::MutexLock lock(tagMutex_);
  return logTag_;
}

bool APMMonitor::isSilentLevel(APMLogLevel level) {
  return level == APMLogLevel::ErrorSilent || level == APMLogLevel::WarningSilent || level > APMLogLevel::Verbose;
}

bool APMMonitor::isMonitorableLevel(APMLogLevel level) {
  // Together with isSilentLevel() this splits the levels three ways: plain errors and warnings go
  // to the console only, the sampled kinds to both console and health sample, and the silent kinds
  // to the sample only.
  return level == APMLogLevel::ErrorSampled || level == APMLogLevel::ErrorSilent ||
         level == APMLogLevel::WarningSampled || level == APMLogLevel::WarningSilent || level > APMLogLevel::Verbose;
}

bool APMMonitor::isLoggable(APMLogLevel level) const {
  return !isSilentLevel(level) &&
         RULLoggerAcceptsLevel(APMASLLogger::RULLoggerLevelFromLogLevel(static_cast<int64_t>(level)));
}

bool APMMonitor::wouldReport(APMLogLevel level) const {
  // Also holds for the monitorable levels above Verbose: they reach the health sample only while
  // verbose logging is on.
  if (level >= APMLogLevel::Verbose && !verboseLoggingEnabled_.load(std::memory_order_relaxed)) return false;
  return isMonitorableLevel(level) || isLoggable(level);
}

void APMMonitor::logWithLevel(APMLogLevel level, int64_t code, std::string_view message,
                              std::vector<APMLogContext> contexts) {
  if (!wouldReport(level)) return;
  report(level, code, message, std::move(contexts));
}

void APMMonitor::report(APMLogLevel level, int64_t code, std::string_view message,
                        std::vector<APMLogContext> contexts) {
  if (isLoggable(level)) {
    // The console back end queues its lines itself (the shared logger
    // writes on its own serial queue), so the line goes to it from here: a
    // second hop through the monitor queue would only add a thread wake-up.
    logger_->logMessage(stringWithLogMessage(message, contexts, encodeContexts_.load()), logTag(), code,
                        static_cast<int64_t>(level));
  }
  if (!isMonitorableLevel(level)) return;
  // The draw comes before any text is built, so a report that is not kept skips the encoding below
  // and leaves only a count.
  if (!health_->count()) {
    health_->postCountOnly(monitorQueue_, health_);
    return;
  }
  Health::Item item;
  // The sample always takes the encoded form, whatever encodeContexts_ says for the console, so
  // string contexts appear in it as "-" and not as their text.
  item.context = encodedStringWithContextArray(contexts, false);
  std::vector<foundation::Error> errors;
  for (const APMLogContext& entry : contexts)
    if (const foundation::Error* error = entry.error()) errors.push_back(*error);
  std::string fromErrors = APMMonitorContextFromErrors(errors);
  // Adds the monitor contexts carried by engine errors: an engine error with the context "7"
  // yields its domain, a comma and "7". The text before the comma is never empty here, as an error
  // encodes to its domain or "-".
  if (!fromErrors.empty()) item.context += "," + fromErrors;
  item.key = monitoringDataKeyWithMessage(message, level, libraryVersion_);
  health_->post(std::move(item), monitorQueue_, health_);
}

std::optional<std::string> APMMonitor::monitoringDataForDispatchWithSamplePeriod(double period,
                                                                                 double lastSampledTimestamp) {
  std::optional<std::string> result;
  monitorQueue_->sync([&] {
    health_->drain(health_, monitorQueue_);
    bool hadSample = !health_->sample.empty();
    result = health_->sample.monitoringDataForDispatchWithSamplePeriod(period, lastSampledTimestamp);
    // The sample was handed out just now. The reporters' count is brought back in line with the
    // emptied sample, and the stored copy is removed at once so that a restart does not dispatch
    // it again.
    if (hadSample && health_->sample.empty()) {
      health_->recount();
      health_->save();
    }
  });
  return result;
}

void APMMonitor::clearMonitoringData() {
  monitorQueue_->sync([&] {
    health_->drain(health_, monitorQueue_);  // reports made before the call go with the sample
    std::shared_ptr<APMUserDefaults> standard = APMUserDefaults::standardUserDefaults();
    // Removes the stored debug switch only; a debug mode that is already on stays on for this
    // process.
    standard->removeObjectForKey(kDebugModeKey);
    standard->removeObjectForKey(kHealthMonitorKey);
    health_->suite->removeObjectForKey(kHealthMonitorKey);
    // Reads back the key removed above, which empties the sample and resets the reporters' count
    // with it.
    health_->load();
  });
}

foundation::Value APMMonitor::sampledData() {
  foundation::Value data;
  monitorQueue_->sync([&] {
    health_->drain(health_, monitorQueue_);
    data = health_->sample.sampledData();
  });
  return data;
}

void APMMonitor::waitUntilIdle() {
  // Blocks until the queue has run this, so it must not be called from a block on the monitor
  // queue.
  monitorQueue_->sync([health = health_, queue = monitorQueue_] {
    health->drain(health, queue);
    health->saveIfPending();
  });
}

std::string APMMonitor::stringWithLogMessage(std::string_view message, const std::vector<APMLogContext>& contexts,
                                             bool encodeContexts) {
  std::string text = message.empty() ? std::string("(Message was empty)") : std::string(message);
  if (contexts.empty()) return text;
  // With "Failed" and the contexts 345 and "abc" the encoded form is "Failed: 100...999, -". The
  // plain form below prints the values' own descriptions.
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

std::string APMMonitor::encodedStringWithContextArray(const std::vector<APMLogContext>& contexts, bool insertSpaces) {
  std::string text;
  bool first = true;
  for (const APMLogContext& context : contexts) {
    if (!first) text += insertSpaces ? ", " : ",";
    first = false;
    text += encodedStringWithContextObject(context);
  }
  return text;
}

// Reduces a context to a coarse form that leaves out its content: errors give their domain without
// code or description, exceptions a symbol or type name, strings "-", and values of other types
// "?". Numbers keep their size but not their digits.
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
  // Negating the smallest int64 directly would overflow. Adding 1 before the negation and again
  // afterwards as unsigned gives 9223372036854775808 without leaving the range.
  uint64_t magnitude = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  // Numbers from -99 to 99 are written exactly; larger ones are replaced by their range.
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
    // For negative numbers the bounds swap places, so the range still runs from lower to higher.
    std::snprintf(text, sizeof text, "-%" PRIu64 "...-%" PRIu64, top, p);
  }
  return text;
}

std::string APMMonitor::lastAPMSymbolFromException(const APMException& exception) {
  return engineSymbol(exception).value_or(exception.name);
}

// Looks for the first stack line, in list order, whose symbol contains "apm" in any letter case.
// The first two lines are always skipped, and a list of two or fewer gives no answer, in which
// case callers fall back to the exception's name or to its reason alone.
std::optional<std::string> APMMonitor::engineSymbol(const APMException& exception) {
  const auto& lines = exception.callStackSymbols;
  if (lines.size() <= 2) return std::nullopt;
  for (size_t i = 2; i < lines.size(); ++i) {
    std::istringstream words(lines[i]);
    std::vector<std::string> parts;
    for (std::string part; words >> part;) parts.push_back(part);
    if (parts.size() <= 4) continue;
    // A symbol may hold one space. "3 App 0x1f APMStart + 12" has "+" as its fifth word and gives
    // "APMStart", while "3 App 0x1f -[APMFoo bar] + 12" needs the fourth and fifth words joined.
    std::string symbol = parts[4] == "+" ? parts[3] : parts[3] + " " + parts[4];
    std::string lower = symbol;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("apm") != std::string::npos) return symbol;
  }
  return std::nullopt;
}

std::string APMMonitor::monitoringDataKeyWithMessage(std::string_view message, APMLogLevel level,
                                                     int64_t libraryVersion) {
  // An error "Failed" from library version 5 gives "1E_5:Failed". The message goes in as written,
  // unlike the contexts.
  return std::string("1") + levelLetter(level) + "_" + std::to_string(libraryVersion) + ":" + std::string(message);
}

std::optional<std::string> APMMonitor::logLevelDescriptionFromLogLevel(APMLogLevel level) {
  if (level >= APMLogLevel::Error && level <= APMLogLevel::ErrorSilent) return "ERROR";
  if (level >= APMLogLevel::Warning && level <= APMLogLevel::WarningSilent) return "WARNING";
  if (level == APMLogLevel::Notice) return "NOTICE";
  if (level == APMLogLevel::Debug) return "DEBUG";
  // Verbose has no description, nor does any other level not named above.
  return std::nullopt;
}

}  // namespace tessera
