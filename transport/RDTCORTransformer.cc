/*
 * Carries a sent event from the caller's thread to storage. A background task is begun at once,
 * then a serial queue runs the event through its transformers in list order and passes the result
 * to the storage registered for its target. Every way out goes through one wrapper, which calls
 * the sender's completion and then ends the background task.
 */
#include "transport/RDTCORTransformer.h"

#include <atomic>

#include "platform/dispatch/Queue.h"
#include "transport/RDTCORConsoleLogger.h"
#include "transport/RDTCORPlatform.h"
#include "transport/RDTCORRegistrar.h"

namespace tessera {

std::shared_ptr<RDTCORTransformer> RDTCORTransformer::sharedInstance() {
  static std::shared_ptr<RDTCORTransformer> shared = std::make_shared<RDTCORTransformer>();
  return shared;
}

RDTCORTransformer::RDTCORTransformer() : RDTCORTransformer(RDTCORApplication::sharedApplication()) {}

RDTCORTransformer::RDTCORTransformer(std::shared_ptr<RDTCORApplicationProtocol> application)
    : eventWritingQueue_(dispatch::Queue::createSerial("zoz.revavi.RDTCORTransformer")),
      application_(std::move(application)) {}

void RDTCORTransformer::transformEvent(std::shared_ptr<RDTCOREvent> event, RDTCORTransformers transformers,
                                       RDTCORSendCompletion completion) {
  std::weak_ptr<RDTCORApplicationProtocol> weakApplication = application_;
  // The task's identifier is shared by the expiration handler and the
  // completion; whichever ends the task first clears it.
  auto task = std::make_shared<std::atomic<RDTCORBackgroundIdentifier>>(RDTCORBackgroundIdentifierInvalid);
  auto endTask = [weakApplication, task] {
    // Reading and clearing in one atomic step means that when expiration and completion race, one
    // gets the identifier and the other gets Invalid and returns. The same check covers a
    // transformer without an application, where no task was begun.
    RDTCORBackgroundIdentifier identifier = task->exchange(RDTCORBackgroundIdentifierInvalid);
    if (identifier == RDTCORBackgroundIdentifierInvalid) return;
    if (auto application = weakApplication.lock()) application->endBackgroundTask(identifier);
  };
  if (application_) task->store(application_->beginBackgroundTaskWithName("RDTTransformer", endTask));

  RDTCORSendCompletion wrapper = [completion = std::move(completion), endTask](bool written,
                                                                              std::optional<foundation::Error> error) {
    // The sender's completion runs first, so its work is still covered by the background task.
    if (completion) completion(written, std::move(error));
    endTask();
  };

  eventWritingQueue_->async([event = std::move(event), transformers = std::move(transformers), wrapper]() mutable {
    for (const auto& transformer : transformers) {
      if (!transformer || !transformer->respondsToTransform()) {
        RDTCORLogError(kRDTCORMCETransformerDoesntImplementTransform, "Transformer doesn't implement transform: %p",
                       static_cast<void*>(transformer.get()));
        wrapper(false, std::nullopt);
        return;
      }
      RDTCORLogDebug("Applying a transformer to event %s", event ? event->description().c_str() : "(null)");
      event = transformer->transform(std::move(event));
      if (!event) {
        wrapper(false, std::nullopt);
        return;
      }
    }
    // A null event gets this far only with an empty transformer list; it has no target to look up
    // and is reported as target 0.
    std::shared_ptr<RDTCORStorageProtocol> storage = event ? RDTCORRegisteredStorage(event->target()) : nullptr;
    if (!storage) {
      // No store keeps this target: report the failure rather than lose the
      // event silently.
      wrapper(false, foundation::Error::withDescription(
                         kRDTCORTransformerErrorDomain, 1,
                         "No storage is registered for target " + std::to_string(event ? event->target() : 0) + "."));
      return;
    }
    // Storage now holds the wrapper, so the background task stays open until the store reports its
    // result.
    storage->storeEvent(event, wrapper);
  });
}

// The empty block runs after all blocks queued earlier on this serial queue. Calling this from
// that queue would deadlock.
void RDTCORTransformer::appWillTerminate(RDTCORApplication&) { eventWritingQueue_->sync([] {}); }

}  // namespace tessera
