/*
 * Runs the experiment fetch cycle on a serial worker queue: open the database, tidy and read the
 * stored snapshots, set an alarm, post the request, store the answer as pending snapshots and set
 * the next alarm. Three stored times (last success, last failure, last backoff) decide when the
 * next fetch is due, so the plan outlives the process. startTaskManager has to come first, since
 * it opens database_; work queued before it finds no database. A delegate set after the start-up
 * block has run misses the stored snapshots. Queued blocks hold the manager weakly, and stopped_
 * ends planning at termination.
 */
#include "measurement/experiments/APMETaskManager.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMFileUtil.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/experiments/APMEExperimentRequestBuilder.h"
#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMEMonitor.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Shutdown.h"
#include "platform/ui/Application.h"
#include "support/utilities/RULGzip.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {

using foundation::Error;
using foundation::Value;
using measurement::APMPBExperimentResponse;
using measurement::APMPBSdkResponse;
using measurement::APMPBSnapshot;

namespace {

// Four hours between fetches, the first one 10 s after start, twelve hours
// of quiet after the service asked for it.
constexpr double kFetchInterval = 14400;
constexpr double kInitialFetchDelay = 10;
constexpr double kBackoffInterval = 43200;
// The wait doubles from this step: 1800, 3600, 7200, 14400, 28800 and 57600 s. Added up, the six
// retries fall 1800, 5400, 12600, 27000, 55800 and 113400 s after the base time.
constexpr double kRetryStep = 1800;
constexpr int kRetryCount = 6;
// Delay used for a fetch that is due now or overdue.
constexpr double kMinimumDelay = 0.001;

// "<name, N bytes>" of a message, for log lines.
std::string describe(const measurement::NANOMessageBase* message) {
  if (!message) return "(none)";
  // The message is serialized just to count its bytes, so callers ask wouldReport before they
  // build a verbose line with this.
  Value bytes = message->protoBuffer();
  return std::string("<") + message->messageID() + ", " + std::to_string(bytes.isData() ? bytes.asData().size() : 0) +
         " bytes>";
}

}  // namespace

// Trailing slashes are taken off the service address before the path is appended. An empty result
// means there is no address; init then makes no network, and a fetch ends as a failed one.
std::string APMETaskManager::experimentEndpointAddress() {
  std::optional<std::string> base = RULServiceEndpoints::addressForService(RULServiceMeasurement);
  if (!base || base->empty()) return {};
  std::string address = *base;
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address + kAPMEExperimentPath;
}

std::shared_ptr<APMETaskManager> APMETaskManager::init() {
  auto queue = dispatch::Queue::createSerial("APMExperimentWorkerQueue");
  // The queue stays serial, so its blocks do not overlap, while they run at background priority.
  queue->setTargetQueue(dispatch::Queue::global(dispatch::Priority::Background));
  auto alarm = std::make_shared<APMAlarm>(queue, "APMExperimentAlarm");
  const std::string address = experimentEndpointAddress();
  std::shared_ptr<RULNetwork> network = address.empty() ? nullptr : RULNetwork::createWithReachabilityHost(address);
  auto storage = std::make_shared<APMUserDefaults>(kAPMEExperimentSuiteName);
  std::shared_ptr<APMETaskManager> manager =
      initWithQueue(std::move(queue), std::move(alarm), std::move(network), std::move(storage),
                    APMApplicationSupportPath(kAPMEDatabaseFileName), base::Clock::current()->wallTime());
  // The termination step is held by the application; a weak pointer keeps it from holding the
  // manager alive as well.
  std::weak_ptr<APMETaskManager> weak = manager;
  ui::Application::sharedApplication()->addTerminationStep("the experiment task manager", [weak](double seconds) {
    if (auto self = weak.lock()) self->finishForTermination(seconds);
  });
  return manager;
}

