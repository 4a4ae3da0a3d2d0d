/*
 * Takes a target with its upload conditions, has the storage form a batch of matching events,
 * posts it as one request, and then deletes the events or puts them back according to the answer.
 * uploadTarget leads through batchToUploadForTarget to uploadBatchWithID and handleURLResponse,
 * with asynchronous callbacks in between. The mutable upload state belongs to the serial
 * uploaderQueue_, and isCurrentlyUploading_ lets one batch through at a time. A target refused for
 * that reason is remembered and started again when the upload ends. Server errors and waits
 * requested by the service hold later attempts back.
 */
#include "transport/RDTCCTUploader.h"

#include <pb_decode.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/Log.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/net/UrlError.h"
#include "platform/net/UrlRequest.h"
#include "platform/net/UrlSession.h"
#include "platform/net/UrlSessionConfiguration.h"
#include "platform/net/UrlSessionDelegate.h"
#include "platform/net/UrlSessionTask.h"
#include "support/utilities/RULServiceEndpoints.h"
#include "transport/RDTCCTCompressionHelper.h"
#include "transport/RDTCCTNanopbHelpers.h"
#include "transport/RDTCORClock.h"
#include "transport/RDTCORConsoleLogger.h"
#include "transport/RDTCORPlatform.h"
#include "transport/RDTCORRegistrar.h"
#include "transport/RDTCORStorageFiles.h"

namespace tessera {
namespace {

constexpr const char* kTransportVersion = "8.1.0";
constexpr const char* kUploaderVersion = "8.1.0";

// Function-local statics are built on first use, so the order of static initialisation does not
// matter. The slot below may be touched only with this mutex held.
std::mutex& testServerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<foundation::Url>& testServerSlot() {
  static std::optional<foundation::Url> url;
  return url;
}

const char* targetWord(RDTCORTarget target) {
  switch (target) {
    case kRDTCORTargetCCT: return "cct";
    case kRDTCORTargetFLL: return "fll";
    case kRDTCORTargetCSH: return "csh";
    case kRDTCORTargetINT: return "int";
    default: return "unknown";
  }
}

// Null means the target has no service; serverURLForTarget passes that on as no address, and no
// request is made.
const char* serviceForTarget(RDTCORTarget target) {
  switch (target) {
    case kRDTCORTargetCCT: return RULServiceEventCollectionCCT;
    case kRDTCORTargetFLL: return RULServiceEventCollectionFLL;
    case kRDTCORTargetCSH: return RULServiceEventCollectionCSH;
    case kRDTCORTargetINT: return RULServiceEventCollectionINT;
    default: return nullptr;
  }
}

// printf into a string of whatever length the values need.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = base::Log::format(format, args);
  va_end(args);
  return text;
}

// A span of time as a person reads it, whatever its size: a damaged value
// may hold any number, and a line must neither spell out a hundred digits
// nor be cut.
std::string readableSpan(double seconds) {
  // The unit changes before the number grows long: 119 s stays in seconds, 7200 s reads "2.0
  // hours", 172800 s reads "2.0 days". The last format switches to an exponent for large values,
  // so even 1e300 s stays short, as "3.17e+292 years".
  if (seconds < 120) return formatted("%.0f s", seconds);
  if (seconds < 2 * 86400.0) return formatted("%.1f hours", seconds / 3600.0);
  if (seconds < 10000 * 86400.0) return formatted("%.1f days", seconds / 86400.0);
  return formatted("%.3g years", seconds / (365.25 * 86400.0));
}

// Reads the stored start of a run of server errors into *since, or says
// what is wrong with it: a start is 8 bytes, a finite number of seconds since
// 1970, not in the future (the clock may have been set back) and not before
// the oldest event still stored could have been stored.
std::string serverErrorRunStartDamage(const std::vector<uint8_t>& stored, double now, double* since) {
  // An empty return means the start is sound, and *since is written only then, so a default the
  // caller put there survives damage. The size is checked first because the copy below reads 8
  // bytes.
  if (stored.size() != sizeof(double)) return std::to_string(stored.size()) + " bytes, not 8";
  double start = 0;
  std::memcpy(&start, stored.data(), sizeof(double));
  // Has to come before the range checks: comparisons with NaN are false, so NaN would pass both of
  // them.
  if (!std::isfinite(start)) return "not a finite time";
  if (start > now) return "a start " + readableSpan(start - now) + " in the future";
  if (start < now - kRDTCOREventLifetimeSeconds) {
    return "a start " + readableSpan(now - start) + " back, before any stored event could have been stored";
  }
  *since = start;
  return "";
}

// Whole UTC days since 1970, not the user's local days: second 86399 is day 0 and second 86400 is
// day 1.
int64_t currentDayNumber() {
  return static_cast<int64_t>(std::floor(foundation::Date::now().timeIntervalSince1970() / 86400.0));
}

}  // namespace

// Redirects are the uploader's to decide; the session holds this small object
// rather than the uploader, so an uploader can go away.
class RDTCCTUploader::SessionDelegate final : public net::UrlSessionDelegate {
 public:
  explicit SessionDelegate(std::weak_ptr<RDTCCTUploader> uploader) : uploader_(std::move(uploader)) {}

