// RDTCORTransport: a producer's entry into the event transport, for one
// mapping ID and target. The producer asks it for events, attaches its
// payload and sends them; sending copies the event and stamps it with a
// clock snapshot on the caller's thread, so later changes to the producer's
// event are not seen, then hands the copy to the shared transformer, which
// stores it for upload.
//
// Making the first transport loads the transport (RDTCORLoadTransport): the
// shared storage and uploader are registered and the upload timer starts.
//
// Thread-safety: every method may be called from any thread. A send's
// completion never runs on the caller's thread before the send returned.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "transport/RDTCOREvent.h"
#include "transport/RDTCORTransformer.h"

namespace tessera {

// Registers the shared uploader (targets 1000-1003) and the shared storage
// (targets 999-1003), makes the shared life-cycle observer and application
// object, and then starts the upload timer: its first tick, at once, finds
// every target registered, so what the store holds from an earlier launch
// goes in this one. Runs once per process; later calls do nothing. The
// application calls it at start-up.
void RDTCORLoadTransport();

class RDTCORTransport {
 public:
  // Null when the mapping ID is empty or the target below 1.
  static std::shared_ptr<RDTCORTransport> create(const std::string& mappingID, RDTCORTransformers transformers,
                                                 RDTCORTarget target);

  RDTCORTransport(std::string mappingID, RDTCORTransformers transformers, RDTCORTarget target,
                  std::shared_ptr<RDTCORTransformer> transformerInstance);
  RDTCORTransport(const RDTCORTransport&) = delete;
  RDTCORTransport& operator=(const RDTCORTransport&) = delete;

  // A new event (tier 3) for this transport's mapping ID and target.
  std::shared_ptr<RDTCOREvent> eventForTransport() const;

  // Sends the event with its own tier.
  void sendDataEvent(const std::shared_ptr<RDTCOREvent>& event, RDTCORSendCompletion completion = nullptr);
  // Sets the producer's event to tier 1 (telemetry), then sends it.
  void sendTelemetryEvent(const std::shared_ptr<RDTCOREvent>& event, RDTCORSendCompletion completion = nullptr);

  // Whether the store of this transport's target holds, or lately held, an
  // event with the ID (see RDTCORStorageProtocol::hasEventWithID). The
  // answer comes on the store's queue; NO when no store is registered.
  void hasEventWithID(const std::string& eventID, std::function<void(bool known)> completion) const;

  const std::string& mappingID() const { return mappingID_; }
  void setMappingID(std::string mappingID) { mappingID_ = std::move(mappingID); }
  const RDTCORTransformers& transformers() const { return transformers_; }
  void setTransformers(RDTCORTransformers transformers) { transformers_ = std::move(transformers); }
  RDTCORTarget target() const { return target_; }
  void setTarget(RDTCORTarget target) { target_ = target; }
  const std::shared_ptr<RDTCORTransformer>& transformerInstance() const { return transformerInstance_; }
  void setTransformerInstance(std::shared_ptr<RDTCORTransformer> transformer) {
    transformerInstance_ = std::move(transformer);
  }

 private:
  void sendEvent(const std::shared_ptr<RDTCOREvent>& event, RDTCORSendCompletion completion);
  std::string mappingID_;
  RDTCORTransformers transformers_;
  RDTCORTarget target_;
  std::shared_ptr<RDTCORTransformer> transformerInstance_;
};

}  // namespace tessera
