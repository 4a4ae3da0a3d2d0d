/*
 * Runs a camera capture session and feeds its frames, and on request microphone sound, into the
 * image graph. Video frames pass a one-slot gate and are handled on the processing queue; sound
 * goes straight to the movie writer. A YUV frame is uploaded as two planes, which are either
 * handed to targets that accept them or drawn through a conversion pass into an RGB framebuffer; a
 * BGRA frame is uploaded as it is. Orientation and mirror settings become one rotation, applied by
 * the conversion pass or by the targets. inputMutex_ guards the camera input, audioTargetMutex_
 * the writer.
 */
#include "imaging/pipeline/PXImageVideoCamera.h"

#include <chrono>

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageYUVConversion.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/gl/GLES.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureInput.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/TextureCache.h"

namespace tessera {
namespace {

// Seconds on the steady clock, which does not jump when the wall clock is set, so the difference
// of two readings is a true duration. A single reading has no meaning as a date.
double captureClockSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool swapsWidthAndHeight(GPUTextureRotation rotation) { return GPUTextureRotationSwapsWidthAndHeight(rotation); }

std::shared_ptr<media::CaptureDevice> lastCameraAt(int64_t position) {
  // The loop runs on after a match, so of two cameras at the same position the one listed later
  // wins. The result is null when none matches.
  std::shared_ptr<media::CaptureDevice> found;
  for (auto& device : media::CaptureDevice::devicesWithMediaType(media::MediaType::kVideo)) {
    if (device->position() == position) found = device;
  }
  return found;
}

bool anyCameraAt(int64_t position) {
  for (auto& device : media::CaptureDevice::devicesWithMediaType(media::MediaType::kVideo)) {
    if (device->position() == position) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<PXImageVideoCamera> PXImageVideoCamera::create() {
  return create(media::kCaptureSessionPreset640x480, media::kCaptureDevicePositionBack);
}

std::shared_ptr<PXImageVideoCamera> PXImageVideoCamera::create(const std::string& sessionPreset,
                                                               int64_t cameraPosition) {
  // Setup is a separate step after allocation because it calls shared_from_this(), which needs an
  // object already owned by a shared_ptr. When setup fails, the partly built camera is destroyed
  // on return, so the destructor has to cope with a missing session or output.
  auto camera = allocate<PXImageVideoCamera>();
  if (!camera->initWithSessionPreset(sessionPreset, cameraPosition)) return nullptr;
  return camera;
}

// Builds the session inside one configuration: preset, camera input, video output, then the preset
// again. Each failure after beginConfiguration() commits before returning false, so the session is
// not left with an open configuration.
bool PXImageVideoCamera::initWithSessionPreset(const std::string& sessionPreset, int64_t cameraPosition) {
  cameraProcessingQueue_ = dispatch::Queue::global(dispatch::Priority::High);
  audioProcessingQueue_ = dispatch::Queue::global(dispatch::Priority::Background);
  // One slot, so a single video frame can be waiting or in work at a time. captureOutput() takes
  // the slot and the block it queues gives it back.
  frameRenderingSemaphore_ = std::make_unique<dispatch::Semaphore>(1);
  frameRate_ = 0;
  runBenchmark_ = false;
  capturePaused_ = false;
  outputRotation_ = GPUTextureRotationNone;
  internalRotation_ = GPUTextureRotationNone;
  captureAsYUV_ = true;
  // Only a starting value: processVideoSampleBuffer() picks the matrix again for each frame it
  // handles.
  preferredConversion_ = colorConversionMatrix709;

  std::shared_ptr<media::CaptureDevice> camera = lastCameraAt(cameraPosition);
  {
    base::MutexLock lock(inputMutex_);
    inputCamera_ = camera;
  }
  if (!camera) {
    pxImageLog("No camera at position %lld", static_cast<long long>(cameraPosition));
    return false;
  }

  captureSession_ = media::CaptureSession::create();
  captureSession_->beginConfiguration();
  // The preset goes in first, so the camera is judged against the preset it
  // will run at rather than the session's default.
  if (captureSession_->canSetSessionPreset(sessionPreset)) captureSession_->setSessionPreset(sessionPreset);
  std::shared_ptr<media::CaptureDeviceInput> input = media::CaptureDeviceInput::create(camera, nullptr);
  {
    base::MutexLock lock(inputMutex_);
    videoInput_ = input;
  }
  if (input && captureSession_->canAddInput(input)) {
    captureSession_->addInput(input);
  } else {
    // A camera object that can never show a frame would look like success.
    pxImageLog("Couldn't add video input: camera \"%s\" cannot deliver preset \"%s\"",
               camera->localizedName().c_str(), sessionPreset.c_str());
    captureSession_->commitConfiguration();
    return false;
  }

  videoOutput_ = media::CaptureVideoDataOutput::create();
  // The output is told to keep late frames; dropping is decided in captureOutput(), by the frame
  // gate.
  videoOutput_->setAlwaysDiscardsLateVideoFrames(false);
  if (captureAsYUV_ && PXImageContext::supportsFastTextureUpload()) {
    bool supportsFullYUVRange = false;
    for (media::PixelFormat format : videoOutput_->availableVideoPixelFormatTypes()) {
      if (format == media::PixelFormat::kYUV420BiPlanarFullRange) supportsFullYUVRange = true;
    }
    // Remembered because three later choices depend on it: the conversion shader, the 601 matrix,
    // and the luminance offset given to targets that take planes.
    isFullYUVRange_ = supportsFullYUVRange;
    videoOutput_->setVideoPixelFormat(supportsFullYUVRange ? media::PixelFormat::kYUV420BiPlanarFullRange
                                                           : media::PixelFormat::kYUV420BiPlanarVideoRange);
  } else {
    // The BGRA branch of processVideoSampleBuffer() counts on these four bytes per pixel when it
    // divides the row length by 4.
    videoOutput_->setVideoPixelFormat(media::PixelFormat::kBGRA32);
  }

  // Waits for the queue, so the program and its locations are in place before the first frame can
  // arrive. It comes after the pixel format choice, which settles isFullYUVRange_.
  performSyncOnProcessingQueue([this] {
    if (captureAsYUV_) prepareConversionProgram();
  });

  auto self = std::static_pointer_cast<PXImageVideoCamera>(shared_from_this());
  videoOutput_->setSampleBufferDelegate(std::static_pointer_cast<media::CaptureOutputSampleBufferDelegate>(self),
                                        cameraProcessingQueue_);
  if (!captureSession_->canAddOutput(videoOutput_)) {
    pxImageLog("Couldn't add video output");
    captureSession_->commitConfiguration();
    return false;
  }
  captureSession_->addOutput(videoOutput_);
  // Asked a second time now that the output is in the session too, since what has been added can
  // change which presets are accepted. captureSessionPreset_ is written only once this test has
  // passed.
  if (!captureSession_->canSetSessionPreset(sessionPreset)) {
    pxImageLog("Couldn't use capture session preset \"%s\"", sessionPreset.c_str());
    captureSession_->commitConfiguration();
    return false;
  }
  captureSessionPreset_ = sessionPreset;
  captureSession_->setSessionPreset(captureSessionPreset_);
  captureSession_->commitConfiguration();
  return true;
}

// Picks the shader that matches the range of the captured format. convertYUVToRGBOutput() later
// draws with this program and the five locations filled in here.
void PXImageVideoCamera::prepareConversionProgram() {
  prepareYUVConversionProgram(
      isFullYUVRange_ ? yuvFullRangeConversionFragmentShaderText : yuvVideoRangeConversionFragmentShaderText,
      yuvConversionProgram_,
      {yuvConversionPositionAttribute_, yuvConversionTextureCoordinateAttribute_, yuvConversionLuminanceTextureUniform_,
       yuvConversionChrominanceTextureUniform_, yuvConversionMatrixUniform_});
}

// Stops the session first, then detaches the delegates, and only then takes the inputs and outputs
// out. A queued frame block holds a shared_ptr to the camera, so this cannot run while such a
// block is still waiting or working.
PXImageVideoCamera::~PXImageVideoCamera() {
  stopCameraCapture();
  if (videoOutput_) videoOutput_->setSampleBufferDelegate({}, dispatch::Queue::main());
  if (audioOutput_) audioOutput_->setSampleBufferDelegate({}, dispatch::Queue::main());
  if (captureSession_) removeInputsAndOutputs();
  // Plane textures held between frames would belong to the shared context;
  // give them back there.
  if (luminanceTexture_ || chrominanceTexture_) {
    performSyncOnProcessingQueue([this] {
      PXImageContext::useImageProcessingContext();
      luminanceTexture_.reset();
      chrominanceTexture_.reset();
    });
  }
}

// ---- running ----

void PXImageVideoCamera::startCameraCapture() {
  // Starting a running session changes nothing, so startingCaptureTime_ keeps the time of the real
  // start.
  if (!captureSession_->isRunning()) {
    startingCaptureTime_ = captureClockSeconds();
    captureSession_->startRunning();
  }
}

void PXImageVideoCamera::stopCameraCapture() {
  // The session may be null: the destructor also calls this after a setup that found no camera.
  if (captureSession_ && captureSession_->isRunning()) captureSession_->stopRunning();
}

// Only sets a flag. The session keeps running, frames still pass the gate and reach the delegate,
// and processVideoSampleBuffer() then returns at once. Sound is not paused.
void PXImageVideoCamera::pauseCameraCapture() { capturePaused_ = true; }
void PXImageVideoCamera::resumeCameraCapture() { capturePaused_ = false; }

// Returns its own shared_ptr, so the device stays alive for the caller even if rotateCamera()
// replaces it right after the lock is released.
std::shared_ptr<media::CaptureDevice> PXImageVideoCamera::inputCamera() const {
  base::MutexLock lock(inputMutex_);
  return inputCamera_;
}

// Asks the input rather than inputCamera_, so the answer is the unspecified position whenever no
// input is held.
int64_t PXImageVideoCamera::cameraPosition() const {
  base::MutexLock lock(inputMutex_);
  return videoInput_ ? videoInput_->device()->position() : media::kCaptureDevicePositionUnspecified;
}

bool PXImageVideoCamera::isBackFacingCameraPresent() { return anyCameraAt(media::kCaptureDevicePositionBack); }
bool PXImageVideoCamera::isFrontFacingCameraPresent() { return anyCameraAt(media::kCaptureDevicePositionFront); }

// Changes to the camera on the other side within one configuration and goes back to the old input
// if the session refuses the new one. Without a front camera it does nothing.
void PXImageVideoCamera::rotateCamera() {
  if (!frontFacingCameraPresent()) return;
  std::shared_ptr<media::CaptureDeviceInput> oldInput;
  {
    base::MutexLock lock(inputMutex_);
    oldInput = videoInput_;
  }
  const int64_t currentPosition = oldInput ? oldInput->device()->position() : media::kCaptureDevicePositionUnspecified;
  // Back leads to front; every other position, the unspecified one included, leads to back.
  const int64_t wanted = currentPosition == media::kCaptureDevicePositionBack ? media::kCaptureDevicePositionFront
                                                                               : media::kCaptureDevicePositionBack;
  // Holds the camera at the wanted position, which is the front one when the back camera was in
  // use, whatever the variable's name says.
  std::shared_ptr<media::CaptureDevice> backFacingCamera = lastCameraAt(wanted);
  std::shared_ptr<media::CaptureDeviceInput> newInput = media::CaptureDeviceInput::create(backFacingCamera, nullptr);
  if (newInput) {
    captureSession_->beginConfiguration();
    // The old input leaves before the new one is tested, so canAddInput() judges the new camera
    // without the old one beside it.
    if (oldInput) captureSession_->removeInput(oldInput);
    std::shared_ptr<media::CaptureDeviceInput> inUse;
    if (captureSession_->canAddInput(newInput)) {
      captureSession_->addInput(newInput);
      inUse = newInput;
    } else {
      if (oldInput) captureSession_->addInput(oldInput);
      inUse = oldInput;
    }
    captureSession_->commitConfiguration();
    // inputCamera follows the input actually in the session, so it never
    // names a camera that is not delivering.
    base::MutexLock lock(inputMutex_);
    // The lock ends with this block, before setOutputImageOrientation() waits for the processing
    // queue. Code there calls cameraPosition(), which takes the same mutex, so holding it any
    // longer would deadlock.
    videoInput_ = inUse;
    if (inUse) inputCamera_ = inUse->device();
  }
  // Sent again although the orientation is unchanged, because the rotation also depends on which
  // side the camera is on.
  setOutputImageOrientation(outputImageOrientation_);
}

void PXImageVideoCamera::setCaptureSessionPreset(const std::string& captureSessionPreset) {
  captureSession_->beginConfiguration();
  // A refused preset leaves both the session and captureSessionPreset_ as they were; the
  // configuration is committed either way.
  if (captureSession_->canSetSessionPreset(captureSessionPreset)) {
    captureSessionPreset_ = captureSessionPreset;
    captureSession_->setSessionPreset(captureSessionPreset_);
  } else {
    pxImageLog("Couldn't use capture session preset \"%s\"; keeping \"%s\"", captureSessionPreset.c_str(),
               captureSessionPreset_.c_str());
  }
  captureSession_->commitConfiguration();
}

void PXImageVideoCamera::setFrameRate(int32_t frameRate) {
  // Stored even when no camera is there to take it or the device cannot be locked.
  frameRate_ = frameRate;
  std::shared_ptr<media::CaptureDevice> camera = inputCamera();
  if (!camera) return;
  // Every device we drive takes the frame durations itself, so the
  // connection-level fallback is never needed.
  if (camera->lockForConfiguration(nullptr)) {
    // The same value goes in as shortest and longest duration, which pins the rate: 30 gives 1/30
    // s for both. A rate of zero or below sends the invalid time instead.
    const media::MediaTime duration =
        frameRate > 0 ? media::MediaTime::make(1, frameRate) : media::MediaTime::invalid();
    camera->setActiveVideoMinFrameDuration(duration);
    camera->setActiveVideoMaxFrameDuration(duration);
    camera->unlockForConfiguration();
  }
}

// Finds the first connection with a video port. The result is null before the output exists, after
// it has been removed, or when no connection carries video.
std::shared_ptr<media::CaptureConnection> PXImageVideoCamera::videoCaptureConnection() const {
  if (!videoOutput_) return nullptr;
  for (const auto& connection : videoOutput_->connections()) {
    for (const auto& port : connection->inputPorts()) {
      if (port.mediaType == media::MediaType::kVideo) return connection;
    }
  }
  return nullptr;
}

// ---- audio ----

bool PXImageVideoCamera::addAudioInputsAndOutputs() {
  // An existing output means audio is already set up. The false tells setAudioEncodingTarget()
  // that it did not add the audio and so must not remove it later.
  if (audioOutput_) return false;
  captureSession_->beginConfiguration();
  microphone_ = media::CaptureDevice::defaultDeviceWithMediaType(media::MediaType::kAudio);
  audioInput_ = media::CaptureDeviceInput::create(microphone_, nullptr);
  if (captureSession_->canAddInput(audioInput_)) captureSession_->addInput(audioInput_);
  audioOutput_ = media::CaptureAudioDataOutput::create();
  if (captureSession_->canAddOutput(audioOutput_)) {
    captureSession_->addOutput(audioOutput_);
  } else {
    pxImageLog("Couldn't add audio output");
  }
  auto self = std::static_pointer_cast<PXImageVideoCamera>(shared_from_this());
  // The camera is the delegate of both outputs, each with its own queue, so captureOutput() can be
  // running for sound and picture at the same time.
  audioOutput_->setSampleBufferDelegate(std::static_pointer_cast<media::CaptureOutputSampleBufferDelegate>(self),
                                        audioProcessingQueue_);
  captureSession_->commitConfiguration();
  return true;
}

bool PXImageVideoCamera::removeAudioInputsAndOutputs() {
  if (!audioOutput_) return false;
  captureSession_->beginConfiguration();
  if (audioInput_) captureSession_->removeInput(audioInput_);
  captureSession_->removeOutput(audioOutput_);
  audioInput_.reset();
  microphone_.reset();
  // addAudioInputsAndOutputs() takes a null audioOutput_ as the sign that audio may be added
  // again.
  audioOutput_.reset();
  captureSession_->commitConfiguration();
  return true;
}

void PXImageVideoCamera::removeInputsAndOutputs() {
  captureSession_->beginConfiguration();
  std::shared_ptr<media::CaptureDeviceInput> input;
  {
    base::MutexLock lock(inputMutex_);
    // Copied out so that the session calls on the video parts run without inputMutex_ held; the
    // lock is taken again only to clear the members.
    input = videoInput_;
  }
  if (input) {
    captureSession_->removeInput(input);
    captureSession_->removeOutput(videoOutput_);
    base::MutexLock lock(inputMutex_);
    videoInput_.reset();
    videoOutput_.reset();
  }
  if (microphone_) {
    if (audioInput_) captureSession_->removeInput(audioInput_);
    if (audioOutput_) captureSession_->removeOutput(audioOutput_);
    audioInput_.reset();
    audioOutput_.reset();
    microphone_.reset();
  }
  captureSession_->commitConfiguration();
}

void PXImageVideoCamera::setAudioEncodingTarget(const std::shared_ptr<PXImageMovieWriter>& newValue) {
  if (newValue) {
    // The |= keeps the flag once audio was added for a writer. Setting a second writer makes the
    // add return false, and a plain assignment would then forget that this camera has audio to
    // remove.
    addedAudioInputsDueToEncodingTarget_ |= addAudioInputsAndOutputs();
  } else if (addedAudioInputsDueToEncodingTarget_) {
    // Reached only when a writer caused the audio to be added; audio that the caller added
    // directly stays when the writer is cleared.
    removeAudioInputsAndOutputs();
    addedAudioInputsDueToEncodingTarget_ = false;
  }
  {
    base::MutexLock lock(audioTargetMutex_);
    audioEncodingTarget_ = newValue;
  }
  // Done outside the lock: audioTargetMutex_ guards the pointer, not the writer's own state.
  if (newValue && !newValue->hasAudioTrack()) newValue->setHasAudioTrack(true);
}

std::shared_ptr<PXImageMovieWriter> PXImageVideoCamera::audioEncodingTarget() const {
  base::MutexLock lock(audioTargetMutex_);
  return audioEncodingTarget_;
}

void PXImageVideoCamera::processAudioSampleBuffer(const std::shared_ptr<media::SampleBuffer>& sampleBuffer) {
  // The local shared_ptr keeps the writer alive through the call even if the target is cleared
  // meanwhile. With no writer the buffer is dropped.
  if (std::shared_ptr<PXImageMovieWriter> target = audioEncodingTarget()) target->processAudioBuffer(sampleBuffer);
}

// ---- targets and rotation ----

void PXImageVideoCamera::addTarget(const std::shared_ptr<PXImageInput>& newTarget, int64_t textureLocation) {
  PXImageOutput::addTarget(newTarget, textureLocation);
  // Gives the target the current rotation at once instead of at the next frame or orientation
  // change. newTarget must not be null.
  newTarget->setInputRotation(outputRotation_, textureLocation);
}

GPUTextureRotation PXImageVideoCamera::rotationForCurrentOrientation() const {
  // Rows: back unmirrored, back mirrored, front unmirrored, front mirrored;
  // columns: interface orientations 1-4.
  static constexpr GPUTextureRotation kTable[4][4] = {
      {GPUTextureRotationRight, GPUTextureRotationLeft, GPUTextureRotationNone, GPUTextureRotation180},
      {GPUTextureRotationRightFlipVertical, GPUTextureRotation180, GPUTextureRotationFlipVertical,
       GPUTextureRotationFlipHorizontal},
      {GPUTextureRotationRight, GPUTextureRotationLeft, GPUTextureRotation180, GPUTextureRotationNone},
      {GPUTextureRotationRightFlipVertical, GPUTextureRotationRightFlipHorizontal, GPUTextureRotationFlipVertical,
       GPUTextureRotationFlipHorizontal},
  };
  // Any position other than back, the unspecified one included, uses the front camera's rows and
  // mirror setting.
  const bool back = cameraPosition() == media::kCaptureDevicePositionBack;
  const bool mirrored = back ? horizontallyMirrorRearFacingCamera_ : horizontallyMirrorFrontFacingCamera_;
  const int64_t orientation = outputImageOrientation_;
  // Tested before the table is indexed, since the setter stores any integer: 0 or 5 means no
  // rotation.
  if (orientation < 1 || orientation > 4) return GPUTextureRotationNone;
  // The side picks row 0 or 2 and mirroring adds 1. A mirrored front camera at orientation 3 reads
  // row 3, column 2: GPUTextureRotationFlipVertical.
  return kTable[(back ? 0 : 2) + (mirrored ? 1 : 0)][orientation - 1];
}

void PXImageVideoCamera::updateOrientationSendToTargets() {
  // Runs on the processing queue because frame handling there reads the same rotations and the
  // target list.
  performSyncOnProcessingQueue([this] {
    const GPUTextureRotation rotation = rotationForCurrentOrientation();
    if (captureAsYUV_ && PXImageContext::supportsFastTextureUpload()) {
      // On this path the rotation belongs to the planes, so the targets are told there is none;
      // setting both would turn the picture twice. The BGRA path has no conversion pass, so there
      // the targets do the turning.
      outputRotation_ = GPUTextureRotationNone;
      internalRotation_ = rotation;
    } else {
      outputRotation_ = rotation;
    }
    for (size_t i = 0; i < targets_.size(); ++i) targets_[i]->setInputRotation(outputRotation_, targetTextureIndices_[i]);
  });
}

void PXImageVideoCamera::setOutputImageOrientation(int64_t newValue) {
  outputImageOrientation_ = newValue;
  updateOrientationSendToTargets();
}

void PXImageVideoCamera::setHorizontallyMirrorFrontFacingCamera(bool newValue) {
  horizontallyMirrorFrontFacingCamera_ = newValue;
  updateOrientationSendToTargets();
}

void PXImageVideoCamera::setHorizontallyMirrorRearFacingCamera(bool newValue) {
  horizontallyMirrorRearFacingCamera_ = newValue;
  updateOrientationSendToTargets();
}

// ---- frames ----

void PXImageVideoCamera::captureOutput(const std::shared_ptr<media::CaptureOutput>& captureOutput,
                                       const std::shared_ptr<media::SampleBuffer>& sampleBuffer,
                                       const std::shared_ptr<media::CaptureConnection>&) {
  // Buffers delivered after the session has stopped are dropped here.
  if (!captureSession_ || !captureSession_->isRunning()) return;
  // Told apart by kind: the audio output itself may be coming or going on
  // another thread.
  if (dynamic_cast<media::CaptureAudioDataOutput*>(captureOutput.get())) {
    // Sound is handled on the callback's own queue and does not touch the frame gate, so a slow
    // video frame costs no audio.
    processAudioSampleBuffer(sampleBuffer);
    return;
  }
  // The frame gate: take it without waiting, or drop the frame.
  if (!frameRenderingSemaphore_->tryWait()) return;
  auto self = std::static_pointer_cast<PXImageVideoCamera>(shared_from_this());
  // The block owns the camera and the buffer through shared pointers, so both last until the
  // processing queue gets to them.
  performAsyncOnProcessingQueue([self, sampleBuffer] {
    if (auto delegate = self->delegate()) delegate->willOutputSampleBuffer(sampleBuffer);
    self->processVideoSampleBuffer(sampleBuffer);
    // Given back after the frame is finished, early returns of processVideoSampleBuffer()
    // included. With a single slot, one missed signal would block all later video frames.
    self->frameRenderingSemaphore_->signal();
  });
}

// Runs on the processing queue and carries one frame from buffer to targets, by the YUV or the
// BGRA path. A paused camera or a buffer without an image leaves the targets untouched.
void PXImageVideoCamera::processVideoSampleBuffer(const std::shared_ptr<media::SampleBuffer>& sampleBuffer) {
  if (capturePaused_) return;
  const double startTime = captureClockSeconds();
  std::shared_ptr<media::PixelBuffer> cameraFrame = sampleBuffer->imageBuffer();
  if (!cameraFrame) return;
  const int bufferWidth = cameraFrame->width();
  const int bufferHeight = cameraFrame->height();

  const std::string matrix = cameraFrame->attachment(media::kYCbCrMatrixAttachment);
  // A frame gets the 709 matrix only if its attachment names something other than ITU-R 601; a
  // missing attachment counts as 601. The 601 case then depends on the captured range.
  if (!matrix.empty() && matrix != media::kYCbCrMatrixITU_R_601_4) {
    preferredConversion_ = colorConversionMatrix709;
  } else {
    preferredConversion_ = isFullYUVRange_ ? colorConversionMatrix601FullRange : colorConversionMatrix601;
  }

  const media::MediaTime currentTime = sampleBuffer->presentationTimeStamp();
  PXImageContext::useImageProcessingContext();

  if (PXImageContext::supportsFastTextureUpload() && captureAsYUV_) {
    // Returns before the buffer is locked, so there is nothing to unlock on this way out.
    if (cameraFrame->planeCount() == 0) return;
    cameraFrame->lockBaseAddress();
    // These keep the unturned size, from which convertYUVToRGBOutput() works out its framebuffer,
    // so they must be current before it runs.
    if (bufferWidth != imageBufferWidth_ || bufferHeight != imageBufferHeight_) {
      imageBufferWidth_ = bufferWidth;
      imageBufferHeight_ = bufferHeight;
    }
    // The conversion pass draws the luminance one texel per pixel (turned or
    // not), always at texel centres, where nearest and linear sampling agree;
    // nearest costs the software rasteriser about half as much.
    uploadYUVPlanes(cameraFrame, bufferWidth / 2, bufferHeight / 2, true, luminanceTexture_, chrominanceTexture_);

    // The targets are told the size after turning: a 640x480 frame rotated to the right is
    // announced as 480x640.
    int rotatedWidth = bufferWidth, rotatedHeight = bufferHeight;
    if (swapsWidthAndHeight(internalRotation_)) std::swap(rotatedWidth, rotatedHeight);
    // Targets that convert only where they read (the camera's cell chain
    // reads a few hundred sample blocks) take the planes: no full-frame pass.
    if (!handPlanesToTargets(rotatedWidth, rotatedHeight, currentTime)) {
      // Has to come first: it fills outputFramebuffer_, which the next call passes to the targets
      // and then releases.
      convertYUVToRGBOutput();
      updateTargetsForVideoCameraUsingCacheTextureAtWidth(rotatedWidth, rotatedHeight, currentTime);
    }

    cameraFrame->unlockBaseAddress();
    // Targets that took the planes were given bare texture names, so they must have finished with
    // them by the time the frame reaches this point.
    luminanceTexture_.reset();
    chrominanceTexture_.reset();

    if (runBenchmark_) {
      const uint64_t counted = ++numberOfFramesCaptured_;
      // Five frames are counted but not timed, matching the 5 that
      // averageFrameDurationDuringCapture() subtracts. The time runs from the start of processing,
      // so waiting in the queue is not part of it.
      if (counted > 5) {
        const double frameTime = captureClockSeconds() - startTime;
        totalFrameTimeDuringCapture_ += frameTime;
        pxImageLog("Average frame time : %f ms", averageFrameDurationDuringCapture());
        pxImageLog("Current frame time : %f ms", 1000.0 * frameTime);
      }
    }
  } else {
    cameraFrame->lockBaseAddress();
    // The texture width comes from the row length, because the upload reads rows back to back and
    // padding must go in as pixels. A 640-pixel row padded to 2624 bytes gives 2624 / 4 = 656, and
    // the targets are told 656 as well.
    const int bytesPerRowWidth = static_cast<int>(cameraFrame->bytesPerRow() / 4);
    outputFramebuffer_ = PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(
        ui::Size{static_cast<double>(bytesPerRowWidth), static_cast<double>(bufferHeight)}, GPUTextureOptions{}, true);
    outputFramebuffer_->activateFramebuffer();
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    // OpenGL ES wants the storage format to match the BGRA bytes; the
    // texture samples as RGBA all the same.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_BGRA_EXT, bytesPerRowWidth, bufferHeight, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE,
                 cameraFrame->baseAddress());
    updateTargetsForVideoCameraUsingCacheTextureAtWidth(bytesPerRowWidth, bufferHeight, currentTime);
    cameraFrame->unlockBaseAddress();

    if (runBenchmark_) {
      const uint64_t counted = ++numberOfFramesCaptured_;
      if (counted > 5) totalFrameTimeDuringCapture_ += captureClockSeconds() - startTime;
    }
  }
}

// Draws the two planes into a framebuffer from the shared cache, turned by internalRotation_, and
// leaves it in outputFramebuffer_. The hold on it is released in
// updateTargetsForVideoCameraUsingCacheTextureAtWidth().
void PXImageVideoCamera::convertYUVToRGBOutput() {
  PXImageContext::setActiveShaderProgram(yuvConversionProgram_);
  const bool turned = swapsWidthAndHeight(internalRotation_);
  const ui::Size size{static_cast<double>(turned ? imageBufferHeight_ : imageBufferWidth_),
                      static_cast<double>(turned ? imageBufferWidth_ : imageBufferHeight_)};
  outputFramebuffer_ = PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(size, outputTextureOptions_, false);
  outputFramebuffer_->activateFramebuffer();

  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // Without a program (it failed to link) the frame stays black.
  if (!yuvConversionProgram_) return;

  // A sampler uniform takes the number of a texture unit, not a texture name, so GL_TEXTURE4 goes
  // with 4 and GL_TEXTURE5 with 5. A missing plane binds texture 0.
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D, luminanceTexture_ ? luminanceTexture_->name() : 0);
  glUniform1i(yuvConversionLuminanceTextureUniform_, 4);
  glActiveTexture(GL_TEXTURE5);
  glBindTexture(GL_TEXTURE_2D, chrominanceTexture_ ? chrominanceTexture_->name() : 0);
  glUniform1i(yuvConversionChrominanceTextureUniform_, 5);
  glUniformMatrix3fv(yuvConversionMatrixUniform_, 1, GL_FALSE, preferredConversion_);

  glVertexAttribPointer(static_cast<GLuint>(yuvConversionPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        PXImageFilter::fullScreenQuadVertices());
  // The quad stays the same; the turning is done by the texture coordinates alone. They must use
  // the same rotation as the swapped size above, or the picture would be stretched.
  glVertexAttribPointer(static_cast<GLuint>(yuvConversionTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        PXImageFilter::textureCoordinatesForRotation(internalRotation_));
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Tries to deliver the frame without a conversion pass. True means it has been delivered; false
// means no target was touched and the caller must convert.
bool PXImageVideoCamera::handPlanesToTargets(int width, int height, const media::MediaTime& frameTime) {
  if (!luminanceTexture_ || !chrominanceTexture_) return false;
  const std::shared_ptr<PXImageInput> ignored = targetToIgnoreForUpdates();
  bool anyReceiver = false;
  for (const std::shared_ptr<PXImageInput>& target : targets_) {
    if (!target->enabled() || target == ignored) continue;
    auto* planes = dynamic_cast<PXImageYUVPlanesInput*>(target.get());
    // All or nothing: one enabled target that cannot take planes sends the frame through
    // conversion for everyone. This is why the check finishes before the first target is changed.
    // Disabled and ignored targets have no say.
    if (planes == nullptr || !planes->acceptsYUVPlanes()) return false;
    anyReceiver = true;
  }
  if (!anyReceiver) return false;
  PXImageYUVFrame frame;
  frame.luminanceTexture = luminanceTexture_->name();
  frame.chrominanceTexture = chrominanceTexture_->name();
  frame.conversionMatrix = preferredConversion_;
  // Video-range black lies at 16 rather than 0, hence 16 / 255, about 0.063; full range needs no
  // offset.
  frame.luminanceOffset = isFullYUVRange_ ? 0.0f : 16.0f / 255.0f;
  frame.rotation = internalRotation_;
  const ui::Size size{static_cast<double>(width), static_cast<double>(height)};
  for (size_t i = 0; i < targets_.size(); ++i) {
    const std::shared_ptr<PXImageInput> target = targets_[i];
    if (!target->enabled() || target == ignored) continue;
    const int64_t textureIndex = targetTextureIndices_[i];
    target->setInputRotation(outputRotation_, textureIndex);
    target->setInputSize(size, textureIndex);
    target->setCurrentlyReceivingMonochromeInput(false);
    dynamic_cast<PXImageYUVPlanesInput*>(target.get())->setInputYUVFrame(frame);
  }
  // A separate loop, so these targets all have their size and planes before the first one is told
  // to draw.
  for (size_t i = 0; i < targets_.size(); ++i) {
    const std::shared_ptr<PXImageInput> target = targets_[i];
    if (!target->enabled() || target == ignored) continue;
    target->newFrameReadyAtTime(frameTime, targetTextureIndices_[i]);
  }
  return true;
}

// Works in three steps whose order matters: pass the framebuffer to the targets, give up the
// camera's own hold, then announce the frame. Releasing before the announcement lets the
// framebuffer go back to the pool as soon as the last target is done with it.
void PXImageVideoCamera::updateTargetsForVideoCameraUsingCacheTextureAtWidth(int width, int height,
                                                                            const media::MediaTime& frameTime) {
  const std::shared_ptr<PXImageInput> ignored = targetToIgnoreForUpdates();
  const ui::Size size{static_cast<double>(width), static_cast<double>(height)};
  for (size_t i = 0; i < targets_.size(); ++i) {
    const std::shared_ptr<PXImageInput> target = targets_[i];
    if (!target->enabled()) continue;
    const int64_t textureIndex = targetTextureIndices_[i];
    target->setInputRotation(outputRotation_, textureIndex);
    // The ignored target still learns the rotation but gets no size, no framebuffer and no
    // new-frame call.
    if (target != ignored) {
      target->setInputSize(size, textureIndex);
      target->setCurrentlyReceivingMonochromeInput(target->wantsMonochromeInput() && captureAsYUV_);
      target->setInputFramebuffer(outputFramebuffer_, textureIndex);
    }
  }

  // The targets hold their own locks now.
  if (outputFramebuffer_) outputFramebuffer_->unlock();
  // Cleared so that the hold just given up cannot be released a second time through this member.
  outputFramebuffer_.reset();

  for (size_t i = 0; i < targets_.size(); ++i) {
    const std::shared_ptr<PXImageInput> target = targets_[i];
    if (!target->enabled() || target == ignored) continue;
    target->newFrameReadyAtTime(frameTime, targetTextureIndices_[i]);
  }
}

double PXImageVideoCamera::averageFrameDurationDuringCapture() const {
  // The first five frames are not counted; before a sixth, there is nothing
  // to average (the plain formula would divide by zero or by a wrapped count).
  const uint64_t counted = numberOfFramesCaptured_;
  if (counted <= 5) return 0.0;
  // With 8 frames counted and 0.036 s summed, 0.036 / 3 * 1000 gives 12 ms.
  return totalFrameTimeDuringCapture_ / static_cast<double>(counted - 5) * 1000.0;
}

void PXImageVideoCamera::resetBenchmarkAverage() {
  // Going back to zero also makes the next five frames untimed again.
  numberOfFramesCaptured_ = 0;
  totalFrameTimeDuringCapture_ = 0.0;
}

}  // namespace tessera