  // Only a 301 or 302 that leads to exactly the FLL address is rebuilt; other redirects are
  // followed as proposed, and so is one that arrives after the uploader has gone. An original
  // request without a body yields no new request, and the handler is then given none.
  void URLSessionTaskWillPerformHTTPRedirection(net::UrlSession&, net::UrlSessionTask& task,
                                                const net::HttpUrlResponse& response,
                                                const net::UrlRequest& newRequest,
                                                RedirectCompletion completionHandler) override {
    std::shared_ptr<RDTCCTUploader> uploader = uploader_.lock();
    int64_t status = response.statusCode();
    if (uploader && (status == 301 || status == 302)) {
      std::optional<foundation::Url> fll = serverURLForTarget(kRDTCORTargetFLL);
      if (fll && newRequest.url() == *fll) {
        // Sent on to target 1000's address, with target 1000's headers.
        net::UrlRequest original = task.originalRequest();
        const std::optional<Data>& body = original.HTTPBody();
        completionHandler(uploader->constructRequestForTarget(kRDTCORTargetCCT, body ? *body : Data{}));
        return;
      }
    }
    completionHandler(newRequest);
  }

 private:
  std::weak_ptr<RDTCCTUploader> uploader_;
};

// ---- class state ------------------------------------------------------------

std::shared_ptr<RDTCCTUploader> RDTCCTUploader::sharedInstance() {
  // The instance must be owned by a shared_ptr, since the upload steps call shared_from_this to
  // stay alive across their callbacks.
  static std::shared_ptr<RDTCCTUploader> shared = std::make_shared<RDTCCTUploader>(RDTCORRegistrar::sharedInstance());
  return shared;
}

// One uploader serves all four targets, so its single queue and busy mark also keep uploads of
// different targets from overlapping.
void RDTCCTUploader::load() {
  auto registrar = RDTCORRegistrar::sharedInstance();
  auto uploader = sharedInstance();
  for (RDTCORTarget target : {kRDTCORTargetCCT, kRDTCORTargetFLL, kRDTCORTargetCSH, kRDTCORTargetINT}) {
    registrar->registerUploader(uploader, target);
  }
}

void RDTCCTUploader::setTestServerURL(std::optional<foundation::Url> url) {
  std::lock_guard lock(testServerMutex());
  testServerSlot() = std::move(url);
}

std::optional<foundation::Url> RDTCCTUploader::testServerURL() {
  std::lock_guard lock(testServerMutex());
  return testServerSlot();
}

std::optional<foundation::Url> RDTCCTUploader::serverURLForTarget(RDTCORTarget target) {
  // A test address replaces that of every target, even of one that has no service.
  if (std::optional<foundation::Url> test = testServerURL()) return test;
  // Looked up on every request: the configuration is cached, and the base
  // override of the environment is followed at once.
  const char* service = serviceForTarget(target);
  if (!service) return std::nullopt;
  return RULServiceEndpoints::urlForService(service);
}

// Initialisation of the static runs once even when several threads ask first, and callers share
// the one string by reference.
const std::string& RDTCCTUploader::FLLAndCSHandINTAPIKey() {
  // Kept in pieces and put together when first needed.
  static const std::string key = [] {
    const char* pieces[] = {"LO8", "8hKo", "fJBd0", "AeP", "cfB", "xLd6Gn", "de0Ig", "u8jzPq", "TSRA"};
    std::string assembled;
    for (int i = static_cast<int>(std::size(pieces)) - 1; i >= 0; --i) assembled += pieces[i];
    return assembled;
  }();
  return key;
}

// The registrar is locked anew for each attempt, so the uploader does not keep it alive. The day
// number is taken here so that the daily check has one before the first return to the foreground.
RDTCCTUploader::RDTCCTUploader(std::shared_ptr<RDTCORRegistrar> registrar)
    : registrar_(std::move(registrar)),
      uploaderQueue_(dispatch::Queue::createSerial("zoz.revavi.RDTCCTUploader")),
      dayNumber_(currentDayNumber()) {}

// Upload handlers and queued steps hold the uploader strongly, so this runs only when none of them
// is left.
RDTCCTUploader::~RDTCCTUploader() {
  if (uploaderSession_) uploaderSession_->invalidateAndCancel();
}

// A sync onto the serial queue from a block already running there would wait for itself forever,
// so such a block is called directly. This lets the accessors be used on and off the queue. The
// block has finished when this returns, which is why callers may capture their locals by
// reference.
void RDTCCTUploader::onQueue(const std::function<void()>& block) const {
  if (uploaderQueue_->isCurrent()) {
    block();
  } else {
    uploaderQueue_->sync(block);
  }
}

std::shared_ptr<net::UrlSession> RDTCCTUploader::uploaderSession() {
  std::shared_ptr<net::UrlSession> session;
  onQueue([&] {
    // Created on the queue, so two first callers cannot make two sessions. It also cannot be done
    // in the constructor, where weak_from_this is still empty and the delegate would never reach
    // its uploader.
    if (!uploaderSession_) {
      sessionDelegate_ = std::make_shared<SessionDelegate>(weak_from_this());
      uploaderSession_ =
          net::UrlSession::create(net::UrlSessionConfiguration::ephemeralSessionConfiguration(), sessionDelegate_);
    }
    session = uploaderSession_;
  });
  return session;
}

