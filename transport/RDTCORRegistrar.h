// RDTCORRegistrar: which storage keeps, and which uploader uploads, the events
// of each target. Registrations are made once at start-up (RDTCORLoad.h) and
// never removed; the registrar also passes the life-cycle calls on to every
// registered uploader and storage.
//
// Thread-safety: every method may be called from any thread. Registrations
// and mapping reads are serialised on the registrar's queue.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "transport/RDTCOREvent.h"
#include "transport/RDTCORLifecycle.h"
#include "transport/RDTCORStorageProtocol.h"
#include "transport/RDTCORUploader.h"

namespace tessera::dispatch {
class Queue;
}

namespace tessera {

class RDTCORRegistrar final : public RDTCORLifecycleProtocol, public std::enable_shared_from_this<RDTCORRegistrar> {
 public:
  static std::shared_ptr<RDTCORRegistrar> sharedInstance();

  RDTCORRegistrar();
  RDTCORRegistrar(const RDTCORRegistrar&) = delete;
  RDTCORRegistrar& operator=(const RDTCORRegistrar&) = delete;

  // Queued: sets the entry for the target, replacing an earlier one.
  void registerUploader(std::shared_ptr<RDTCORUploader> uploader, RDTCORTarget target);
  void registerStorage(std::shared_ptr<RDTCORStorageProtocol> storage, RDTCORTarget target);

  // Queued: runs block on the registrar's queue once a storage is
  // registered for the target, at once when one is. The block must not wait
  // for the registrar's queue.
  void whenStorageRegistered(RDTCORTarget target, std::function<void()> block);

  // The current mappings (waits for registrations queued before).
  std::map<RDTCORTarget, std::shared_ptr<RDTCORUploader>> targetToUploader() const;
  std::map<RDTCORTarget, std::shared_ptr<RDTCORStorageProtocol>> targetToStorage() const;

  // Each registered uploader, then each storage, is sent the message when it
  // answers it, once per registration.
  bool respondsToAppWillTerminate() const override { return true; }
  bool respondsToAppWillBackground() const override { return true; }
  bool respondsToAppWillForeground() const override { return true; }
  void appWillTerminate(RDTCORApplication& application) override;
  void appWillBackground(RDTCORApplication& application) override;
  void appWillForeground(RDTCORApplication& application) override;

  const std::shared_ptr<dispatch::Queue>& registrarQueue() const { return registrarQueue_; }

 private:
  std::shared_ptr<dispatch::Queue> registrarQueue_;
  std::map<RDTCORTarget, std::shared_ptr<RDTCORUploader>> targetToUploader_;
  std::map<RDTCORTarget, std::shared_ptr<RDTCORStorageProtocol>> targetToStorage_;
  // Blocks waiting for a target's storage (on registrarQueue_).
  std::map<RDTCORTarget, std::vector<std::function<void()>>> storageWaiters_;
};

// The storage registered with the shared registrar for the target, or null.
std::shared_ptr<RDTCORStorageProtocol> RDTCORRegisteredStorage(RDTCORTarget target);

}  // namespace tessera
