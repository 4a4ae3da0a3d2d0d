/*
 * Gives producers their entry to the event pipeline and brings up the process-wide parts behind
 * it. Creating a transport loads these first, so a transport from create never precedes the
 * registrations being requested. The two send calls differ only in the tier and meet in sendEvent.
 * A transport keeps no events, only settings that are read at each send, so changing them affects
 * later sends alone.
 */
#include "transport/RDTCORTransport.h"

#include <mutex>

#include "transport/RDTCCTUploader.h"
#include "transport/RDTCORClock.h"
#include "transport/RDTCORConsoleLogger.h"
#include "transport/RDTCORFlatFileStorage.h"
#include "transport/RDTCORLifecycle.h"
#include "transport/RDTCORPlatform.h"
#include "transport/RDTCORRegistrar.h"
#include "transport/RDTCORUploadCoordinator.h"

namespace tessera {

void RDTCORLoadTransport() {
  static std::once_flag once;
  // Threads that arrive while the first call is still loading wait here until it is done. Nothing
  // called inside may come back to this function, since re-entering the same once flag deadlocks.
  std::call_once(once, [] {
    RDTCCTUploader::load();
    RDTCORFlatFileStorage::load();
    RDTCORLifecycle::load();
    RDTCORApplication::load();
    // Last: the registrations above are queued before the timer's first
    // tick asks for them.
    RDTCORUploadCoordinator::sharedInstance()->startTimer();
  });
}

std::shared_ptr<RDTCORTransport> RDTCORTransport::create(const std::string& mappingID,
                                                         RDTCORTransformers transformers, RDTCORTarget target) {
  if (mappingID.empty() || target < 1) return nullptr;
  RDTCORLoadTransport();
  auto transport = std::make_shared<RDTCORTransport>(mappingID, std::move(transformers), target,
                                                     RDTCORTransformer::sharedInstance());
  // The count is read from the new transport because the transformers argument has been moved from
  // by now.
  RDTCORLogDebug("Transport object created. mappingID:%s transformers:%zu target:%ld", mappingID.c_str(),
                 transport->transformers_.size(), static_cast<long>(target));
  return transport;
}

RDTCORTransport::RDTCORTransport(std::string mappingID, RDTCORTransformers transformers, RDTCORTarget target,
                                 std::shared_ptr<RDTCORTransformer> transformerInstance)
    : mappingID_(std::move(mappingID)),
      transformers_(std::move(transformers)),
      target_(target),
      transformerInstance_(std::move(transformerInstance)) {}

std::shared_ptr<RDTCOREvent> RDTCORTransport::eventForTransport() const {
  return RDTCOREvent::create(mappingID_, target_);
}

void RDTCORTransport::sendDataEvent(const std::shared_ptr<RDTCOREvent>& event, RDTCORSendCompletion completion) {
  sendEvent(event, std::move(completion));
}

void RDTCORTransport::sendTelemetryEvent(const std::shared_ptr<RDTCOREvent>& event,
                                         RDTCORSendCompletion completion) {
  if (event) event->setQosTier(kRDTCOREventQoSTelemetry);
  sendEvent(event, std::move(completion));
}

void RDTCORTransport::hasEventWithID(const std::string& eventID, std::function<void(bool)> completion) const {
  if (std::shared_ptr<RDTCORStorageProtocol> storage = RDTCORRegisteredStorage(target_)) {
    storage->hasEventWithID(target_, eventID, std::move(completion));
  } else if (completion) {
    // Without a store the answer is given on the caller's thread, before this method returns.
    completion(false);
  }
}

void RDTCORTransport::sendEvent(const std::shared_ptr<RDTCOREvent>& event, RDTCORSendCompletion completion) {
  // A null event is passed on as null rather than dropped here, so that the transformer still runs
  // the completion and reports the failure.
  std::shared_ptr<RDTCOREvent> copy = event ? event->copy() : nullptr;
  if (copy) copy->setClockSnapshot(RDTCORClock::snapshot());
  transformerInstance_->transformEvent(std::move(copy), transformers_, std::move(completion));
}

}  // namespace tessera