// The accessors go through onQueue because the upload steps change these fields there. The value
// is a snapshot: off the queue it may be out of date as soon as it is returned.
bool RDTCCTUploader::isCurrentlyUploading() const {
  bool value = false;
  onQueue([&] { value = isCurrentlyUploading_; });
  return value;
}

void RDTCCTUploader::setIsCurrentlyUploading(bool uploading) {
  onQueue([&] { isCurrentlyUploading_ = uploading; });
}

std::shared_ptr<const RDTCORClock> RDTCCTUploader::CCTNextUploadTime() const {
  std::shared_ptr<const RDTCORClock> value;
  onQueue([&] { value = CCTNextUploadTime_; });
  return value;
}

// Null lifts the wait, since readyToUploadTarget takes a missing time as permission.
void RDTCCTUploader::setCCTNextUploadTime(std::shared_ptr<const RDTCORClock> time) {
  onQueue([&] { CCTNextUploadTime_ = std::move(time); });
}

// Answers for FLL, CSH and INT all write this time, but readyToUploadTarget consults it for FLL
// alone.
std::shared_ptr<const RDTCORClock> RDTCCTUploader::FLLNextUploadTime() const {
  std::shared_ptr<const RDTCORClock> value;
  onQueue([&] { value = FLLNextUploadTime_; });
  return value;
}

void RDTCCTUploader::setFLLNextUploadTime(std::shared_ptr<const RDTCORClock> time) {
  onQueue([&] { FLLNextUploadTime_ = std::move(time); });
}

// Null while no request is in flight: set just before the task is resumed and reset in
// handleURLResponse.
std::shared_ptr<net::UrlSessionTask> RDTCCTUploader::currentTask() const {
  std::shared_ptr<net::UrlSessionTask> value;
  onQueue([&] { value = currentTask_; });
  return value;
}

// ---- an upload attempt ------------------------------------------------------

void RDTCCTUploader::uploadTarget(RDTCORTarget target, int64_t conditions) {
  // The background task spans the whole attempt, from before the first block is queued until the
  // answer has been handled. Each way out below therefore has to reach endTask, or the system
  // would go on counting the task as running.
  std::shared_ptr<RDTCORApplication> application = RDTCORApplication::sharedApplication();
  // Shared by the expiration handler and the end step; cleared by whichever
  // ends the task first.
  auto task = std::make_shared<std::atomic<RDTCORBackgroundIdentifier>>(RDTCORBackgroundIdentifierInvalid);
  // exchange takes the identifier and leaves the invalid one in a single step, so when expiry and
  // the normal end coincide only one of them calls endBackgroundTask.
  auto endTask = [application, task] {
    RDTCORBackgroundIdentifier identifier = task->exchange(RDTCORBackgroundIdentifierInvalid);
    if (identifier != RDTCORBackgroundIdentifierInvalid) application->endBackgroundTask(identifier);
  };
  std::weak_ptr<RDTCCTUploader> weakSelf = weak_from_this();
  // The network task is cancelled on the queue, where currentTask_ lives, while the background
  // task is ended at once without waiting for that. The weak pointer keeps the handler from
  // prolonging the uploader's life.
  auto expiration = [weakSelf, task, endTask] {
    if (task->load() == RDTCORBackgroundIdentifierInvalid) return;
    if (auto self = weakSelf.lock()) {
      self->uploaderQueue_->async([self] {
        if (self->currentTask_) self->currentTask_->cancel();
      });
    }
    endTask();
  };
  task->store(application->beginBackgroundTaskWithName("RDTCCTUploader-upload", expiration));

  std::shared_ptr<RDTCCTUploader> self = shared_from_this();
  uploaderQueue_->async([self, target, conditions, endTask] {
    // Looked up on every attempt, since a storage may be registered after the uploader.
    std::shared_ptr<RDTCORRegistrar> registrar = self->registrar_.lock();
    std::shared_ptr<RDTCORStorageProtocol> storage;
    if (registrar) {
      auto mapping = registrar->targetToStorage();
      auto found = mapping.find(target);
      if (found != mapping.end()) storage = found->second;
    }
    // The attempt ends here, background task included. awaitStorage starts a new one through
    // uploadTarget once a storage exists; with the registrar gone there is nothing to wait for.
    if (!storage) {
      if (registrar) self->awaitStorage(target, conditions, registrar);
      endTask();
      return;
    }
    self->batchToUploadForTarget(
        target, storage, conditions,
        [self, target, storage, endTask](std::optional<RDTCORBatchID> batchID, std::optional<RDTCOREventSet> events) {
          // The upload takes endTask over as its completion, so the background task lasts until
          // the answer is handled; without a batch it ends right away.
          if (batchID && events && !events->empty()) {
            self->uploadBatchWithID(*batchID, std::move(*events), target, storage, endTask);
            return;
          }
          endTask();
        });
  });
}

