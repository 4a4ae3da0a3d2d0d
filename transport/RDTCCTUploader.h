// RDTCCTUploader: the uploader of targets 1000-1003. Asked by the upload
// coordinator to upload a target under given network conditions, it decides
// whether the target may upload now (the service may ask it to wait),
// dissolves any batch the target left behind, has the storage make a batch
// of the events the conditions allow, sends it as one POST of the request
// message (gzip when that is shorter), and afterwards records the wait the
// service asks for and deletes the batch with its events, or returns them to
// the store (transport errors, HTTP 429 and 503, and the server errors 500,
// 502 and 504, which are retried spaced out and given up after a day). One
// batch is in flight at a time; a target turned away because another batch
// was in flight is tried again as soon as that upload ends, and one asked
// for before its storage was registered as soon as it is.
//
// Upload addresses come from the service configuration
// (support/utilities/RULServiceEndpoints.h), or all from testServerURL when
// one is set.
//
// Thread-safety: every method may be called from any thread. Decisions, the
// busy mark and the next-upload times live on the uploader queue; storage
// work runs on the storage's queue and URL-session callbacks are moved to the
// uploader queue before any state is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Url.h"
#include "transport/RDTCORStorageProtocol.h"
#include "transport/RDTCORUploader.h"

namespace tessera::dispatch {
class Queue;
}
namespace tessera::net {
class UrlSession;
class UrlSessionTask;
class UrlRequest;
class HttpUrlResponse;
}  // namespace tessera::net

namespace tessera {

class RDTCORClock;
class RDTCORRegistrar;

// Posted after every finished upload; userInfo holds the batch's event count
// under kRDTCCTUploadCompleteEventCountKey.
inline constexpr const char* kRDTCCTUploadCompleteNotification = "zoz.RDTCCTUploader.UploadComplete";
inline constexpr const char* kRDTCCTUploadCompleteEventCountKey = "eventCount";
// The header that carries the API key of targets 1001-1003.
inline constexpr const char* kRDTCCTAPIKeyHeaderField = "X-Revavi-Api-Key";
// Seconds a batch made for an upload lives before the sweep dissolves it.
inline constexpr double kRDTCCTBatchLifetimeSeconds = 600;
// The wait when the service gives none: 15 minutes.
inline constexpr uint64_t kRDTCCTDefaultWaitMillis = 900000;
// After a server error (500, 502, 504) a target's events are kept and the
// target waits before its next attempt: 60 s after the first error, doubled
// after each further one up to an hour. Once its first error of a run of them
// lies a day back, and the newest event of the failing attempt's batch was
// stored a day back too, that batch is deleted, and a line says so.
inline constexpr double kRDTCCTServerErrorFirstWaitSeconds = 60;
inline constexpr double kRDTCCTServerErrorLongestWaitSeconds = 3600;
inline constexpr double kRDTCCTServerErrorGiveUpSeconds = 86400;
// The library value that keeps, per target, when its run of server errors
// began (seconds since 1970, 8 bytes), so that a relaunch does not start the
// day again. A value that cannot be such a start (another size, not finite,
// in the future, or older than any stored event) is damaged: it is moved
// aside and kept, a line names its file, and the run starts at the error
// that read it.
inline constexpr const char* kRDTCCTServerErrorsKeyPrefix = "RDTCCTUploaderServerErrors-";

class RDTCCTUploader final : public RDTCORUploader, public std::enable_shared_from_this<RDTCCTUploader> {
 public:
  using Data = std::vector<uint8_t>;
  using BatchCompletion = std::function<void(std::optional<RDTCORBatchID>, std::optional<RDTCOREventSet>)>;

  static std::shared_ptr<RDTCCTUploader> sharedInstance();
  // Registers the shared uploader for targets 1000-1003.
  static void load();

  // Every target uploads here when set (null: the configured addresses).
  static void setTestServerURL(std::optional<foundation::Url> url);
  static std::optional<foundation::Url> testServerURL();
  // testServerURL when set, else the configured address of the target
  // (none for a target without one).
  static std::optional<foundation::Url> serverURLForTarget(RDTCORTarget target);
  // The API key of targets 1001-1003, assembled once.
  static const std::string& FLLAndCSHandINTAPIKey();

  // An uploader that finds each target's storage in the registrar (which
  // the caller keeps alive; the shared one lives for the process).
  explicit RDTCCTUploader(std::shared_ptr<RDTCORRegistrar> registrar);
  ~RDTCCTUploader() override;
  RDTCCTUploader(const RDTCCTUploader&) = delete;
  RDTCCTUploader& operator=(const RDTCCTUploader&) = delete;

  void uploadTarget(RDTCORTarget target, int64_t conditions) override;