void APMETaskManager::finishForTermination(double seconds) {
  // No fetch is planned or answered any more: one cut short by the end of
  // the process is neither a success nor a failure, and the next launch
  // plans afresh from the stored times.
  stopped_.store(true);
  // The flag is set before this block is queued, so blocks still waiting in the queue already see
  // it. The cancel runs on the worker queue, in order with the blocks that set the alarm, and is
  // queued before the wait so that the wait covers it too.
  queue_->async([alarm = alarm_] { alarm->cancel(); });
  dispatch::waitForEarlierBlocks(*queue_, seconds);
}

std::shared_ptr<APMETaskManager> APMETaskManager::initWithQueue(std::shared_ptr<dispatch::Queue> queue,
                                                                std::shared_ptr<APMAlarm> alarm,
                                                                std::shared_ptr<RULNetwork> network,
                                                                std::shared_ptr<APMUserDefaults> persistedStorage,
                                                                std::string databasePath, double initTimestamp) {
  // This factory stores what it is given: no database is opened and no fetch is planned until
  // startTaskManager. The init time matters later, as the base of the retries when no success time
  // is stored.
  std::shared_ptr<APMETaskManager> manager(new APMETaskManager());
  manager->queue_ = std::move(queue);
  manager->alarm_ = std::move(alarm);
  manager->network_ = std::move(network);
  manager->storage_ = std::move(persistedStorage);
  manager->databasePath_ = std::move(databasePath);
  {
    base::MutexLock lock(manager->mutex_);
    manager->initializationTimestamp_ = initTimestamp;
  }
  return manager;
}

APMETaskManager::~APMETaskManager() = default;

std::shared_ptr<APMETaskManagerDelegate> APMETaskManager::delegate() const {
  base::MutexLock lock(mutex_);
  // The caller gets a strong pointer, so the delegate cannot go away in the middle of a call; null
  // when it is unset or already gone. The lock is released before the caller uses it, which lets
  // the delegate call back into the manager's getters.
  return delegate_.lock();
}

void APMETaskManager::setDelegate(std::weak_ptr<APMETaskManagerDelegate> delegate) {
  base::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

bool APMETaskManager::hasMadeInitialFetch() const {
  base::MutexLock lock(mutex_);
  return hasMadeInitialFetch_;
}

void APMETaskManager::setHasMadeInitialFetch(bool made) {
  base::MutexLock lock(mutex_);
  // Setting this back to false makes the next plan use the start-up rule again: no earlier than 10
  // s from now, and the failure time ignored.
  hasMadeInitialFetch_ = made;
}

double APMETaskManager::initializationTimestamp() const {
  base::MutexLock lock(mutex_);
  return initializationTimestamp_;
}

void APMETaskManager::setInitializationTimestamp(double timestamp) {
  base::MutexLock lock(mutex_);
  initializationTimestamp_ = timestamp;
}

void APMETaskManager::dispatchAsyncOnWorkerQueue(std::function<void()> block) { queue_->async(std::move(block)); }

void APMETaskManager::dispatchSyncOnWorkerQueue(const std::function<void()>& block) { queue_->sync(block); }

// --- start-up ------------------------------------------------------------------

void APMETaskManager::startTaskManager() {
  // A weak pointer, so a block still in the queue does not prolong the manager's life; if the
  // manager is gone, the block does nothing.
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  dispatchAsyncOnWorkerQueue([weakSelf] {
    if (auto self = weakSelf.lock()) self->startTaskManagerOnWorkerQueue();
  });
}

void APMETaskManager::startTaskManagerOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("startTaskManagerOnWorkerQueue");
  database_ = APMEDatabase::initWithPath(databasePath_);
  // Without a database the start ends here: the delegate is not called and no fetch is planned.
  if (!database_) return;
  // The stored snapshots reach the delegate before the first fetch is planned. Planning goes ahead
  // even if the upkeep fails, since that is logged inside and not reported back.
  fetchAllSnapshotsOnWorkerQueue();
  scheduleFetchingExperimentsOnWorkerQueue();
}