void RDTCCTUploader::batchToUploadForTarget(RDTCORTarget target, std::shared_ptr<RDTCORStorageProtocol> storage,
                                            int64_t conditions, BatchCompletion completion) {
  // Readiness is checked here to spare the storage needless work and again in
  // batchToUploadForTargetWithEvents, because another upload may begin during the asynchronous
  // calls between. The check reads queue-bound state directly, so this method must run on the
  // uploader queue.
  if (!readyToUploadTarget(target, conditions)) {
    if (completion) completion(std::nullopt, std::nullopt);
    return;
  }
  std::shared_ptr<RDTCCTUploader> self = shared_from_this();
  // Batches left by earlier attempts are dissolved first, without deleting their events, so that
  // these are loose again before the storage is asked for events and a new selection is made.
  removeBatchesForTarget(target, storage, [self, target, storage, conditions, completion] {
    storage->hasEventsForTarget(target, [self, target, storage, conditions, completion](bool hasEvents) {
      auto setBusy = std::make_shared<bool>(false);
      self->batchToUploadForTargetWithEvents(target, storage, conditions, hasEvents, setBusy, completion);
    });
  });
}

void RDTCCTUploader::batchToUploadForTargetWithEvents(RDTCORTarget target,
                                                      std::shared_ptr<RDTCORStorageProtocol> storage,
                                                      int64_t conditions, bool hasEvents,
                                                      std::shared_ptr<bool> setBusy, BatchCompletion completion) {
  // Without a completion nobody would send the batch, and the busy mark would never be cleared.
  if (!completion) return;
  std::shared_ptr<RDTCCTUploader> self = shared_from_this();
  uploaderQueue_->async([self, target, storage, conditions, hasEvents, setBusy, completion] {
    // What ends an attempt that made no batch: a busy mark it set is cleared.
    auto noBatch = [self, target, setBusy, completion] {
      // setBusy tells whether this very attempt raised the mark. An attempt refused because
      // another upload is running also ends here and must leave that upload's mark alone.
      if (*setBusy) {
        self->uploaderQueue_->async([self, target] {
          RDTCORLogDebug("Target %ld reported as ready for upload, but no events were selected",
                         static_cast<long>(target));
          self->isCurrentlyUploading_ = false;
          self->uploadDeferredTargets();
        });
      }
      completion(std::nullopt, std::nullopt);
    };
    if (!hasEvents || !self->readyToUploadTarget(target, conditions)) {
      noBatch();
      return;
    }
    // Raised before the batch is requested: the selection is asynchronous, and a second target
    // could otherwise pass the check meanwhile. From here on either noBatch or the finish step of
    // uploadBatchWithID has to lower it.
    self->isCurrentlyUploading_ = true;
    *setBusy = true;
    if (!(conditions & RDTCORUploadConditionHighPriority)) self->recordDailyUploadCheck(target, storage);
    std::shared_ptr<RDTCORStorageEventSelector> selector = self->eventSelectorTarget(target, conditions);
    storage->batchWithEventSelector(
        selector, foundation::Date::fromTimeIntervalSinceNow(kRDTCCTBatchLifetimeSeconds),
        [completion, noBatch](std::optional<RDTCORBatchID> batchID, std::optional<RDTCOREventSet> events) {
          if (batchID && events && !events->empty()) {
            completion(batchID, std::move(events));
          } else {
            noBatch();
          }
        });
  });
}

// Without batches, onComplete runs directly in the storage's callback, otherwise on the uploader
// queue, so a caller must not count on either.
void RDTCCTUploader::removeBatchesForTarget(RDTCORTarget target, std::shared_ptr<RDTCORStorageProtocol> storage,
                                            std::function<void()> onComplete) {
  std::shared_ptr<RDTCCTUploader> self = shared_from_this();
  storage->batchIDsForTarget(target, [self, storage, onComplete](std::optional<std::set<RDTCORBatchID>> batchIDs) {
    if (!batchIDs || batchIDs->empty()) {
      if (onComplete) onComplete();
      return;
    }
    std::shared_ptr<dispatch::Group> group = dispatch::Group::create();
    // Each enter is paired with the leave in the removal's callback. notify is registered only
    // after the loop, so it cannot fire between two batches when removals finish quickly.
    for (RDTCORBatchID batchID : *batchIDs) {
      group->enter();
      storage->removeBatchWithID(batchID, false, [group] { group->leave(); });
    }
    group->notify(self->uploaderQueue_, [onComplete] {
      if (onComplete) onComplete();
    });
  });
}

