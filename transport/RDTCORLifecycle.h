// The transport's life cycle: RDTCORLifecycleProtocol is what the transformer,
// the upload coordinator, the registrar, the uploader and the storage answer
// when the application goes to the background, comes back or terminates;
// RDTCORLifecycle turns the transport notifications (RDTCORPlatform.h) into
// those calls on the transformer, the coordinator and the registrar, which
// passes them on to every registered uploader and storage.
//
// Thread-safety: the handlers run on the thread that posted the notification
// (the main thread); the terminate path waits for the queues of the objects it
// tells.
#pragma once

#include <memory>
#include <vector>

#include "platform/foundation/NotificationCenter.h"

namespace tessera {

class RDTCORApplication;

// Every message is optional: an object says which ones it answers, and is
// only sent those.
class RDTCORLifecycleProtocol {
 public:
  virtual ~RDTCORLifecycleProtocol() = default;
  virtual bool respondsToAppWillTerminate() const { return false; }
  virtual bool respondsToAppWillBackground() const { return false; }
  virtual bool respondsToAppWillForeground() const { return false; }
  virtual void appWillTerminate(RDTCORApplication& /*application*/) {}
  virtual void appWillBackground(RDTCORApplication& /*application*/) {}
  virtual void appWillForeground(RDTCORApplication& /*application*/) {}
};

class RDTCORLifecycle {
 public:
  // Makes the shared instance, which observes the notifications from then on.
  static void load();
  static std::shared_ptr<RDTCORLifecycle> sharedInstance();

  RDTCORLifecycle();
  ~RDTCORLifecycle();
  RDTCORLifecycle(const RDTCORLifecycle&) = delete;
  RDTCORLifecycle& operator=(const RDTCORLifecycle&) = delete;

  void applicationDidEnterBackground();
  void applicationWillEnterForeground();
  void applicationWillTerminate();

 private:
  std::vector<foundation::NotificationObserverToken> observers_;
};

}  // namespace tessera