void APMETaskManager::fetchAllSnapshotsOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("fetchAllSnapshotsOnWorkerQueue");
  if (!database_) return;
  // Both upkeep steps run in one transaction, and a false from the first skips the second. The
  // reads further down come after it, so they see the tidied state.
  const bool committed = database_->performTransaction([this] {
    Error error;
    if (!database_->deleteStaleActivatedSnapshots(&error)) {
      if (error.isSet())
        APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 820006, "Cannot delete stale activated snapshots. Error",
                                    error);
      return false;
    }
    if (!database_->activatePendingSnapshotsAutomatically(&error)) {
      if (error.isSet())
        APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 820007,
                                    "Cannot activate pending snapshots automatically. Error", error);
      return false;
    }
    return true;
  });
  // After failed upkeep the delegate is not given the stored snapshots, as they may still include
  // stale ones.
  if (!committed) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 820008, "Failed to start the task manager");
    return;
  }
  APMEManager::monitor()->log(APMLogLevel::Verbose, 820009, "Successfully start the task manager");
  std::shared_ptr<APMETaskManagerDelegate> target = delegate();
  if (!target) return;
  // One row per read, so the three share a loop. The order of the rows must match the argument
  // order of the delegate call below: activated, pending, launched.
  struct Read {
    std::optional<Snapshots> (APMEDatabase::*fetch)(Error*);
    int64_t code;
    const char* message;
  };
  const Read reads[] = {
      {&APMEDatabase::fetchAllActivatedSnapshots, 820010, "Error in fetching all activated snapshots. Error"},
      {&APMEDatabase::fetchAllPendingSnapshots, 820011, "Error in fetching all pending snapshots. Error"},
      {&APMEDatabase::fetchAllLaunchedSnapshots, 820012, "Error in fetching all launched snapshots. Error"},
  };
  std::optional<Snapshots> results[3];
  for (int i = 0; i < 3; ++i) {
    Error error;
    results[i] = (database_.get()->*reads[i].fetch)(&error);
    // A failed read leaves its result without a value, which the delegate can tell from an empty
    // list, and the other reads still run.
    if (!results[i] && error.isSet())
      APMEManager::monitor()->log(APMLogLevel::ErrorSilent, reads[i].code, reads[i].message, error);
  }
  target->taskManagerDidStartWithActivatedSnapshots(*this, results[0], results[1], results[2]);
}

// --- schedule ------------------------------------------------------------------

double APMETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccessfulTimestamp,
                                                             double lastFailedTimestamp) {
  // Worked example with a current time of 1000000: a success at 990000 gives 1004400 as the next
  // time, while one at 1003600, in the future, is mirrored to 996400 and gives 1010800. A success
  // time of 0 comes out as exactly 0, which the test for a missing success below relies on.
  const double current = base::Clock::current()->wallTime();
  // A success time in the future (the clock was set back) counts as that far
  // in the past.
  const double success = current - std::fabs(lastSuccessfulTimestamp - current);
  const double next = success + kFetchInterval;
  {
    // The first call has a side effect: it uses up the start-up rule, so a second call with the
    // same times can answer differently. Reading and setting the flag under one lock gives that
    // rule to a single caller. It keeps a launch from fetching within its first 10 s but still
    // honours a recent success: with a next time of 1004400 at 1000000, the later 1004400 wins
    // over 1000010.
    base::MutexLock lock(mutex_);
    if (!hasMadeInitialFetch_) {
      hasMadeInitialFetch_ = true;
      return std::max(current + kInitialFetchDelay, next);
    }
  }
  // Zero or less counts as no failure on record, so the plain four-hour interval applies.
  if (lastFailedTimestamp <= 0) return next;
  // Retries count from the time the regular fetch was due, or from the initialization time when
  // there has been no success.
  double retry = success == 0 ? initializationTimestamp() : next;
  // The first step later than the last failure is the next try. With a base of 1000000 and a
  // failure at 1002000, the step at 1001800 has passed, so the answer is 1005400. A failure at
  // 1113400 or later is past the last step.
  for (int i = 0; i < kRetryCount; ++i) {
    retry += kRetryStep * static_cast<double>(1 << i);
    if (retry > lastFailedTimestamp) return retry;
  }
  // Zero tells the scheduler that the retries are used up.
  return 0;
}

void APMETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("scheduleFetchingExperimentsOnWorkerQueue");
  // Stops the cycle at termination, even when the call comes from a block that was already queued.
  if (stopped_.load()) return;
  double fetchTime = fetchTimeFromLastSuccessfulTimestamp(storage_->doubleForKey(kAPMEFetchSuccessTimestampKey),
                                                          storage_->doubleForKey(kAPMEFetchFailureTimestampKey));
  // The retries are used up, so no alarm is set and the cycle rests until reset or a new start
  // plans again. With the success time removed, later retries count from the initialization time
  // instead of the old success.
  if (std::fabs(fetchTime) < DBL_EPSILON) {
    storage_->removeObjectForKey(kAPMEFetchSuccessTimestampKey);
    APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 820024,
                                "Network attempted too many times. Will not schedule new network.");
    return;
  }
  const double current = base::Clock::current()->wallTime();
  // An alarm that fires no later than the new time is kept, so repeated calls do not push a fetch
  // back. With an alarm at 1005000, a new time of 1009000 changes nothing, while 1002000 goes on
  // to set the alarm again.
  if (std::optional<foundation::Date> pending = alarm_->scheduledTimestamp();
      pending && pending->timeIntervalSince1970() <= fetchTime) {
    APMEManager::monitor()->log(APMLogLevel::Verbose, 820017,
                                "Do not schedule a fetch task. Task already exists. Will be executed in seconds",
                                pending->timeIntervalSince1970() - current);
    return;
  }
  // The null test tells a missing backoff from a stored number.
  if (!storage_->objectForKey(kAPMEFetchBackoffTimestampKey).isNull()) {
    const double backoff = storage_->doubleForKey(kAPMEFetchBackoffTimestampKey);
    // Backoff can move a fetch later but not earlier. After one stored at 1000000, a fetch due at
    // 1001800 moves to 1043200, and one due at 1050000 stays where it is.
    if (current - backoff < kBackoffInterval) fetchTime = std::max(fetchTime, backoff + kBackoffInterval);
  }
  double delay = fetchTime - current;
  // An overdue fetch gives a negative delay, for example after the process was not running for a
  // day; it runs almost at once.
  if (std::fabs(delay) < DBL_EPSILON || delay < 0) delay = kMinimumDelay;
  // The manager owns the alarm and the alarm keeps this block, so a strong pointer here would form
  // a cycle.
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  alarm_->runAfterDelay(delay, [weakSelf] {
    std::shared_ptr<APMETaskManager> self = weakSelf.lock();
    if (!self) return;
    // The vote is taken when the fetch is due, not when it is planned: the
    // first plan of a launch comes before the engine's clients have
    // registered, and a vote taken then would put the first fetch of a
    // fresh install off by hours without a request sent.
    std::shared_ptr<APMETaskManagerDelegate> target = self->delegate();
    // With no delegate there is no one to object, so the fetch goes ahead.
    if (!target || target->taskManagerShouldFetchExperiments(*self)) {
      self->fetchExperiments();
    } else {
      self->postponeFetchExperiments();
    }
  });
}

void APMETaskManager::postponeFetchExperiments() {
  // Nothing was fetched, but the time is stored as a success so that the next vote comes a full
  // interval later: refused at 1000000, asked again at 1014400. Clearing the failure and backoff
  // times keeps old trouble from altering that plan. Must run on the worker queue, as the
  // scheduler does.
  storage_->setDouble(base::Clock::current()->wallTime(), kAPMEFetchSuccessTimestampKey);
  storage_->removeObjectForKey(kAPMEFetchFailureTimestampKey);
  storage_->removeObjectForKey(kAPMEFetchBackoffTimestampKey);
  scheduleFetchingExperimentsOnWorkerQueue();
}

// --- exchange ------------------------------------------------------------------