// The checks run in order of force. A running upload, a missing network and the pause after server
// errors stop any target, even at high priority. After those, INT, CSH and high-priority attempts
// pass without regard to the wait the service asked for, which holds only CCT and FLL. Asking has
// a side effect: a refusal for a running upload queues the target for a retry. It must be called
// on the uploader queue.
bool RDTCCTUploader::readyToUploadTarget(RDTCORTarget target, int64_t conditions) {
  if (isCurrentlyUploading_) {
    RDTCORLogDebug("CCT: Wait until previous upload finishes. The current version supports only a single batch "
                   "uploading at the time.");
    // Tried again when the upload in flight ends, not only at the next tick:
    // at start-up every target is asked at once, and the one that came
    // second would otherwise wait half a minute or, in a short run, forever.
    auto [deferred, added] = deferredTargets_.try_emplace(target, conditions);
    // Conditions are joined bit by bit, so a high-priority request that meets an ordinary one
    // already waiting is not lost.
    if (!added) deferred->second |= conditions;
    return false;
  }
  if (conditions & RDTCORUploadConditionNoNetwork) {
    RDTCORLogDebug("CCT: Not ready to upload without a network connection.");
    return false;
  }
  // The entry outlives its waiting time because its count decides how long the next pause will be;
  // handleURLResponse erases it once the service answers for a batch.
  auto serverErrors = serverErrorWaits_.find(target);
  if (serverErrors != serverErrorWaits_.end()) {
    const double now = foundation::Date::now().timeIntervalSince1970();
    // A clock set back behind the error does not hold the target up.
    if (now < serverErrors->second.notBefore && now >= serverErrors->second.failedAt) {
      RDTCORLogDebug("CCT: can't upload to target %ld yet after the service's errors", static_cast<long>(target));
      return false;
    }
  }
  if (target == kRDTCORTargetINT) {
    RDTCORLogDebug("CCT: kRDTCORTargetINT events are allowed to be uploaded straight away.");
    return true;
  }
  if (target == kRDTCORTargetCSH) {
    RDTCORLogDebug("CCT: kRDTCORTargetCSH events are allowed to be uploaded straight away.");
    return true;
  }
  if (conditions & RDTCORUploadConditionHighPriority) {
    RDTCORLogDebug("CCT: a high priority event is allowing an upload");
    return true;
  }
  // Stays null for other targets, and for these two until a first answer has set a time; null
  // means no wait.
  std::shared_ptr<const RDTCORClock> nextUpload;
  if (target == kRDTCORTargetFLL) nextUpload = FLLNextUploadTime_;
  if (target == kRDTCORTargetCCT) nextUpload = CCTNextUploadTime_;
  if (nextUpload && !RDTCORClock().isAfter(*nextUpload)) {
    RDTCORLogDebug("CCT: can't upload to target %ld because the backend asked to wait", static_cast<long>(target));
    return false;
  }
  RDTCORLogDebug("CCT: can upload to target %ld because the request wait time has transpired",
                 static_cast<long>(target));
  return true;
}

std::shared_ptr<RDTCORStorageEventSelector> RDTCCTUploader::eventSelectorTarget(RDTCORTarget target,
                                                                                int64_t conditions) const {
  // High priority selects by target alone, whatever the tier. Otherwise each network bit adds its
  // tiers: mobile data allows the default and fast ones, Wi-Fi those two and three more. With both
  // bits set the result equals the Wi-Fi set, as duplicates fall away.
  if (conditions & RDTCORUploadConditionHighPriority) return RDTCORStorageEventSelector::eventSelectorForTarget(target);
  std::set<int64_t> tiers;
  if (conditions & RDTCORUploadConditionWifiData) {
    tiers.insert({kRDTCOREventQosWifi, kRDTCOREventQoSTelemetry, kRDTCOREventQosDefault, kRDTCOREventQoSFast,
                  kRDTCOREventQoSWifiOnly});
  }
  if (conditions & RDTCORUploadConditionMobileData) tiers.insert({kRDTCOREventQosDefault, kRDTCOREventQoSFast});
  if (tiers.empty()) {
    // Neither network bit: nothing may be selected (an empty set would not
    // filter at all).
    tiers.insert(-1);
  }
  return std::make_shared<RDTCORStorageEventSelector>(target, std::set<std::string>{}, std::set<std::string>{},
                                                      std::move(tiers));
}

void RDTCCTUploader::recordDailyUploadCheck(RDTCORTarget target, const std::shared_ptr<RDTCORStorageProtocol>& storage) {
  std::string key = "RDTCCTUploaderLastDailyUpload-" + std::to_string(target);
  // Copied while on the queue, so the storage's callbacks need not read dayNumber_ from wherever
  // they run. differs carries the result of the comparison to the last callback, which supplies
  // bytes only when the day has changed.
  int64_t today = dayNumber_;
  auto differs = std::make_shared<bool>(false);
  storage->checkedLibraryDataForKey(
      key,
      [today](const Data& stored) -> std::string {
        if (stored.size() != sizeof(int64_t)) return std::to_string(stored.size()) + " bytes, not 8";
        int64_t day = 0;
        std::memcpy(&day, stored.data(), sizeof(day));
        // Nothing can have been uploaded before 1970 or after today (a
        // clock set back is told like damage: the value starts anew).
        if (day < 0 || day > today) return "day number " + std::to_string(day) + ", today is " + std::to_string(today);
        return "";
      },
      "the value is written anew with today's day number",
      [today, differs](std::optional<Data> stored, std::optional<foundation::Error>) {
        // -1 stands for no stored value. It differs from any day since 1970, so a first check
        // writes today's number.
        int64_t day = -1;
        // Copies without testing the size because a value handed over here has passed the check
        // above, which accepts exactly 8 bytes.
        if (stored) std::memcpy(&day, stored->data(), sizeof(day));
        *differs = day != today;
      },
      [today, differs]() -> std::optional<Data> {
        if (!*differs) return std::nullopt;
        Data bytes(sizeof(int64_t));
        std::memcpy(bytes.data(), &today, sizeof(today));
        return bytes;
      });
}

// ---- sending ------------------------------------------------------------------

