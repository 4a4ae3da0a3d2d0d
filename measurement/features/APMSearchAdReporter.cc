/*
 * Turns the attribution client's reply into at most one recorded answer and one campaign event.
 * create refuses to build a reporter when no attempt is left or an answer is stored; start then
 * arms an alarm, whose firing stamps the time, counts the attempt and sends the request. Failed
 * replies go back to scheduleSearchAdReport, while a usable answer is recorded and ends scheduling
 * for good. Retry count, last attempt time and answer live in the persisted configuration, so the
 * limits hold across launches. The enabled flag starts off, so it must be set before start for the
 * alarm to be armed.
 */
#include "measurement/features/APMSearchAdReporter.h"

#include <algorithm>
#include <cmath>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/features/APMFeatureHost.h"
#include "platform/base/Clock.h"
#include "platform/runtime/Runtime.h"

namespace tessera {
namespace {

using foundation::Value;

// The replies the client gives for test installs: never recorded.
constexpr const char* kTestCampaignID = "1234567890";
constexpr const char* kTestCampaignName = "CampaignName";

// The string under key, "" when absent or not a string.
std::string stringFor(const Value::Dictionary& details, const char* key) {
  auto it = details.find(key);
  return it != details.end() && it->second.isString() ? it->second.asString() : std::string();
}

// Both id and name must match, so a real campaign that happens to be called "CampaignName" under
// another id still counts. The id may arrive as text or as a number; the numeric literal below
// repeats kTestCampaignID, and the two must change together.
bool isTestCampaign(const Value::Dictionary& details) {
  auto id = details.find("iad-campaign-id");
  if (id == details.end()) return false;
  const bool idMatches = id->second.isString() ? id->second.asString() == kTestCampaignID
                                               : id->second.isNumber() && id->second.asInt64() == 1234567890;
  return idMatches && stringFor(details, "iad-campaign-name") == kTestCampaignName;
}

// Text counts as true for exactly "true" or "1"; "True" or "yes" give false, as does a missing
// key. That false is later recorded as a real negative answer, not treated as a failed lookup.
bool attributionFlag(const Value::Dictionary& details) {
  auto it = details.find("iad-attribution");
  if (it == details.end()) return false;
  if (it->second.isString()) return it->second.asString() == "true" || it->second.asString() == "1";
  return it->second.isNumber() && it->second.asBool();
}

}  // namespace

APMSearchAdDetailsAnswer APMSearchAdDetailsAnswerFromReply(const Value& details) {
  APMSearchAdDetailsAnswer answer;
  // The default kind is kNoDetails, so returning the untouched answer reports an unusable reply.
  if (!details.isDictionary() || details.asDictionary().empty()) return answer;
  // The details hold one entry per attribution version; the first one read
  // is the one used.
  const Value& first = details.asDictionary().begin()->second;
  if (!first.isDictionary() || first.asDictionary().empty()) {
    answer.kind = APMSearchAdDetailsAnswer::Kind::kEmptyCampaign;
    return answer;
  }
  const Value::Dictionary& campaign = first.asDictionary();
  // Tested before the flag is read, because a test reply also carries campaign fields and would
  // otherwise be recorded, which would end the lookups.
  if (isTestCampaign(campaign)) {
    answer.kind = APMSearchAdDetailsAnswer::Kind::kTestData;
    return answer;
  }
  // From here on the reply is final even if fields are missing. A campaign holding just
  // "iad-attribution" = "1" and "iad-keyword" = "shoes" gives attributed true, an empty campaign
  // and the term "shoes".
  answer.kind = APMSearchAdDetailsAnswer::Kind::kAnswer;
  answer.attributed = attributionFlag(campaign);
  answer.campaign = stringFor(campaign, "iad-campaign-name");
  answer.term = stringFor(campaign, "iad-keyword");
  return answer;
}

std::shared_ptr<APMSearchAdReporter> APMSearchAdReporter::create(std::shared_ptr<dispatch::Queue> workerQueue,
                                                                 std::shared_ptr<APMPersistedConfig> persistedConfig) {
  if (!workerQueue) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 32000, "Cannot init Search Ad reporter. Queue must be provided");
    return nullptr;
  }
  if (!persistedConfig) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 32001,
                             "Cannot init Search Ad reporter. Persisted config must be provided");
    return nullptr;
  }
  // With a limit of 10, a stored count of 9 still gets a reporter for one last attempt, and 10
  // gets none.
  if (persistedConfig->searchAdRetryCount() > kMaxRetryCount - 1) return nullptr;
  if (!persistedConfig->searchAdCampaignValue().isNull()) {
    APMProcessMonitor()->log(APMLogLevel::Debug, 32002,
                             "Search Ad campaign attribution was already reported. Do "
                             "not start Search Ad Reporter.");
    return nullptr;
  }
  // The constructor is private, which rules out make_shared. Shared ownership is required, since
  // the alarm and reply callbacks are built on weak_from_this.
  return std::shared_ptr<APMSearchAdReporter>(
      new APMSearchAdReporter(std::move(workerQueue), std::move(persistedConfig)));
}