void APMETaskManager::fetchExperiments() {
  if (stopped_.load()) return;
  std::unique_ptr<measurement::APMPBExperimentRequest> request =
      APMEExperimentRequestBuilder::sharedInstance()->request();
  Value bytes = request ? request->protoBuffer() : Value();
  if (APMEManager::monitor()->wouldReport(APMLogLevel::Verbose))
    APMEManager::monitor()->log(APMLogLevel::Verbose, 820001, "Fetching new experiments. Request",
                                describe(request.get()));
  // The address is looked up afresh for each fetch, while network_ was made once, when the manager
  // was created.
  std::optional<foundation::Url> url = foundation::Url::fromString(experimentEndpointAddress());
  if (!network_ || !url) {
    // Nowhere to send it: a failed fetch, retried by the schedule.
    handleFetchingExperimentsResponse(nullptr, std::nullopt, std::nullopt);
    return;
  }
  // A request under way does not keep the manager alive; an answer that arrives after it has gone
  // is dropped.
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  const RULNetwork::Data payload = bytes.isData() ? bytes.asData() : RULNetwork::Data();
  // The worker queue is passed along for the answer, because handling it touches database_ and
  // plans the next fetch.
  network_->postURL(*url, payload, queue_, false,
                    [weakSelf](std::shared_ptr<const net::HttpUrlResponse> response, std::optional<RULNetwork::Data> data,
                               std::optional<Error> error) {
                      std::shared_ptr<APMETaskManager> self = weakSelf.lock();
                      if (!self || self->stopped_.load()) return;
                      std::optional<RULNetwork::Data> body;
                      // An answer without a body, as with status 204, skips inflating and so logs
                      // no inflate error.
                      if (data && !data->empty()) {
                        Error inflateError;
                        body = rul_dataByInflatingGzippedData(*data, &inflateError);
                        if (!body && inflateError.isSet())
                          APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 820023,
                                                      "Cannot inflate downloaded experiment data. Error", inflateError);
                      }
                      self->handleFetchingExperimentsResponse(response, body, error);
                    });
}

void APMETaskManager::handleFetchingExperimentsResponse(const std::shared_ptr<const net::HttpUrlResponse>& response,
                                                        const std::optional<std::vector<uint8_t>>& data,
                                                        const std::optional<Error>& error) {
  // No response at all gives status 0, which falls into the failure branch below.
  const int64_t status = response ? response->statusCode() : 0;
  const double current = base::Clock::current()->wallTime();
  // A transfer that failed after the status arrived is no success: the
  // answer is not all there.
  if (!error && (status == 200 || status == 204)) {
    std::unique_ptr<APMPBExperimentResponse> message =
        APMPBExperimentResponse::createWithBuffer(data ? Value(*data) : Value());
    if (APMEManager::monitor()->wouldReport(APMLogLevel::Verbose))
      APMEManager::monitor()->log(APMLogLevel::Verbose, 820003, "Successful fetch. Got network response. Code, data",
                                  status, describe(message.get()));
    // The success is stored before the content is looked at, so trouble with a snapshot or with
    // the database does not start the retries; the next fetch comes after the usual interval.
    // Removing the failure time ends a running series of retries.
    storage_->setDouble(current, kAPMEFetchSuccessTimestampKey);
    storage_->removeObjectForKey(kAPMEFetchFailureTimestampKey);
    storage_->removeObjectForKey(kAPMEFetchBackoffTimestampKey);
    std::optional<Snapshots> snapshots = experimentSnapshotsFromExperimentResponse(message.get());
    std::optional<Errors> errors = errorsFromExperimentResponse(message.get());
    if (snapshots && !snapshots->empty()) {
      Error storeError;
      if (!database_ || !database_->upsertPendingExperimentSnapshots(*snapshots, &storeError)) {
        APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 820022,
                                    "Cannot upsert pending snapshots. Error, snapshots", storeError,
                                    static_cast<int64_t>(snapshots->size()));
      }
    }
    // The delegate hears of a finished fetch even when it brought nothing or storing failed;
    // missing lists are passed as empty ones. A failed fetch is not reported to it.
    if (std::shared_ptr<APMETaskManagerDelegate> target = delegate()) {
      target->taskManagerDidFinishFetchingExperimentSnapshots(*this, snapshots.value_or(Snapshots()),
                                                              errors.value_or(Errors()));
    }
  } else {
    // This time picks the next retry step. A regular fetch due at 1000000 that fails at 1000005 is
    // tried again at 1001800, and if that fails at 1001805, at 1005400.
    storage_->setDouble(current, kAPMEFetchFailureTimestampKey);
    // 503 (service unavailable) and 429 (too many requests) ask the client to hold off, so the
    // twelve-hour quiet applies on top of the retry step.
    if (status == 503 || status == 429) storage_->setDouble(current, kAPMEFetchBackoffTimestampKey);
    APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 820002,
                                "Network fetch failed. Will retry later. Code, error", status,
                                error ? APMLogContext(*error) : APMLogContext(Value()));
  }
  // Success and failure both end here; without this call no alarm would be set and fetching would
  // stop after one exchange.
  scheduleFetchingExperimentsOnWorkerQueue();
}

