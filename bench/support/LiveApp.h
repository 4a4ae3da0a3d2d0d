// The camera application launched in this process as the entry point
// launches it, every service with it (the measurement engine, the
// configuration database, installations, the crash reporter's set-up), its
// window drawn offscreen, the built-in camera scene, the services pointed at
// TESSERA_SERVICES_BASE or, when that is unset, at a closed loopback port
// (http://127.0.0.1:1) so that nothing leaves the machine. And the process
// figures the programs that launch it watch.
//
// Thread-safety: main thread only; the functions that wait turn the main
// run loop.
#pragma once

#include <cstdint>
#include <memory>

namespace tessera {
class AppDelegate;
}

namespace tessera::bench {

class LiveApp {
 public:
  // Launches the application (at most once per process). Null, with a line
  // on stderr, when the service libraries are missing or the camera screen
  // did not come up.
  static std::unique_ptr<LiveApp> launch();
  ~LiveApp();
  LiveApp(const LiveApp&) = delete;
  LiveApp& operator=(const LiveApp&) = delete;

  // Frames the camera screen has presented so far.
  uint64_t presentedFrames() const;
  // Turns the main run loop until the screen has presented `count` frames
  // in all; false after `seconds` or a quit.
  bool waitForFrames(uint64_t count, double seconds) const;
  // Turns the main run loop for `seconds` (the preview goes on).
  void run(double seconds) const;
  // Whether the window, read back, shows a picture (its middle row is not
  // all one colour).
  bool windowShowsPicture() const;
  // Whether each service came up: the engine, the configuration database,
  // installations and the crash reporter's context. Names the first missing
  // one on stderr.
  bool servicesStarted() const;
  // The orderly end, as a closed window ends the application: the services
  // drain, the camera and the pipeline stop, no dispatch work is left. The
  // caller then only tidies up and returns from main().
  void quit();

 private:
  explicit LiveApp(std::shared_ptr<AppDelegate> delegate);
  std::shared_ptr<AppDelegate> delegate_;
};

// Threads of this process now, -1 when /proc cannot be read.
int threadCount();

}  // namespace tessera::bench
