/*
 * Turns the transport's three application notifications into direct calls on the transformer, the
 * upload coordinator and the registrar, and adds the wait that lets their queues finish when the
 * application ends. A notification reaches a handler, the handler calls signalAll with its stage,
 * and signal asks each object whether it answers before sending. RDTCORApplication posts those
 * notifications, so its shared instance has to exist too before the platform's events get this
 * far. The termination step works apart from them: it only waits on queues, within one time
 * budget.
 */
#include "transport/RDTCORLifecycle.h"

#include <mutex>

#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Shutdown.h"
#include "platform/ui/Application.h"
#include "transport/RDTCCTUploader.h"
#include "transport/RDTCORConsoleLogger.h"
#include "transport/RDTCORFlatFileStorage.h"
#include "transport/RDTCORPlatform.h"
#include "transport/RDTCORRegistrar.h"
#include "transport/RDTCORTransformer.h"
#include "transport/RDTCORUploadCoordinator.h"

namespace tessera {
namespace {

enum class Stage { Background, Foreground, Terminate };

// Tells one object of the transport, when it answers the message.
void signal(RDTCORLifecycleProtocol& object, const char* name, Stage stage, RDTCORApplication& application) {
  switch (stage) {
    case Stage::Background:
      if (!object.respondsToAppWillBackground()) return;
      RDTCORLogDebug("Signaling %s that the app is backgrounding.", name);
      object.appWillBackground(application);
      return;
    case Stage::Foreground:
      if (!object.respondsToAppWillForeground()) return;
      RDTCORLogDebug("Signaling %s that the app is foregrounding.", name);
      object.appWillForeground(application);
      return;
    case Stage::Terminate:
      if (!object.respondsToAppWillTerminate()) return;
      RDTCORLogDebug("Signaling %s that the app is terminating.", name);
      object.appWillTerminate(application);
      return;
  }
}

// The calls are made one after another on the caller's thread. The registrar comes last, so
// uploaders and storages hear of a stage after the transformer and the coordinator have returned
// from theirs.
void signalAll(Stage stage) {
  std::shared_ptr<RDTCORApplication> application = RDTCORApplication::sharedApplication();
  signal(*RDTCORTransformer::sharedInstance(), "RDTCORTransformer", stage, *application);
  signal(*RDTCORUploadCoordinator::sharedInstance(), "RDTCORUploadCoordinator", stage, *application);
  signal(*RDTCORRegistrar::sharedInstance(), "RDTCORRegistrar", stage, *application);
}

}  // namespace

void RDTCORLifecycle::load() {
  (void)sharedInstance();
  // A second load() finds the instance already made, and this flag keeps it from adding a second
  // termination step that would wait on the same queues again.
  static std::once_flag stepAdded;
  std::call_once(stepAdded, [] {
    // The transport's step of the application's orderly end. Will-terminate
    // already stopped the timer and cancelled the upload; what is queued by
    // then (events on their way to the store, the end of the cancelled
    // upload) is done. A batch left undone is dissolved at the next launch.
    ui::Application::sharedApplication()->addTerminationStep("the event transport", [](double seconds) {
      // One deadline covers the three waits, since each is given what is left of it: with 5
      // seconds and a first wait of 2, the second may take at most 3.
      const base::Clock::TimePoint deadline = base::Clock::deadlineAfter(seconds);
      dispatch::waitForEarlierBlocks(*RDTCORTransformer::sharedInstance()->eventWritingQueue(),
                                     dispatch::secondsUntil(deadline));
      dispatch::waitForEarlierBlocks(*RDTCCTUploader::sharedInstance()->uploaderQueue(),
                                     dispatch::secondsUntil(deadline));
      // The storage queue comes last because the blocks waited for above may still hand it work;
      // waited for earlier, it could empty before that work was queued.
      dispatch::waitForEarlierBlocks(*RDTCORFlatFileStorage::sharedInstance()->storageQueue(),
                                     dispatch::secondsUntil(deadline));
    });
  });
}

std::shared_ptr<RDTCORLifecycle> RDTCORLifecycle::sharedInstance() {
  static std::shared_ptr<RDTCORLifecycle> shared = std::make_shared<RDTCORLifecycle>();
  return shared;
}

// Each handler captures a bare this, so the tokens are kept for the destructor, which has to take
// the observers out before the object goes.
RDTCORLifecycle::RDTCORLifecycle() {
  auto center = foundation::NotificationCenter::defaultCenter();
  observers_.push_back(center->addObserver(kRDTCORApplicationDidEnterBackgroundNotification, nullptr, nullptr,
                                           [this](const foundation::Notification&) {
                                             applicationDidEnterBackground();
                                           }));
  observers_.push_back(center->addObserver(kRDTCORApplicationWillEnterForegroundNotification, nullptr, nullptr,
                                           [this](const foundation::Notification&) {
                                             applicationWillEnterForeground();
                                           }));
  observers_.push_back(center->addObserver(kRDTCORApplicationWillTerminateNotification, nullptr, nullptr,
                                           [this](const foundation::Notification&) { applicationWillTerminate(); }));
}

RDTCORLifecycle::~RDTCORLifecycle() {
  auto center = foundation::NotificationCenter::defaultCenter();
  for (const auto& observer : observers_) center->removeObserver(observer);
}

void RDTCORLifecycle::applicationDidEnterBackground() { signalAll(Stage::Background); }
void RDTCORLifecycle::applicationWillEnterForeground() { signalAll(Stage::Foreground); }
void RDTCORLifecycle::applicationWillTerminate() { signalAll(Stage::Terminate); }

}  // namespace tessera