// The queue is copied into workerQueue_ and then moved into the alarm. This relies on workerQueue_
// being declared before searchAdReporterAlarm_; in the reverse order the member would be copied
// from an emptied pointer.
APMSearchAdReporter::APMSearchAdReporter(std::shared_ptr<dispatch::Queue> workerQueue,
                                         std::shared_ptr<APMPersistedConfig> persistedConfig)
    : workerQueue_(workerQueue),
      persistedConfig_(std::move(persistedConfig)),
      searchAdReporterAlarm_(std::make_shared<APMAlarm>(std::move(workerQueue), kAlarmName)) {}

APMSearchAdReporter::~APMSearchAdReporter() { cancelScheduling(); }

std::shared_ptr<runtime::RuntimeObject> APMSearchAdReporter::adClientInstance() {
  // Looked up at each use rather than once: the class may be registered
  // after the first look (a plug-in, a test), and the look-up is cheap.
  runtime::Class* cls = runtime::lookUpClass(kClientClassName);
  // A class of the right name that does not answer the message is treated like a missing client.
  if (!cls || !kAPMSearchAdSharedClient.isAnsweredBy(*cls)) return nullptr;
  return kAPMSearchAdSharedClient.send(*cls);
}

void APMSearchAdReporter::start() {
  if (!adClientInstance()) {
    APMProcessMonitor()->log(APMLogLevel::Debug, 32003,
                             "iAd framework is not linked. Search Ad Attribution "
                             "Reporter is disabled.");
    return;
  }
  scheduleSearchAdReport();
}

// Just stores the flag: turning it on arms nothing, and turning it off leaves an armed alarm alone
// until the next scheduleSearchAdReport.
void APMSearchAdReporter::setSearchAdReporterEnabled(bool enabled) {
  base::MutexLock lock(mutex_);
  searchAdReporterEnabled_ = enabled;
}

bool APMSearchAdReporter::isSearchAdReporterEnabled() const {
  base::MutexLock lock(mutex_);
  return searchAdReporterEnabled_;
}

bool APMSearchAdReporter::isScheduled() const {
  base::MutexLock lock(mutex_);
  return searchAdReporterAlarm_ && searchAdReporterAlarm_->hasActiveTimer();
}

// The alarm pointer and flag are copied under the lock and used after it is released, because
// cancelScheduling, called further down, takes the same mutex. The shared copy also keeps the
// alarm alive if another thread cancels scheduling meanwhile.
void APMSearchAdReporter::scheduleSearchAdReport() {
  std::shared_ptr<APMAlarm> alarm;
  bool enabled = false;
  {
    base::MutexLock lock(mutex_);
    alarm = searchAdReporterAlarm_;
    enabled = searchAdReporterEnabled_;
  }
  if (!alarm) {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 32013,
                             "Search Ad Campaign attribution alarm is already canceled");
    return;
  }
  if (!enabled) {
    // Cancels the timer but keeps the alarm object, unlike cancelScheduling, so a later call can
    // arm it again once the reporter is enabled.
    alarm->cancel();
    return;
  }
  if (!persistedConfig_->searchAdCampaignValue().isNull()) {
    APMProcessMonitor()->log(APMLogLevel::Debug, 32004,
                             "Search Ad report not scheduled. Search Ad campaign "
                             "attribution was already reported.");
    cancelScheduling();
    return;
  }
  if (alarm->hasActiveTimer()) {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 32005,
                             "Search Ad Campaign attribution alarm is already scheduled");
    return;
  }
  if (persistedConfig_->searchAdRetryCount() < kMaxRetryCount) {
    APMProcessMonitor()->log(APMLogLevel::Debug, 32006, "Scheduling Search Ad Report timer");
    // Due a day after the last attempt, whichever way the clock moved since.
    const double delay = kRetryInterval - std::fabs(base::Clock::current()->wallTime() -
                                                    persistedConfig_->lastSearchAdLookUpTimestamp());
    // The reporter owns the alarm, so a strong capture would form a cycle that keeps both alive.
    std::weak_ptr<APMSearchAdReporter> weakSelf = weak_from_this();
    alarm->runAfterDelay(std::max(0.0, delay), [weakSelf] {
      if (auto self = weakSelf.lock()) self->maybeLogIAdCampaignEvent();
    });
  } else {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 32007,
                             "Search Ad Campaign attribution exceeds the max number of "
                             "retries. Do not schedule again.");
    cancelScheduling();
  }
}

void APMSearchAdReporter::maybeLogIAdCampaignEvent() {
  if (!adClientInstance()) return;
  // Stamped before scheduleSearchAdReport runs below, so the next delay is measured from this
  // attempt and comes out at about a full day.
  persistedConfig_->setLastSearchAdLookUpTimestamp(base::Clock::current()->wallTime());
  lookUpAdConversionDetails();
  // Arms the next attempt without waiting for the reply; a usable answer arriving later cancels
  // it. After the tenth attempt the count is 10, so this call ends scheduling instead, yet a late
  // reply can still be recorded while the reporter lives.
  scheduleSearchAdReport();
}

