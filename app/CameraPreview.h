// CameraPreview: the camera chain shown full screen, the program's one screen
// until the camera screen takes over. CameraPreviewController's view is an
// image view showing the wrapper's output (aspect fill); the delegate makes
// the window with that controller when the application has launched.
//
// runCameraPreview() runs it in a desktop window until the window closes.
//
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"

namespace tessera {

class CameraWrapper;
class PXImageView;

class CameraPreviewController : public ui::ViewController {
 public:
  // The image view, sized to the screen.
  void loadView() override;
  // Makes the wrapper (the camera starts) and attaches the view to its output.
  void viewDidLoad() override;

  const std::shared_ptr<CameraWrapper>& camera() const { return camera_; }
  const std::shared_ptr<PXImageView>& imageView() const { return imageView_; }
  // How many camera frames the image view has put on screen so far. Any
  // thread.
  uint64_t presentedFrameCount() const;

 private:
  std::shared_ptr<CameraWrapper> camera_;
  std::shared_ptr<PXImageView> imageView_;
};

class CameraPreviewDelegate : public ui::ApplicationDelegate {
 public:
  // Makes the window with a CameraPreviewController as its root.
  bool applicationDidFinishLaunchingWithOptions(ui::Application& application,
                                                const foundation::Value& launchOptions) override;
  std::shared_ptr<ui::Window> window() const override { return window_; }
  void setWindow(std::shared_ptr<ui::Window> window) override { window_ = std::move(window); }

  const std::shared_ptr<CameraPreviewController>& controller() const { return controller_; }
  // Lets go of the window and the controller, and so stops the camera.
  void close();

 private:
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<CameraPreviewController> controller_;
};

// Launches the application with the preview and runs until the window
// closes. Returns the exit status (0).
int runCameraPreview();

}  // namespace tessera
