// RDTCORTransformer: the stage between a producer's send and the storage. It
// runs the transport's event transformers on its own serial queue, in the
// order the sends were made (any transformer may drop an event), and hands
// the result to the storage registered for the event's target. Each send
// runs inside a background task, so the process is kept alive until the
// event has reached the disk.
//
// RDTCOREventTransformer is what a producer may give its transport to change
// or drop events on their way.
//
// Thread-safety: transformEvent may be called from any thread; the
// transformers run on the transformer's queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/Error.h"
#include "transport/RDTCOREvent.h"
#include "transport/RDTCORLifecycle.h"

namespace tessera::dispatch {
class Queue;
}

namespace tessera {

class RDTCORApplicationProtocol;

class RDTCOREventTransformer {
 public:
  virtual ~RDTCOREventTransformer() = default;
  // Whether the object answers transform (one that does not stops the send).
  virtual bool respondsToTransform() const { return true; }
  // The event to store in its place; null drops it.
  virtual std::shared_ptr<RDTCOREvent> transform(std::shared_ptr<RDTCOREvent> event) = 0;
};

using RDTCORTransformers = std::vector<std::shared_ptr<RDTCOREventTransformer>>;
// (written, error): YES and none when the event's file was written, NO and an
// error when storing failed, NO and none when a transformer dropped it.
using RDTCORSendCompletion = std::function<void(bool wasWritten, std::optional<foundation::Error> error)>;

inline constexpr const char* kRDTCORTransformerErrorDomain = "RDTCORTransformer";

class RDTCORTransformer final : public RDTCORLifecycleProtocol {
 public:
  static std::shared_ptr<RDTCORTransformer> sharedInstance();

  // With the shared RDTCORApplication.
  RDTCORTransformer();
  explicit RDTCORTransformer(std::shared_ptr<RDTCORApplicationProtocol> application);
  RDTCORTransformer(const RDTCORTransformer&) = delete;
  RDTCORTransformer& operator=(const RDTCORTransformer&) = delete;

  // Runs the transformers over the event and stores the result; the
  // completion (when given) runs exactly once.
  void transformEvent(std::shared_ptr<RDTCOREvent> event, RDTCORTransformers transformers,
                      RDTCORSendCompletion completion);

  bool respondsToAppWillTerminate() const override { return true; }
  // Returns once every event queued before it has been handed to storage.
  void appWillTerminate(RDTCORApplication& application) override;

  const std::shared_ptr<dispatch::Queue>& eventWritingQueue() const { return eventWritingQueue_; }
  void setEventWritingQueue(std::shared_ptr<dispatch::Queue> queue) { eventWritingQueue_ = std::move(queue); }
  const std::shared_ptr<RDTCORApplicationProtocol>& application() const { return application_; }

 private:
  std::shared_ptr<dispatch::Queue> eventWritingQueue_;
  std::shared_ptr<RDTCORApplicationProtocol> application_;
};

}  // namespace tessera
