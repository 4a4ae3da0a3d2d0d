// Names of the application life-cycle notifications, posted on the default
// notification center (platform/foundation/NotificationCenter.h) with the
// application as the object, on the main thread, each right after the
// application delegate's matching method has run. Constants: usable from any
// thread.
#pragma once

namespace tessera::ui {

// The application is asked to give back memory it can do without (caches).
inline constexpr const char* kApplicationDidReceiveMemoryWarningNotification =
    "ApplicationDidReceiveMemoryWarningNotification";

// Launching is done: the delegate's launch method has returned.
inline constexpr const char* kApplicationDidFinishLaunchingNotification = "ApplicationDidFinishLaunchingNotification";
// The application now receives events (launch, back from the background,
// its window focused again).
inline constexpr const char* kApplicationDidBecomeActiveNotification = "ApplicationDidBecomeActiveNotification";
// The application is about to stop receiving events (its window lost the
// focus, it goes to the background, it terminates).
inline constexpr const char* kApplicationWillResignActiveNotification = "ApplicationWillResignActiveNotification";
// The application is in the background (its window minimised, or it
// terminates).
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "ApplicationDidEnterBackgroundNotification";
// The application is about to leave the background.
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "ApplicationWillEnterForegroundNotification";
// The application is about to end (its window closed); the last notification
// it posts.
inline constexpr const char* kApplicationWillTerminateNotification = "ApplicationWillTerminateNotification";
// The interface orientation changed; the screen's bounds and the windows
// already have their new aspect.
inline constexpr const char* kApplicationDidChangeStatusBarOrientationNotification =
    "ApplicationDidChangeStatusBarOrientationNotification";

}  // namespace tessera::ui