RDTCCTUploader::Data RDTCCTUploader::constructRequestProtoWithEvents(const RDTCOREventSet& events) const {
  // Events are grouped by mapping ID because the wire format has one source request for each.
  // Within a group they keep the order of the set.
  std::map<std::string, RDTCOREventSet> groups;
  for (const auto& event : events) {
    // Null events are dropped here, since RDTCCTBuildSourceRequest dereferences each one it is
    // given.
    if (event) groups[event->mappingID()].push_back(event);
  }
  transport_BatchRequest batch = RDTCCTBuildBatchFromGroups(groups);
  Data body = RDTCCTSerializeBatch(batch);
  // The body is a separate copy, so the message tree can go at once; without this call its
  // allocations would leak with every upload.
  pb_release(transport_BatchRequest_fields, &batch);
  return body;
}

std::optional<net::UrlRequest> RDTCCTUploader::constructRequestForTarget(RDTCORTarget target, const Data& data) const {
  if (data.empty()) {
    RDTCORLogDebug("There was no data to construct a request for target %ld.", static_cast<long>(target));
    return std::nullopt;
  }
  std::optional<foundation::Url> url = serverURLForTarget(target);
  if (!url) {
    RDTCORLogDebug("There is no upload address for target %ld.", static_cast<long>(target));
    return std::nullopt;
  }
  net::UrlRequest request(*url);
  // A CCT request carries no API key. That is why a redirect from FLL to CCT builds a fresh
  // request instead of reusing the headers of the old one.
  if (target == kRDTCORTargetFLL || target == kRDTCORTargetCSH || target == kRDTCORTargetINT) {
    request.setValue(FLLAndCSHandINTAPIKey(), kRDTCCTAPIKeyHeaderField);
  }
  // Judged from the bytes and not from a flag, so a body sent on by a redirect gets the same
  // header again. An uncompressed message cannot be mistaken for gzip: a first byte 1F would mean
  // wire type 7, which protobuf does not have.
  if (RDTCCTCompressionHelper::isGzipped(data)) request.setValue("gzip", "Content-Encoding");
  request.setValue("application/x-protobuf", "Content-Type");
  request.setValue("gzip", "Accept-Encoding");
  // The target word joins "support/" without a space: for CCT the value is "datatransport/8.1.0
  // cctsupport/8.1.0 apple/".
  request.setValue(std::string("datatransport/") + kTransportVersion + " " + targetWord(target) + "support/" +
                       kUploaderVersion + " apple/",
                   "User-Agent");
  request.setHTTPMethod("POST");
  request.setHTTPBody(data);
  return request;
}

// Each way out, whether no request, no task or the session's callback, goes through
// handleURLResponse and then finish. The first settles the batch and the second lowers the busy
// mark; an exit without finish would block later uploads for good.
void RDTCCTUploader::uploadBatchWithID(RDTCORBatchID batchID, RDTCOREventSet events, RDTCORTarget target,
                                       std::shared_ptr<RDTCORStorageProtocol> storage,
                                       std::function<void()> completion) {
  std::shared_ptr<RDTCCTUploader> self = shared_from_this();
  uploaderQueue_->async([self, batchID, events = std::move(events), target, storage, completion] {
    size_t eventCount = events.size();
    // A run of server errors counts against the batch from when its newest
    // event was stored at the earliest (an event's expiry is its store time
    // plus the lifetime).
    double storedAt = 0;
    for (const auto& event : events) {
      if (!event) continue;
      // The newest store time wins: events stored at seconds 100 and 400 give 400.
      storedAt = std::max(storedAt, event->expirationDate().timeIntervalSince1970() - kRDTCOREventLifetimeSeconds);
    }
    // The order matters: uploadDeferredTargets returns at once while the busy mark is up, so the
    // mark is lowered first. finish has to run on the uploader queue, as it changes the mark
    // directly.
    auto finish = [self, eventCount, completion] {
      foundation::NotificationCenter::defaultCenter()->post(
          kRDTCCTUploadCompleteNotification, nullptr,
          foundation::Value::dictionary({{kRDTCCTUploadCompleteEventCountKey, static_cast<int64_t>(eventCount)}}));
      self->isCurrentlyUploading_ = false;
      if (completion) completion();
      self->uploadDeferredTargets();
    };

    Data body = self->constructRequestProtoWithEvents(events);
    std::optional<Data> compressed = RDTCCTCompressionHelper::gzippedData(body);
    // gzip adds at least 18 bytes of header and trailer, so a very small body can grow and is then
    // sent as it is. The same goes for a body that could not be compressed. The reference binds to
    // a local of this block without copying.
    const Data& chosen = compressed && compressed->size() < body.size() ? *compressed : body;
    std::optional<net::UrlRequest> request = self->constructRequestForTarget(target, chosen);
    if (!request) {
      // Nowhere to send it: the events go back for a later attempt.
      self->handleURLResponse(nullptr, std::nullopt,
                              foundation::Error::withDescription(net::kUrlErrorDomain, net::kUrlErrorUnsupportedUrl, "No upload address."),
                              target, storage, batchID, storedAt);
      finish();
      return;
    }
    RDTCORLogDebug("CTT: request containing %zu events created: %s", eventCount,
                   request->url().absoluteString().c_str());
    std::shared_ptr<net::UrlSession> session = self->uploaderSession();
    std::shared_ptr<net::UrlSessionUploadTask> task = session->uploadTaskWithRequest(
        *request, chosen,
        [self, target, storage, batchID, storedAt, finish](std::optional<Data> data,
                                                 std::shared_ptr<const net::HttpUrlResponse> response,
                                                 std::optional<foundation::Error> error) {
          // The answer is taken to the uploader queue before it is handled, since both steps
          // change state that belongs there.
          self->uploaderQueue_->async([self, target, storage, batchID, storedAt, finish, data = std::move(data),
                                       response = std::move(response), error = std::move(error)] {
            self->handleURLResponse(response, data, error, target, storage, batchID, storedAt);
            finish();
          });
        });
    // Without a task the handler above will not be called, so the batch is settled and the busy
    // mark lowered here.
    if (!task) {
      self->handleURLResponse(nullptr, std::nullopt,
                              foundation::Error::withDescription(net::kUrlErrorDomain, net::kUrlErrorUnknown, "The session is gone."),
                              target, storage, batchID, storedAt);
      finish();
      return;
    }
    // From here on the expiration handler and appWillTerminate can cancel the upload.
    self->currentTask_ = task;
    RDTCORLogDebug("CCT: The upload task is about to begin.");
    task->resume();
  });
}

