/*
 * Shows live camera frames in a window by joining the wrapper's output to an image view. Launching
 * gives the window a controller, whose loadView makes the view before viewDidLoad creates the
 * wrapper and connects the two. When the run loop returns, close() drops the window and controller
 * so the camera can stop.
 */
#include "app/CameraPreview.h"

#include "app/CameraWrapper.h"
#include "app/PXImageTrianglesFilter.h"
#include "imaging/pipeline/PXImageView.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace tessera {

void CameraPreviewController::loadView() {
  imageView_ = PXImageView::create(ui::Screen::mainScreen()->bounds());
  imageView_->setFillMode(PXImageViewFillAspectFill);
  setView(imageView_);
}

void CameraPreviewController::viewDidLoad() {
  camera_ = CameraWrapper::create();
  // Needs the imageView_ that loadView made, so the view must load first.
  camera_->output()->addTarget(imageView_);
}

uint64_t CameraPreviewController::presentedFrameCount() const {
  // Until loadView has run there is no view to ask, so the count is zero.
  if (!imageView_) return 0;
  // The image view draws into the GL layer it was made with.
  return static_cast<const ui::GLLayer&>(*imageView_->layer()).presentedFrameCount();
}

bool CameraPreviewDelegate::applicationDidFinishLaunchingWithOptions(ui::Application&, const foundation::Value&) {
  controller_ = std::make_shared<CameraPreviewController>();
  window_ = ui::Window::create();
  window_->setRootViewController(controller_);
  return true;
}

void CameraPreviewDelegate::close() {
  window_.reset();
  controller_.reset();
}

int runCameraPreview() {
  dispatch::RunLoop::markMainThread();
  auto application = ui::Application::sharedApplication();
  auto delegate = std::make_shared<CameraPreviewDelegate>();
  application->launch(delegate);
  application->run();
  // The camera's threads stop here, before the process starts tearing down.
  delegate->close();
  return 0;
}

}  // namespace tessera
