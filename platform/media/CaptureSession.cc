/*
 * Links inputs to outputs, starts and stops device streams to match, and routes their samples. A
 * change to the inputs, outputs or preset calls applyLocked unless a configuration is open; it
 * compares the wanted streams with the current ones and touches only those that differ. Methods
 * that change the session take controlMutex_ first and mutex_ second. controlMutex_ stays held to
 * the end, so no second change slips in while applyLocked has given mutex_ back. Sample routing
 * needs mutex_ alone and is not held up by a device that is starting.
 */
#include "platform/media/CaptureSession.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureInput.h"
#include "platform/media/CaptureOutput.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/internal/MediaLog.h"

namespace tessera::media {
namespace {

bool isKnownPreset(const std::string& preset) {
  return preset == kCaptureSessionPreset640x480 || preset == kCaptureSessionPreset1280x720 ||
         preset == kCaptureSessionPresetPhoto;
}

// Which kind an output is, for the one-per-kind rule.
int outputKind(const CaptureOutput& output) {
  if (dynamic_cast<const CaptureVideoDataOutput*>(&output)) return 1;
  if (dynamic_cast<const CaptureAudioDataOutput*>(&output)) return 2;
  if (dynamic_cast<const CaptureStillImageOutput*>(&output)) return 3;
  // A type the session does not know; canAddOutput turns it away.
  return 0;
}

// frameDuration is not compared: a change of pacing alone does not restart the camera, because
// CaptureDevice passes a new minimum to the source itself.
bool sameSettings(const VideoStreamSettings& a, const VideoStreamSettings& b) {
  return a.size.width == b.size.width && a.size.height == b.size.height && a.pixelFormat == b.pixelFormat;
}

}  // namespace

// What one device is streaming now.
struct CaptureSession::Stream {
  std::shared_ptr<CaptureDevice> device;
  // Filled in for cameras; an audio stream leaves it at its defaults.
  VideoStreamSettings settings;
};

std::shared_ptr<CaptureSession> CaptureSession::create() {
  return std::shared_ptr<CaptureSession>(new CaptureSession());
}

CaptureSession::CaptureSession() : preset_(kCaptureSessionPreset640x480) {}

CaptureSession::~CaptureSession() {
  // No handler can reach us now (they hold weak references); stop the devices.
  if (video_ && video_->device->videoSource()) video_->device->videoSource()->stop();
  if (audio_ && audio_->device->audioSource()) audio_->device->audioSource()->stop();
  // Outputs can outlive the session in the caller's hands; detaching empties their connections.
  for (auto& output : outputs_) output->attach(nullptr);
}

void CaptureSession::beginConfiguration() {
  base::MutexLock control(controlMutex_);
  base::MutexLock lock(mutex_);
  ++configurationDepth_;
}

void CaptureSession::commitConfiguration() {
  base::MutexLock control(controlMutex_);
  base::MutexLock lock(mutex_);
  if (configurationDepth_ > 0) --configurationDepth_;
  // After two begins, the first commit takes the depth from 2 to 1 and applies nothing; the second
  // reaches 0 and applies all the changes together. A commit without a begin stays at 0 and just
  // compares the streams again.
  if (configurationDepth_ == 0) applyLocked();
}

std::shared_ptr<CaptureDeviceInput> CaptureSession::inputOfTypeLocked(MediaType type) const {
  for (const auto& input : inputs_) {
    if (input->device()->mediaType() == type) return input;
  }
  return nullptr;
}

template <typename T>
std::shared_ptr<T> CaptureSession::outputOfTypeLocked() const {
  for (const auto& output : outputs_) {
    if (auto typed = std::dynamic_pointer_cast<T>(output)) return typed;
  }
  return nullptr;
}

bool CaptureSession::canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const {
  if (!input || !input->device()->isConnected()) return false;
  base::MutexLock lock(mutex_);
  if (std::find(inputs_.begin(), inputs_.end(), input) != inputs_.end()) return false;
  // A second camera or microphone is refused even if it is a different device; the first has to be
  // removed before it.
  if (inputOfTypeLocked(input->device()->mediaType())) return false;
  return input->device()->supportsSessionPreset(preset_);
}

void CaptureSession::addInput(const std::shared_ptr<CaptureDeviceInput>& input) {
  if (!canAddInput(input)) {
    mediaLog("Capture session: cannot add input %s", input ? input->device()->localizedName().c_str() : "(none)");
    return;
  }
  base::MutexLock control(controlMutex_);
  base::MutexLock lock(mutex_);
  inputs_.push_back(input);
  // Connections come before the streams: a sample that arrives while its output has no connection
  // is dropped in routeVideo or routeAudio.
  rebuildConnectionsLocked();
  if (configurationDepth_ == 0) applyLocked();
}

void CaptureSession::removeInput(const std::shared_ptr<CaptureDeviceInput>& input) {
  base::MutexLock control(controlMutex_);
  base::MutexLock lock(mutex_);
  auto it = std::find(inputs_.begin(), inputs_.end(), input);
  if (it == inputs_.end()) return;
  inputs_.erase(it);
  rebuildConnectionsLocked();
  if (configurationDepth_ == 0) applyLocked();
}

std::vector<std::shared_ptr<CaptureDeviceInput>> CaptureSession::inputs() const {
  base::MutexLock lock(mutex_);
  return inputs_;
}

bool CaptureSession::canAddOutput(const std::shared_ptr<CaptureOutput>& output) const {
  // An output belongs to one session at a time. Once that session is destroyed the output's weak
  // reference is empty, and it can be added again.
  if (!output || output->session()) return false;
  const int kind = outputKind(*output);
  if (kind == 0) return false;
  base::MutexLock lock(mutex_);
  for (const auto& o : outputs_) {
    if (o == output || outputKind(*o) == kind) return false;
  }
  return true;
}

void CaptureSession::addOutput(const std::shared_ptr<CaptureOutput>& output) {
  if (!canAddOutput(output)) {
    mediaLog("Capture session: cannot add output");
    return;
  }
  base::MutexLock control(controlMutex_);
  base::MutexLock lock(mutex_);
  // shared_from_this needs a session owned by a shared_ptr, which create provides.
  output->attach(shared_from_this());
  outputs_.push_back(output);
  rebuildConnectionsLocked();
  if (configurationDepth_ == 0) applyLocked();
}

void CaptureSession::removeOutput(const std::shared_ptr<CaptureOutput>& output) {
  base::MutexLock control(controlMutex_);
  base::MutexLock lock(mutex_);
  auto it = std::find(outputs_.begin(), outputs_.end(), output);
  if (it == outputs_.end()) return;
  outputs_.erase(it);
  // The rebuild below visits only outputs still in the list, so the removed one has to be cleared
  // here.
  output->attach(nullptr);
  rebuildConnectionsLocked();
  if (configurationDepth_ == 0) applyLocked();
}

std::vector<std::shared_ptr<CaptureOutput>> CaptureSession::outputs() const {
  base::MutexLock lock(mutex_);
  return outputs_;
}

std::string CaptureSession::sessionPreset() const {
  base::MutexLock lock(mutex_);
  return preset_;
}

bool CaptureSession::canSetSessionPreset(const std::string& preset) const {
  if (!isKnownPreset(preset)) return false;
  base::MutexLock lock(mutex_);
  auto camera = inputOfTypeLocked(MediaType::kVideo);
  // Without a camera any known preset is accepted; canAddInput checks a later camera against it.
  return !camera || camera->device()->supportsSessionPreset(preset);
}

void CaptureSession::setSessionPreset(const std::string& preset) {
  if (!canSetSessionPreset(preset)) {
    mediaLog("Capture session: preset \"%s\" is not supported by the current camera; keeping \"%s\"",
             preset.c_str(), sessionPreset().c_str());
    return;
  }
  base::MutexLock control(controlMutex_);
  base::MutexLock lock(mutex_);
  preset_ = preset;
  if (configurationDepth_ == 0) applyLocked();
}

// Returns after the devices have been tried. If one fails, applyLocked has already set running_
// back to false, so isRunning tells the outcome. With no matching input and output the session
// counts as running without a stream, and one starts when they are added.
void CaptureSession::startRunning() {
  base::MutexLock control(controlMutex_);
  base::MutexLock lock(mutex_);
  if (running_) return;
  running_ = true;
  applyLocked();
}

// Must not be called on a source's own thread: applyLocked stops the source, and that joins the
// thread.
void CaptureSession::stopRunning() {
  base::MutexLock control(controlMutex_);
  base::MutexLock lock(mutex_);
  if (!running_) return;
  running_ = false;
  applyLocked();
}

bool CaptureSession::isRunning() const {
  base::MutexLock lock(mutex_);
  return running_;
}

// Makes every connection anew. A camera and a microphone with a video, a still and an audio output
// give three: camera to video, camera to still, microphone to audio. A connection fetched earlier
// is then no longer listed, but a photo can still be taken through it while its input stays in the
// session, since takeStillImage looks for the input.
void CaptureSession::rebuildConnectionsLocked() {
  connections_.clear();
  for (const auto& output : outputs_) {
    std::vector<std::shared_ptr<CaptureConnection>> mine;
    for (const auto& input : inputs_) {
      std::vector<CaptureInputPort> ports;
      for (const auto& port : input->ports()) {
        if (output->acceptsMediaType(port.mediaType)) ports.push_back(port);
      }
      if (ports.empty()) continue;
      mine.push_back(std::make_shared<CaptureConnection>(input, std::move(ports), output));
    }
    connections_.insert(connections_.end(), mine.begin(), mine.end());
    output->setConnections(std::move(mine));
  }
}

// Brings the streams in line with the configuration. Called with both locks
// held; gives mutex_ back while devices start and stop so that delivery
// threads can route samples meanwhile.
void CaptureSession::applyLocked() {
  // The handlers below hold the session weakly, so a running stream does not keep it alive.
  std::weak_ptr<CaptureSession> weakSelf = weak_from_this();
  // A failure clears running_, and the next pass then wants no streams and stops what is left.
  // That pass starts nothing and so cannot fail, which limits the loop to two passes.
  for (;;) {
    // The wanted camera stream.
    std::unique_ptr<Stream> wantVideo;
    auto camera = inputOfTypeLocked(MediaType::kVideo);
    auto videoOutput = outputOfTypeLocked<CaptureVideoDataOutput>();
    auto stillOutput = outputOfTypeLocked<CaptureStillImageOutput>();
    // A still output alone also keeps the camera streaming; routeVideo then finds no video output
    // and drops the frames.
    if (running_ && camera && (videoOutput || stillOutput)) {
      wantVideo = std::make_unique<Stream>();
      wantVideo->device = camera->device();
      VideoSize still;
      if (!camera->device()->videoSource()->sizesForPreset(preset_, &wantVideo->settings.size, &still)) {
        mediaLog("Capture session: camera \"%s\" cannot deliver preset \"%s\"; the session stops",
                 camera->device()->localizedName().c_str(), preset_.c_str());
        running_ = false;
        continue;
      }
      // Only the video output's format shapes the stream; the still output's is handed over with
      // each photo.
      wantVideo->settings.pixelFormat =
          videoOutput ? videoOutput->videoPixelFormat() : PixelFormat::kYUV420BiPlanarFullRange;
      wantVideo->settings.frameDuration = camera->device()->effectiveFrameDuration();
    }
    std::unique_ptr<Stream> wantAudio;
    auto microphone = inputOfTypeLocked(MediaType::kAudio);
    if (running_ && microphone && outputOfTypeLocked<CaptureAudioDataOutput>()) {
      wantAudio = std::make_unique<Stream>();
      wantAudio->device = microphone->device();
    }

    // When only one of the two exists the first test settles it. Past that test a set video_ means
    // wantVideo is set too, so it can be dereferenced.
    const bool videoChanges = (bool(video_) != bool(wantVideo)) ||
                              (video_ && (video_->device != wantVideo->device ||
                                          !sameSettings(video_->settings, wantVideo->settings)));
    const bool audioChanges =
        (bool(audio_) != bool(wantAudio)) || (audio_ && audio_->device != wantAudio->device);
    if (!videoChanges && !audioChanges) return;

    // Moving the stream out leaves video_ null during the switch, so deviceLost ignores a report
    // from the stream being stopped.
    std::unique_ptr<Stream> oldVideo = videoChanges ? std::move(video_) : nullptr;
    std::unique_ptr<Stream> oldAudio = audioChanges ? std::move(audio_) : nullptr;
    // Stopping joins the source's thread, which may itself be waiting for mutex_ in a routing
    // method; keeping the lock here would deadlock.
    mutex_.unlock();
    // The old streams stop before the new ones start, since both may use the same device with
    // other settings.
    if (oldVideo) oldVideo->device->videoSource()->stop();
    if (oldAudio) oldAudio->device->audioSource()->stop();

    bool failed = false;
    if (videoChanges && wantVideo) {
      auto device = wantVideo->device;
      std::string reason;
      bool started = device->videoSource()->start(
          wantVideo->settings,
          [weakSelf](const std::shared_ptr<SampleBuffer>& sample) {
            if (auto self = weakSelf.lock()) self->routeVideo(sample);
          },
          [weakSelf, device](const std::string& why) {
            // The source's own thread reports this; stopping joins that
            // thread, so the session reacts from elsewhere.
            dispatch::Queue::global()->async([weakSelf, device, why] {
              if (auto self = weakSelf.lock()) self->deviceLost(device, why);
            });
          },
          &reason);
      if (!started) {
        mediaLog("Capture session: camera \"%s\" could not start (%s); the session stops",
                 device->localizedName().c_str(), reason.c_str());
        // A stream that did not start must not be recorded, or the next pass would stop it as if
        // it ran.
        wantVideo.reset();
        failed = true;
      }
    }
    if (audioChanges && wantAudio) {
      auto device = wantAudio->device;
      std::string reason;
      bool started = device->audioSource()->start(
          [weakSelf](const std::shared_ptr<SampleBuffer>& sample) {
            if (auto self = weakSelf.lock()) self->routeAudio(sample);
          },
          [weakSelf, device](const std::string& why) {
            dispatch::Queue::global()->async([weakSelf, device, why] {
              if (auto self = weakSelf.lock()) self->deviceLost(device, why);
            });
          },
          &reason);
      if (!started) {
        mediaLog("Capture session: microphone \"%s\" could not start (%s); the session stops",
                 device->localizedName().c_str(), reason.c_str());
        wantAudio.reset();
        failed = true;
      }
    }
    // The caller's MutexLock releases mutex_ at the end of its scope, so it must be held again
    // before this method returns.
    mutex_.lock();
    if (videoChanges) video_ = std::move(wantVideo);
    if (audioChanges) audio_ = std::move(wantAudio);
    if (!failed) return;
    running_ = false;  // and go round once more to stop whatever did start
  }
}

void CaptureSession::routeVideo(const std::shared_ptr<SampleBuffer>& sample) {
  std::shared_ptr<CaptureVideoDataOutput> output;
  std::shared_ptr<CaptureConnection> connection;
  {
    // Picks the target under the lock and delivers without it. Frames that still arrive after
    // running_ has gone false are dropped.
    base::MutexLock lock(mutex_);
    if (!running_) return;
    output = outputOfTypeLocked<CaptureVideoDataOutput>();
    if (output) connection = output->connectionWithMediaType(MediaType::kVideo);
  }
  if (output && connection) output->deliver(sample, connection);
}

// Works like routeVideo, but deliver does not drop audio buffers while the delegate is busy.
void CaptureSession::routeAudio(const std::shared_ptr<SampleBuffer>& sample) {
  std::shared_ptr<CaptureAudioDataOutput> output;
  std::shared_ptr<CaptureConnection> connection;
  {
    base::MutexLock lock(mutex_);
    if (!running_) return;
    output = outputOfTypeLocked<CaptureAudioDataOutput>();
    if (output) connection = output->connectionWithMediaType(MediaType::kAudio);
  }
  if (output && connection) output->deliver(sample, connection);
}

void CaptureSession::deviceLost(const std::shared_ptr<CaptureDevice>& device, const std::string& reason) {
  {
    base::MutexLock lock(mutex_);
    // The report came through a queue, so the device may have been replaced or the session stopped
    // since it was sent. A stale report must not stop the streams that run now.
    const bool current = (video_ && video_->device == device) || (audio_ && audio_->device == device);
    if (!current || !running_) return;
  }
  mediaLog("Capture session: device \"%s\" was lost (%s); the session stops", device->localizedName().c_str(),
           reason.c_str());
  // stopRunning takes both locks itself, so mutex_ has to be free by now.
  stopRunning();
}

std::shared_ptr<SampleBuffer> CaptureSession::takeStillImage(const std::shared_ptr<CaptureConnection>& connection,
                                                             PixelFormat format, std::string* reason) {
  std::shared_ptr<CaptureDevice> device;
  std::string preset;
  {
    // Copies what the capture needs and lets go of mutex_, so that frames keep reaching the video
    // output while the photo is taken.
    base::MutexLock lock(mutex_);
    if (!running_) {
      *reason = "the session is not running";
      return nullptr;
    }
    if (!connection || !connection->input() ||
        std::find(inputs_.begin(), inputs_.end(), connection->input()) == inputs_.end()) {
      *reason = "the connection's camera is not in the session";
      return nullptr;
    }
    device = connection->input()->device();
    preset = preset_;
  }
  VideoSize video, still;
  // The preset yields the stream size and the photo size together; the photo is taken at the
  // second.
  if (!device->videoSource() || !device->videoSource()->sizesForPreset(preset, &video, &still)) {
    *reason = "the camera cannot deliver the preset";
    return nullptr;
  }
  return device->videoSource()->captureStill(still, format, reason);
}

}  // namespace tessera::media