void RDTCCTUploader::handleURLResponse(const std::shared_ptr<const net::HttpUrlResponse>& response,
                                       const std::optional<Data>& data, const std::optional<foundation::Error>& error,
                                       RDTCORTarget target, const std::shared_ptr<RDTCORStorageProtocol>& storage,
                                       RDTCORBatchID batchID, double storedAt) {
  // Settles two separate things: the response body decides when the next upload may go, and the
  // status with the error decides what becomes of the batch. A null response with an error is how
  // uploadBatchWithID reports that nothing was sent.
  RDTCORLogDebug("CCT: request completed");
  if (error) RDTCORLogWarning(kRDTCORMCWUploadFailed, "There was an error uploading events: %s", error->description().c_str());

  std::shared_ptr<const RDTCORClock> nextUpload;
  if (data && !data->empty()) {
    foundation::Error decodingError;
    transport_UploadResponse decoded = RDTCCTParseResponse(*data, &decodingError);
    if (decodingError.isSet()) {
      RDTCORLogDebug("There was a response decoding error: %s", decodingError.description().c_str());
    } else if (decoded.has_next_request_wait_millis) {
      RDTCORLogDebug("CCT: The backend responded asking to not upload for %lld millis from now.",
                     static_cast<long long>(decoded.next_request_wait_millis));
      // A negative wait means "no wait".
      int64_t wait = decoded.next_request_wait_millis;
      nextUpload = RDTCORClock::clockSnapshotInTheFuture(wait > 0 ? static_cast<uint64_t>(wait) : 0);
    }
    pb_release(transport_UploadResponse_fields, &decoded);
  }
  // Reached not only after a failed parse but also without a body, as after a network error, and
  // when the answer names no wait. nextUpload is therefore set in every case below.
  if (!nextUpload) {
    RDTCORLogDebug("CCT: The backend response failed to parse, so the next request won't occur until 15 minutes "
                   "from now");
    nextUpload = RDTCORClock::clockSnapshotInTheFuture(kRDTCCTDefaultWaitMillis);
  }
  if (target == kRDTCORTargetCCT) {
    CCTNextUploadTime_ = nextUpload;
  } else if (target == kRDTCORTargetFLL || target == kRDTCORTargetCSH || target == kRDTCORTargetINT) {
    FLLNextUploadTime_ = nextUpload;
  }

  // 0 stands for no response and matches none of the statuses tested below.
  int64_t status = response ? response->statusCode() : 0;
  currentTask_.reset();
  if (!error && (status == 500 || status == 502 || status == 504)) {
    // Most often an outage of the service, not a fault of the batch: the
    // events are kept, as for 503.
    keepBatchAfterServerError(target, storage, batchID, storedAt);
    return;
  }
  // A network error, 429 or 503 dissolves the batch but keeps its events for another attempt.
  // Other statuses that get this far delete them, a 404 just like a 200, so a batch the service
  // refuses is not sent again and again.
  bool deleteEvents = !error && status != 429 && status != 503;
  if (deleteEvents) RDTCORLogDebug("CCT: package delivered");
  storage->removeBatchWithID(batchID, deleteEvents, nullptr);
  // The order of the operands matters: insert must not run for a kept batch, or the target would
  // count as cleared while its run of errors is still recorded.
  if (deleteEvents && serverErrorsCleared_.insert(target).second) {
    // The service answered for the batch: a run of server errors is over
    // (one left by an earlier process too, hence once per target even
    // without an error in this one).
    serverErrorWaits_.erase(target);
    storage->removeLibraryDataForKey(kRDTCCTServerErrorsKeyPrefix + std::to_string(target), nullptr);
  }
}