void APMSearchAdReporter::lookUpAdConversionDetails() {
  std::shared_ptr<runtime::RuntimeObject> client = adClientInstance();
  if (!client) return;
  // The attempt counts before the client answers: a reply that never comes
  // still uses one of the ten.
  persistedConfig_->setSearchAdRetryCount(persistedConfig_->searchAdRetryCount() + 1);
  std::weak_ptr<APMSearchAdReporter> weakSelf = weak_from_this();
  if (kAPMSearchAdRequestAttributionDetails.isAnsweredBy(*client)) {
    kAPMSearchAdRequestAttributionDetails.send(*client,
                                               [weakSelf](const Value& details, const foundation::Error& error) {
                                                 if (auto self = weakSelf.lock())
                                                   self->handleAttributionDetails(details, error);
                                               });
  } else if (kAPMSearchAdLookupConversionDetails.isAnsweredBy(*client)) {
    kAPMSearchAdLookupConversionDetails.send(
        *client, [weakSelf](const std::optional<foundation::Date>&, const std::optional<foundation::Date>& impression) {
          auto self = weakSelf.lock();
          if (!self) return;
          // An impression date, whatever its value, means the install was attributed; the purchase
          // date is ignored.
          self->logCampaignEventWithSearchAdCampaign(impression.has_value(), "", "");
          self->cancelScheduling();
        });
  } else if (kAPMSearchAdDetermineInstallAttribution.isAnsweredBy(*client)) {
    kAPMSearchAdDetermineInstallAttribution.send(*client, [weakSelf](bool attributed) {
      auto self = weakSelf.lock();
      if (!self) return;
      self->logCampaignEventWithSearchAdCampaign(attributed, "", "");
      self->cancelScheduling();
    });
  }
}

// Errors, empty details and test data change nothing in the stored answer and ask for another
// attempt. If maybeLogIAdCampaignEvent has already armed the alarm, that request finds it active
// and leaves its due time as it is.
void APMSearchAdReporter::handleAttributionDetails(const Value& details, const foundation::Error& error) {
  if (error.isSet()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 32010,
                             "Cannot send request for Search Ad campaign attribution. Error", error);
    scheduleSearchAdReport();
    return;
  }
  const APMSearchAdDetailsAnswer answer = APMSearchAdDetailsAnswerFromReply(details);
  switch (answer.kind) {
    case APMSearchAdDetailsAnswer::Kind::kNoDetails:
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 32011,
                               "Cannot get Search Ad campaign attribution. Search Ad details are empty");
      scheduleSearchAdReport();
      return;
    case APMSearchAdDetailsAnswer::Kind::kEmptyCampaign:
      scheduleSearchAdReport();
      return;
    case APMSearchAdDetailsAnswer::Kind::kTestData:
      APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 32012,
                               "Search Ad Reporter returns dummy data. Will retry next time.");
      scheduleSearchAdReport();
      return;
    case APMSearchAdDetailsAnswer::Kind::kAnswer:
      logCampaignEventWithSearchAdCampaign(answer.attributed, answer.campaign, answer.term);
      cancelScheduling();
      return;
  }
}

void APMSearchAdReporter::cancelScheduling() {
  std::shared_ptr<APMAlarm> alarm;
  {
    base::MutexLock lock(mutex_);
    // Moving the pointer out is what makes the cancellation permanent: scheduleSearchAdReport
    // later finds null and gives up. A second call finds null too and does nothing.
    alarm = std::move(searchAdReporterAlarm_);
  }
  if (alarm) alarm->cancel();
}

void APMSearchAdReporter::logCampaignEventWithSearchAdCampaign(bool attributed, const std::string& campaign,
                                                               const std::string& term) {
  {
    base::MutexLock lock(mutex_);
    // Null means no answer yet. A stored false is not null, so a negative answer also blocks later
    // ones. The lock is released before the event is logged.
    if (!persistedConfig_->searchAdCampaignValue().isNull()) {
      APMProcessMonitor()->log(APMLogLevel::WarningSilent, 32008, "Search Ad Campaign is already tracked");
      return;
    }
    persistedConfig_->setSearchAdCampaignValue(Value(attributed));
  }
  if (!attributed) return;
  Value::Dictionary parameters{{"source", Value("Apple")}, {"medium", Value("search")}};
  if (!campaign.empty()) parameters.emplace("campaign", Value(campaign));
  if (!term.empty()) parameters.emplace("term", Value(term));
  // The click is placed one millisecond before the first open, so 1700000000000 gives
  // 1699999999999. With a first open below 1 the event is still logged, without the parameter.
  const int64_t firstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
  if (firstOpen >= 1) {
    parameters.emplace("click_timestamp", Value(firstOpen - 1));
  } else {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 32009, "Search Ad Campaign does not have click_timestamp.");
  }
  APMFeatureHost::logInternalEvent("auto", "_cmp", parameters);
}

}  // namespace tessera
