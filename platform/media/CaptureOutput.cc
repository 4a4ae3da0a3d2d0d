/*
 * Carries samples from the session to the client and takes photos on request. The session sets an
 * output's links through attach and setConnections, then hands samples to deliver, which queues a
 * call to the delegate and counts it until it has run. A photo request goes the other way: a block
 * on a global queue asks the session for the picture, adds the metadata and calls the handler.
 * State shared between threads is atomic or guarded by a mutex that is not held while client code
 * runs.
 */
#include "platform/media/CaptureOutput.h"

#include <algorithm>
#include <cstdio>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/MediaError.h"
#include "platform/media/internal/MediaLog.h"

namespace tessera::media {
namespace {

// The one list that both the video and the still output offer and check against, so the two agree.
const std::vector<PixelFormat>& offeredFormats() {
  static const std::vector<PixelFormat> formats = {PixelFormat::kYUV420BiPlanarVideoRange,
                                                   PixelFormat::kYUV420BiPlanarFullRange, PixelFormat::kBGRA32};
  return formats;
}

bool isOffered(PixelFormat format) {
  const auto& formats = offeredFormats();
  return std::find(formats.begin(), formats.end(), format) != formats.end();
}

}  // namespace

bool CaptureConnection::hasMediaType(MediaType type) const {
  return std::any_of(ports_.begin(), ports_.end(), [type](const CaptureInputPort& p) { return p.mediaType == type; });
}

// ---- CaptureOutput ----

std::vector<std::shared_ptr<CaptureConnection>> CaptureOutput::connections() const {
  base::MutexLock lock(outputMutex_);
  // A copy, so the caller can walk it while the session replaces the list.
  return connections_;
}

std::shared_ptr<CaptureConnection> CaptureOutput::connectionWithMediaType(MediaType type) const {
  base::MutexLock lock(outputMutex_);
  for (const auto& c : connections_) {
    if (c->hasMediaType(type)) return c;
  }
  return nullptr;
}

std::shared_ptr<CaptureSession> CaptureOutput::session() const {
  base::MutexLock lock(outputMutex_);
  // The session owns its outputs, so the way back is weak; this gives nullptr once the session is
  // gone.
  return session_.lock();
}

// A null session detaches the output and takes its connections with it. The session calls this
// with its own mutex_ held when outputs are added or removed, so nothing under outputMutex_ may
// call back into the session.
void CaptureOutput::attach(const std::shared_ptr<CaptureSession>& session) {
  base::MutexLock lock(outputMutex_);
  session_ = session;
  if (!session) connections_.clear();
}

void CaptureOutput::setConnections(std::vector<std::shared_ptr<CaptureConnection>> connections) {
  base::MutexLock lock(outputMutex_);
  connections_ = std::move(connections);
}

// ---- data outputs ----

void CaptureDataOutput::setSampleBufferDelegate(std::weak_ptr<CaptureOutputSampleBufferDelegate> delegate,
                                                std::shared_ptr<dispatch::Queue> queue) {
  base::MutexLock lock(delegateMutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

std::shared_ptr<CaptureOutputSampleBufferDelegate> CaptureDataOutput::sampleBufferDelegate() const {
  base::MutexLock lock(delegateMutex_);
  return delegate_.lock();
}

std::shared_ptr<dispatch::Queue> CaptureDataOutput::sampleBufferCallbackQueue() const {
  base::MutexLock lock(delegateMutex_);
  return queue_;
}

void CaptureDataOutput::deliver(const std::shared_ptr<SampleBuffer>& sample,
                                const std::shared_ptr<CaptureConnection>& connection) {
  std::weak_ptr<CaptureOutputSampleBufferDelegate> delegate;
  std::shared_ptr<dispatch::Queue> queue;
  {
    // Both are read in one locked step, so a delegate is not paired with the queue of another.
    base::MutexLock lock(delegateMutex_);
    delegate = delegate_;
    queue = queue_;
  }
  if (!queue || delegate.expired()) return;
  // The count covers calls still waiting in the queue as well as one that is running. With
  // dropping on, a frame that arrives at a count of 1 is discarded; with it off, as for audio,
  // samples wait in the queue.
  if (dropsWhileBusy() && inFlight_.load() > 0) return;
  ++inFlight_;
  auto self = std::static_pointer_cast<CaptureDataOutput>(shared_from_this());
  queue->async([self, delegate, sample, connection] {
    // The delegate may be gone by now. The count has to fall all the same, or an output that drops
    // late frames would stay busy for good.
    if (auto d = delegate.lock()) d->captureOutput(self, sample, connection);
    --self->inFlight_;
  });
}

std::shared_ptr<CaptureVideoDataOutput> CaptureVideoDataOutput::create() {
  return std::shared_ptr<CaptureVideoDataOutput>(new CaptureVideoDataOutput());
}

std::vector<PixelFormat> CaptureVideoDataOutput::availableVideoPixelFormatTypes() const { return offeredFormats(); }

PixelFormat CaptureVideoDataOutput::videoPixelFormat() const { return pixelFormat_; }

void CaptureVideoDataOutput::setVideoPixelFormat(PixelFormat format) {
  if (!isOffered(format)) {
    mediaLog("Video data output: pixel format %s is not offered; keeping %s", pixelFormatName(format).c_str(),
             pixelFormatName(pixelFormat_).c_str());
    return;
  }
  pixelFormat_ = format;
  // A running session restarts the stream in the new format.
  if (auto s = session()) {
    // An empty configuration change makes the session compare its streams again, and the new
    // format shows up as a difference. Inside a configuration that is already open the depth goes
    // 1, 2, 1, and the change waits for the outer commit.
    s->beginConfiguration();
    s->commitConfiguration();
  }
}

std::shared_ptr<CaptureAudioDataOutput> CaptureAudioDataOutput::create() {
  return std::shared_ptr<CaptureAudioDataOutput>(new CaptureAudioDataOutput());
}

// ---- still images ----

std::shared_ptr<CaptureStillImageOutput> CaptureStillImageOutput::create() {
  return std::shared_ptr<CaptureStillImageOutput>(new CaptureStillImageOutput());
}

std::vector<PixelFormat> CaptureStillImageOutput::availableImageDataPixelFormatTypes() const {
  return offeredFormats();
}

PixelFormat CaptureStillImageOutput::outputPixelFormat() const { return pixelFormat_; }

void CaptureStillImageOutput::setOutputPixelFormat(PixelFormat format) {
  if (!isOffered(format)) {
    mediaLog("Still image output: pixel format %s is not offered; keeping %s", pixelFormatName(format).c_str(),
             pixelFormatName(pixelFormat_).c_str());
    return;
  }
  pixelFormat_ = format;
}

void CaptureStillImageOutput::captureStillImageAsynchronouslyFromConnection(
    const std::shared_ptr<CaptureConnection>& connection, CompletionHandler handler) {
  auto queue = dispatch::Queue::global(dispatch::Priority::Default);
  bool idle = false;
  // Swaps false for true in one step, so only one of two simultaneous requests goes on. The
  // other's error is queued too, so its handler does not run inside this call.
  if (!capturing_.compare_exchange_strong(idle, true)) {
    queue->async([handler] {
      if (handler) {
        handler(nullptr, foundation::Error::withDescription(kMediaErrorDomain, kMediaErrorStillImageCaptureInProgress,
                                                            "A still image is already being captured."));
      }
    });
    return;
  }
  // Keeps the output alive until the photo is done, even if the caller lets go of it.
  auto self = std::static_pointer_cast<CaptureStillImageOutput>(shared_from_this());
  queue->async([self, connection, handler] {
    std::shared_ptr<SampleBuffer> photo;
    std::optional<foundation::Error> error;
    auto session = self->session();
    // Refuses a connection made for another output; takeStillImage checks that its camera is still
    // in the session.
    if (!connection || connection->output() != self || !connection->hasMediaType(MediaType::kVideo)) {
      error = foundation::Error::withDescription(kMediaErrorDomain, kMediaErrorNoConnection,
                                                 "The still image output has no camera connection.");
    } else if (!session || !session->isRunning()) {
      error = foundation::Error::withDescription(kMediaErrorDomain, kMediaErrorSessionNotRunning,
                                                 "The capture session is not running.");
    } else {
      std::string reason;
      // The format is read here and not at the request, so a change made in between still counts.
      photo = session->takeStillImage(connection, self->outputPixelFormat(), &reason);
      if (!photo) {
        error = foundation::Error::withDescription(kMediaErrorDomain, kMediaErrorCaptureFailed,
                                                   "The photo could not be taken: " + reason);
      } else if (auto image = photo->imageBuffer()) {
        photo->setAttachment("PixelWidth", std::to_string(image->width()));
        photo->setAttachment("PixelHeight", std::to_string(image->height()));
        photo->setAttachment("PixelFormat", pixelFormatName(image->pixelFormat()));
        photo->setAttachment("DeviceName", connection->input()->device()->localizedName());
        char when[32];
        // Seconds with six decimals: 12.5 becomes "12.500000".
        std::snprintf(when, sizeof when, "%.6f", photo->presentationTimeStamp().seconds());
        photo->setAttachment("CaptureTime", when);
      }
    }
    // The output is free again before the completion runs, so a completion
    // (or whoever it wakes) can ask for the next photo at once.
    self->capturing_ = false;
    if (handler) handler(photo, error);
  });
}

}  // namespace tessera::media