void RDTCCTUploader::keepBatchAfterServerError(RDTCORTarget target,
                                               const std::shared_ptr<RDTCORStorageProtocol>& storage,
                                               RDTCORBatchID batchID, double storedAt) {
  const double now = foundation::Date::now().timeIntervalSince1970();
  // Lets the next answered batch clear the record of this run; otherwise a target cleared once
  // would keep it on disk.
  serverErrorsCleared_.erase(target);
  ServerErrorWait& wait = serverErrorWaits_[target];
  // A previous failure that lies in the future means the clock was set back, and the count starts
  // again at 1.
  wait.count = wait.failedAt <= now ? wait.count + 1 : 1;
  wait.failedAt = now;
  double seconds = kRDTCCTServerErrorFirstWaitSeconds;
  // The wait doubles with each error after the first: a count of 1 gives the first wait, 2 twice
  // and 3 four times that. The loop stops once the longest wait is reached, so a large count costs
  // no extra rounds, and min trims the last doubling.
  for (int i = 1; i < wait.count && seconds < kRDTCCTServerErrorLongestWaitSeconds; ++i) seconds *= 2;
  wait.notBefore = now + std::min(seconds, kRDTCCTServerErrorLongestWaitSeconds);

  // When the run of errors began is kept on disk: a relaunch goes on
  // counting the day from there.
  const std::string key = kRDTCCTServerErrorsKeyPrefix + std::to_string(target);
  // Shared by the callbacks below. It stays at now when no sound start is stored, so the run
  // begins with this error; a sound one replaces it before the decision is made.
  auto since = std::make_shared<double>(now);
  storage->checkedLibraryDataForKey(
      key,
      // Never trusted: a wrong start could drop the batch (a crash report)
      // at the first error.
      [now](const Data& stored) {
        // Only the verdict counts here: the start goes into a local that is dropped, and the next
        // callback reads it again into since.
        double start = now;
        return serverErrorRunStartDamage(stored, now, &start);
      },
      "the run of server errors starts now",
      [storage, key, target, batchID, now, since, storedAt](std::optional<Data> stored,
                                                            std::optional<foundation::Error>) {
        // A value handed over is a sound start.
        if (stored) serverErrorRunStartDamage(*stored, now, since.get());
        // Errors that began before the batch's events were stored say
        // nothing of them: a report stored an hour ago is not dropped for a
        // run that began two days back.
        const double counted = now - std::max(*since, storedAt);
        // With a run begun at second 50 and the newest event stored at second 400, an error at
        // second 1000 counts 600 s, not 950.
        const bool giveUp = counted >= kRDTCCTServerErrorGiveUpSeconds;
        if (giveUp) {
          RDTCORLogError(kRDTCORMCEGeneralError,
                         "Target %ld's service has answered with server errors for %s since its batch's events "
                         "were stored: the batch is given up and its events deleted.",
                         static_cast<long>(target), readableSpan(counted).c_str());
          storage->removeLibraryDataForKey(key, nullptr);
        }
        storage->removeBatchWithID(batchID, giveUp, nullptr);
      },
      [since, now]() -> std::optional<Data> {
        // Measures the run itself, without storedAt, and is never less than the time counted for
        // the batch. So whenever the batch was given up nothing is written, and the key removed
        // above does not come back.
        if (now - *since >= kRDTCCTServerErrorGiveUpSeconds) return std::nullopt;
        Data bytes(sizeof(double));
        std::memcpy(bytes.data(), since.get(), sizeof(double));
        return bytes;
      });
}

void RDTCCTUploader::uploadDeferredTargets() {
  if (isCurrentlyUploading_ || deferredTargets_.empty()) return;
  std::map<RDTCORTarget, int64_t> deferred;
  // Swapped out whole because the restarted targets compete again: the first one ready raises the
  // busy mark, and those refused enter themselves in the emptied map with their conditions.
  deferred.swap(deferredTargets_);
  for (const auto& [target, conditions] : deferred) uploadTarget(target, conditions);
}

void RDTCCTUploader::awaitStorage(RDTCORTarget target, int64_t conditions,
                                  const std::shared_ptr<RDTCORRegistrar>& registrar) {
  auto [waiting, added] = awaitingStorage_.try_emplace(target, conditions);
  // Only the first waiting attempt registers a callback. Later ones just add their conditions, so
  // a target is restarted once and not once per attempt.
  if (!added) {
    waiting->second |= conditions;
    return;
  }
  RDTCORLogDebug("Target %ld has no storage yet: its upload waits for one", static_cast<long>(target));
  // The callback may wait for a long time, so it must not keep the uploader alive.
  std::weak_ptr<RDTCCTUploader> weakSelf = weak_from_this();
  registrar->whenStorageRegistered(target, [weakSelf, target] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->uploaderQueue_->async([self, target] {
      auto found = self->awaitingStorage_.find(target);
      if (found == self->awaitingStorage_.end()) return;
      // Copied first because erase invalidates found. The entry goes before uploadTarget is
      // called, so that an attempt which again finds no storage can register a new callback.
      const int64_t waitingConditions = found->second;
      self->awaitingStorage_.erase(found);
      self->uploadTarget(target, waitingConditions);
    });
  });
}

// ---- life cycle -----------------------------------------------------------------

void RDTCCTUploader::appWillForeground(RDTCORApplication&) {
  // The daily check compares against the day of the last start or return to the foreground, not
  // against the clock. The field is changed on the queue because recordDailyUploadCheck reads it
  // there.
  std::shared_ptr<RDTCCTUploader> self = shared_from_this();
  uploaderQueue_->async([self] { self->dayNumber_ = currentDayNumber(); });
}

void RDTCCTUploader::appWillTerminate(RDTCORApplication&) {
  // Done synchronously, unlike the day number above: the process may end soon after this returns,
  // so the cancel must have been issued by then. It also makes capturing this sufficient.
  onQueue([this] {
    if (currentTask_) currentTask_->cancel();
  });
}

}  // namespace tessera
