// APMSearchAdReporter: asks the platform's search-ad attribution client once
// per installation whether the install came from a search-ad campaign. A
// positive answer is logged once as the internal campaign event "_cmp"
// (origin "auto", source "Apple", medium "search"); a negative one is only
// recorded. Lookups that fail are tried again a day after the previous
// attempt, at most ten times in the life of the installation; a recorded
// answer or ten attempts keep later launches from making a reporter at all.
//
// The attribution client is whatever runtime class named "ADClient" answers
// "sharedClient"; without one the reporter stays disabled (32003). Of the
// client, the first of three operations it answers is used (see the
// messages below).
//
// Times are the current clock's wall time (platform/base/Clock.h); the
// "Search Ad campaign report alarm" fires on the worker queue and holds the
// reporter weakly, as do the client's replies, which may arrive on any
// thread.
//
// Thread-safety: start, scheduling and attempts run on the worker queue; the
// replies from any thread; the check-and-record of an answer is under the
// reporter's own lock, so two replies cannot both log "_cmp". Not copyable.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/runtime/Message.h"

namespace tessera {

namespace dispatch {
class Queue;
}
class APMAlarm;
class APMPersistedConfig;

// The attribution client's messages. The details reply holds, as its first
// value, a dictionary with "iad-attribution" (Boolean), "iad-campaign-name",
// "iad-keyword" and "iad-campaign-id".
using APMSearchAdDetailsReply = std::function<void(const foundation::Value& details, const foundation::Error& error)>;
using APMSearchAdConversionReply = std::function<void(const std::optional<foundation::Date>& purchaseDate,
                                                      const std::optional<foundation::Date>& impressionDate)>;
using APMSearchAdInstallReply = std::function<void(bool attributed)>;
inline constexpr runtime::Message<std::shared_ptr<runtime::RuntimeObject>()> kAPMSearchAdSharedClient{"sharedClient"};
inline constexpr runtime::Message<void(APMSearchAdDetailsReply)> kAPMSearchAdRequestAttributionDetails{
    "requestAttributionDetailsWithBlock:"};
inline constexpr runtime::Message<void(APMSearchAdConversionReply)> kAPMSearchAdLookupConversionDetails{
    "lookupAdConversionDetails:"};
inline constexpr runtime::Message<void(APMSearchAdInstallReply)> kAPMSearchAdDetermineInstallAttribution{
    "determineAppInstallationAttributionWithCompletionHandler:"};

// What a details reply (without an error) says.
struct APMSearchAdDetailsAnswer {
  enum class Kind {
    kNoDetails,      // not a dictionary, or an empty one
    kEmptyCampaign,  // its first value is no dictionary, or an empty one
    kTestData,       // the client's answer for test installs
    kAnswer,         // attributed or not, with the campaign and keyword
  };
  Kind kind = Kind::kNoDetails;
  bool attributed = false;
  std::string campaign;  // "" when absent or not a string
  std::string term;
};
APMSearchAdDetailsAnswer APMSearchAdDetailsAnswerFromReply(const foundation::Value& details);

class APMSearchAdReporter : public std::enable_shared_from_this<APMSearchAdReporter> {
 public:
  static constexpr const char* kAlarmName = "Search Ad campaign report alarm";
  static constexpr const char* kClientClassName = "ADClient";
  static constexpr int64_t kMaxRetryCount = 10;
  static constexpr double kRetryInterval = 86400.0;

  // Null without a queue (32000) or configuration (32001), after ten
  // attempts, or once an answer is recorded (32002).
  static std::shared_ptr<APMSearchAdReporter> create(std::shared_ptr<dispatch::Queue> workerQueue,
                                                     std::shared_ptr<APMPersistedConfig> persistedConfig);
  ~APMSearchAdReporter();
  APMSearchAdReporter(const APMSearchAdReporter&) = delete;
  APMSearchAdReporter& operator=(const APMSearchAdReporter&) = delete;

  // Without an attribution client 32003; else scheduleSearchAdReport.
  void start();
  // Arms the alarm for the attempt due a day after the last one (at once
  // when that is past), unless scheduling was cancelled (32013), the
  // reporter is disabled (the pending firing is dropped), an answer is
  // recorded (32004), the alarm is armed (32005) or ten attempts were made
  // (32007).
  void scheduleSearchAdReport();
  // One attempt: records its time, looks the attribution up and schedules
  // the next attempt.
  void maybeLogIAdCampaignEvent();
  // Counts the attempt, then asks the first operation the client answers.
  void lookUpAdConversionDetails();
  // Cancels the alarm for good.
  void cancelScheduling();
  // Records the answer once (32008 for a second) and, when attributed, logs
  // "_cmp" with the non-empty campaign and term and the click time.
  void logCampaignEventWithSearchAdCampaign(bool attributed, const std::string& campaign, const std::string& term);
  // The client's shared instance, or null without one.
  static std::shared_ptr<runtime::RuntimeObject> adClientInstance();

  // Consulted only when scheduling: while off, scheduling drops the pending
  // firing instead of arming one.
  void setSearchAdReporterEnabled(bool enabled);
  bool isSearchAdReporterEnabled() const;
  // The alarm is armed.
  bool isScheduled() const;

 private:
  APMSearchAdReporter(std::shared_ptr<dispatch::Queue> workerQueue,
                      std::shared_ptr<APMPersistedConfig> persistedConfig);
  void handleAttributionDetails(const foundation::Value& details, const foundation::Error& error);

  std::shared_ptr<dispatch::Queue> workerQueue_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  mutable base::Mutex mutex_;  // guards the alarm pointer, the flag and the
                               // check-and-record of an answer
  std::shared_ptr<APMAlarm> searchAdReporterAlarm_ GUARDED_BY(mutex_);
  bool searchAdReporterEnabled_ GUARDED_BY(mutex_) = false;
};

}  // namespace tessera