std::optional<APMETaskManager::Snapshots> APMETaskManager::experimentSnapshotsFromExperimentResponse(
    const APMPBExperimentResponse* response) {
  // No response gives no value, as opposed to the empty list of a response that holds no
  // snapshots.
  if (!response) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 820015,
                                "Cannot create experiment snapshots from nil response");
    return std::nullopt;
  }
  std::vector<std::unique_ptr<APMPBSnapshot>> messages = measurement::NANOGetArray<APMPBSnapshot>(response, 0);
  // Snapshots listed directly in slot 0 take precedence; the per-SDK answers in slot 1 are read
  // for snapshots when that list is empty.
  if (messages.empty()) {
    for (const auto& sdkResponse : measurement::NANOGetArray<APMPBSdkResponse>(response, 1)) {
      std::unique_ptr<APMPBSnapshot> snapshot = measurement::NANOGetMessage<APMPBSnapshot>(sdkResponse.get(), 2);
      if (!snapshot) continue;
      Value name = measurement::NANOGetString(sdkResponse.get(), 0);
      // The name on the SDK's answer replaces the one inside its snapshot. When it is missing or
      // empty the snapshot keeps its own, and one left with no name is refused below.
      if (name.isString() && !name.asString().empty()) measurement::NANOSetString(snapshot.get(), 0, name);
      messages.push_back(std::move(snapshot));
    }
  }
  Snapshots snapshots;
  for (const auto& message : messages) {
    // A snapshot that cannot be made is logged and left out; the others are still returned.
    if (std::shared_ptr<APMESnapshot> snapshot = APMESnapshot::initWithProtobuf(*message)) {
      snapshots.push_back(std::move(snapshot));
    } else {
      APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 820016, "Cannot create a snapshot from the proto");
    }
  }
  return snapshots;
}

std::optional<APMETaskManager::Errors> APMETaskManager::errorsFromExperimentResponse(
    const APMPBExperimentResponse* response) {
  if (!response) return std::nullopt;
  Errors errors;
  for (const auto& sdkResponse : measurement::NANOGetArray<APMPBSdkResponse>(response, 1)) {
    // Tells an answer without a status from one whose status is set.
    if (!measurement::NANOHasField(sdkResponse.get(), 1)) continue;
    const int32_t status = measurement::NANOGetInt32(sdkResponse.get(), 1);
    Value name = measurement::NANOGetString(sdkResponse.get(), 0);
    // Status 0 is no error, and without a name there is no key to file the error under.
    if (status == 0 || !name.isString() || name.asString().empty()) continue;
    // Statuses 1, 2 and 3 become codes -2, -3 and -4; other nonzero values, such as 7, become -1.
    const int64_t code = (status >= 1 && status <= 3) ? -(static_cast<int64_t>(status) + 1) : -1;
    // When one SDK has several failing answers, the last one is kept.
    errors.insert_or_assign(name.asString(), Error(kAPMEExperimentErrorDomain, code));
  }
  return errors;
}

std::optional<APMETaskManager::Snapshots> APMETaskManager::experimentSnapshotsFromData(
    const std::vector<uint8_t>& data) {
  if (data.empty()) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 820025, "Cannot create experiment snapshots from empty data");
    return std::nullopt;
  }
  // The bytes are parsed as they stand, without the gzip step that a fetched body goes through, so
  // callers must pass inflated data.
  std::unique_ptr<APMPBExperimentResponse> message = APMPBExperimentResponse::createWithBuffer(Value(data));
  return experimentSnapshotsFromExperimentResponse(message.get());
}