  // The steps of an attempt (each runs on the uploader queue).
  void batchToUploadForTarget(RDTCORTarget target, std::shared_ptr<RDTCORStorageProtocol> storage, int64_t conditions,
                              BatchCompletion completion);
  void removeBatchesForTarget(RDTCORTarget target, std::shared_ptr<RDTCORStorageProtocol> storage,
                              std::function<void()> onComplete);
  // REQUIRES: on the uploader queue.
  bool readyToUploadTarget(RDTCORTarget target, int64_t conditions);
  // Every stored event when forced, else the tiers the network allows.
  std::shared_ptr<RDTCORStorageEventSelector> eventSelectorTarget(RDTCORTarget target, int64_t conditions) const;
  // The request body for the events: one source request per mapping ID.
  Data constructRequestProtoWithEvents(const RDTCOREventSet& events) const;
  // The POST for the target carrying data; none for empty data or a target
  // without an address.
  std::optional<net::UrlRequest> constructRequestForTarget(RDTCORTarget target, const Data& data) const;

  bool respondsToAppWillForeground() const override { return true; }
  bool respondsToAppWillTerminate() const override { return true; }
  // Recomputes the day number (queued).
  void appWillForeground(RDTCORApplication& application) override;
  // Cancels the running upload (waits for the queue); its events return.
  void appWillTerminate(RDTCORApplication& application) override;

  const std::shared_ptr<dispatch::Queue>& uploaderQueue() const { return uploaderQueue_; }
  std::shared_ptr<net::UrlSession> uploaderSession();
  // These wait for the uploader queue (or run at once on it).
  bool isCurrentlyUploading() const;
  void setIsCurrentlyUploading(bool uploading);
  std::shared_ptr<const RDTCORClock> CCTNextUploadTime() const;
  void setCCTNextUploadTime(std::shared_ptr<const RDTCORClock> time);
  std::shared_ptr<const RDTCORClock> FLLNextUploadTime() const;
  void setFLLNextUploadTime(std::shared_ptr<const RDTCORClock> time);
  std::shared_ptr<net::UrlSessionTask> currentTask() const;

 private:
  class SessionDelegate;
  void onQueue(const std::function<void()>& block) const;
  void batchToUploadForTargetWithEvents(RDTCORTarget target, std::shared_ptr<RDTCORStorageProtocol> storage,
                                        int64_t conditions, bool hasEvents, std::shared_ptr<bool> setBusy,
                                        BatchCompletion completion);
  void uploadBatchWithID(RDTCORBatchID batchID, RDTCOREventSet events, RDTCORTarget target,
                         std::shared_ptr<RDTCORStorageProtocol> storage, std::function<void()> completion);
  void handleURLResponse(const std::shared_ptr<const net::HttpUrlResponse>& response, const std::optional<Data>& data,
                         const std::optional<foundation::Error>& error, RDTCORTarget target,
                         const std::shared_ptr<RDTCORStorageProtocol>& storage, RDTCORBatchID batchID,
                         double storedAt);
  void recordDailyUploadCheck(RDTCORTarget target, const std::shared_ptr<RDTCORStorageProtocol>& storage);
  // Keeps or deletes the batch after a server error, as the target's run of
  // errors and the store time of the batch's newest event (seconds since
  // 1970) say, and sets the target's wait.
  void keepBatchAfterServerError(RDTCORTarget target, const std::shared_ptr<RDTCORStorageProtocol>& storage,
                                 RDTCORBatchID batchID, double storedAt);
  // Starts again the attempts turned away while a batch was in flight.
  void uploadDeferredTargets();
  // REQUIRES: on the uploader queue. The target's attempt waits for the
  // registrar to have a storage for it.
  void awaitStorage(RDTCORTarget target, int64_t conditions, const std::shared_ptr<RDTCORRegistrar>& registrar);

  // Weak: the registrar holds this uploader, and outlives it in practice.
  std::weak_ptr<RDTCORRegistrar> registrar_;
  std::shared_ptr<dispatch::Queue> uploaderQueue_;
  std::shared_ptr<SessionDelegate> sessionDelegate_;
  // On uploaderQueue_:
  bool isCurrentlyUploading_ = false;
  std::shared_ptr<net::UrlSession> uploaderSession_;
  std::shared_ptr<net::UrlSessionTask> currentTask_;
  std::shared_ptr<const RDTCORClock> CCTNextUploadTime_;
  std::shared_ptr<const RDTCORClock> FLLNextUploadTime_;
  int64_t dayNumber_ = 0;
  // Targets turned away because a batch was in flight, with their conditions.
  std::map<RDTCORTarget, int64_t> deferredTargets_;
  // Targets asked for before their storage was registered, with their
  // conditions: asked again once it is.
  std::map<RDTCORTarget, int64_t> awaitingStorage_;
  // Per target, after a server error: the earliest wall time (seconds since
  // 1970) of its next attempt, when the last error came, and how many came in
  // a row in this process.
  struct ServerErrorWait {
    double notBefore = 0;
    double failedAt = 0;
    int count = 0;
  };
  std::map<RDTCORTarget, ServerErrorWait> serverErrorWaits_;
  // Targets whose stored run of server errors is known to be gone.
  std::set<RDTCORTarget> serverErrorsCleared_;
};

}  // namespace tessera