// --- work for the manager --------------------------------------------------------

void APMETaskManager::activatePendingSnapshot(const std::shared_ptr<APMESnapshot>& snapshot, double timestamp) {
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  dispatchAsyncOnWorkerQueue([weakSelf, snapshot, timestamp] {
    std::shared_ptr<APMETaskManager> self = weakSelf.lock();
    if (!self) return;
    if (!snapshot) {
      APMEManager::monitor()->log(APMLogLevel::Error, 820013, "Cannot activate an empty snapshot");
      return;
    }
    // The queue is serial, so a call made after startTaskManager finds the database already
    // opened; with none, the activation is dropped without a log line.
    if (!self->database_) return;
    // The block captures by reference, which holds because the transaction runs it before
    // returning its result. Its return value says whether the activation succeeded.
    self->database_->performTransaction([&] {
      Error error;
      if (self->database_->activateSnapshot(snapshot, timestamp, &error)) return true;
      if (error.isSet())
        APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 820014, "Cannot activate snapshot for SDK Name. Error",
                                    snapshot->SDKName(), error);
      return false;
    });
  });
}

void APMETaskManager::resetToDefaultsForSDKName(const std::string& SDKName) {
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  // The name is copied into the block, since the caller's string may be gone by the time it runs.
  dispatchAsyncOnWorkerQueue([weakSelf, SDKName] {
    std::shared_ptr<APMETaskManager> self = weakSelf.lock();
    if (!self) return;
    if (SDKName.empty()) {
      APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 820018, "Cannot reset to defaults for empty SDK name");
      return;
    }
    if (!self->database_) return;
    Error error;
    // Deletes the activated experiments of this one SDK; the stored fetch times are not touched,
    // so the fetch plan stays as it was.
    if (!self->database_->deleteActivatedExperimentsOfSDKName(SDKName, &error) && error.isSet())
      APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 820019,
                                  "Cannot reset to defaults in the database. SDK Name, error", SDKName, error);
  });
}

void APMETaskManager::upsertPendingSnapshots(const Snapshots& snapshots) {
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  // The list is copied but the snapshots in it are shared, so the delegate later gets the same
  // objects the caller passed.
  dispatchAsyncOnWorkerQueue([weakSelf, snapshots] {
    std::shared_ptr<APMETaskManager> self = weakSelf.lock();
    if (!self) return;
    if (snapshots.empty()) {
      APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 820020, "Cannot upsert empty pending snapshot list");
      return;
    }
    Error error;
    // The delegate is told after the snapshots are stored, not before. A missing database takes
    // the failure branch too, with an error that was not set.
    if (self->database_ && self->database_->upsertPendingExperimentSnapshots(snapshots, &error)) {
      if (auto target = self->delegate()) target->taskManagerDidUpsertPendingSnapshots(*self, snapshots);
    } else {
      APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 820021,
                                  "Cannot upsert pending snapshots into the database. Error", error);
    }
  });
}

void APMETaskManager::reset() {
  std::weak_ptr<APMETaskManager> weakSelf = weak_from_this();
  dispatchAsyncOnWorkerQueue([weakSelf] {
    std::shared_ptr<APMETaskManager> self = weakSelf.lock();
    if (!self) return;
    if (self->database_) self->database_->reset();
    // Removing the times lifts the backoff and ends the retries. With a success time read as 0 the
    // next fetch lies in the past, so it runs after the minimum delay, or after 10 s if this
    // manager has not planned one yet.
    self->storage_->removeObjectForKey(kAPMEFetchBackoffTimestampKey);
    self->storage_->removeObjectForKey(kAPMEFetchFailureTimestampKey);
    self->storage_->removeObjectForKey(kAPMEFetchSuccessTimestampKey);
    // Without a database this process fetches nothing, reset or not.
    if (self->database_) self->scheduleFetchingExperimentsOnWorkerQueue();
  });
}

}  // namespace tessera
