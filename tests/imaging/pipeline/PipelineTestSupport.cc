/*
 * Feeds known pixels into an imaging pipeline and reads back what comes out, so that tests can
 * compare bytes. A push uploads an image into a framebuffer, hands that framebuffer to the targets
 * and then announces the frame. The sink locks the framebuffer on receipt, copies its bytes when
 * the frame is announced and then gives up its lock. Sinks write these calls to a journal, and
 * sinks given the same journal show the order of calls between them.
 */
#include "tests/imaging/pipeline/PipelineTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"
#include "tests/common/TestHome.h"

namespace tessera::test {

// Pixel (2, 1) of a 4-wide image is {100, 90, 7, 255}. The casts wrap at 256: red from x = 6 on
// (260 becomes 4), green from y = 4 on (270 becomes 14).
ui::Image numberedImage(int width, int height) {
  std::vector<uint8_t> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.insert(pixels.end(), {static_cast<uint8_t>(x * 40 + 20), static_cast<uint8_t>(y * 60 + 30),
                                   static_cast<uint8_t>(x + y * width + 1), 255});
    }
  }
  return ui::Image::fromRGBA(width, height, pixels);
}

ui::Image solidImage(int width, int height, std::array<uint8_t, 4> rgba) {
  std::vector<uint8_t> pixels;
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
  return ui::Image::fromRGBA(width, height, pixels);
}

std::array<uint8_t, 4> at(const ui::Image& image, int x, int y) { return image.pixelAt(x, y); }

std::shared_ptr<TestImageSource> TestImageSource::create(const ui::Image& image) {
  auto source = allocate<TestImageSource>();
  source->image_ = image;
  return source;
}

void TestImageSource::push(const media::MediaTime& time) {
  // The block captures `time` by reference, which relies on it having run before push() returns.
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    ui::Size size{static_cast<double>(image_.pixelWidth()), static_cast<double>(image_.pixelHeight())};
    outputFramebuffer_ = PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(size, true);
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image_.pixelWidth(), image_.pixelHeight(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image_.pixels());
    glBindTexture(GL_TEXTURE_2D, 0);
    last_ = outputFramebuffer_;

    // Both loops below skip this target, so it gets neither a framebuffer nor a frame.
    std::shared_ptr<PXImageInput> ignored = targetToIgnoreForUpdates();
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (targets_[i] == ignored) continue;
      // The rotation comes first, as the camera sends it: the size a target
      // derives depends on it.
      if (hasRotation_) targets_[i]->setInputRotation(rotation_, targetTextureIndices_[i]);
      targets_[i]->setInputSize(size, targetTextureIndices_[i]);
      targets_[i]->setInputFramebuffer(outputFramebuffer_, targetTextureIndices_[i]);
    }
    // The source gives up its lock only after each target had its chance to take one in
    // setInputFramebuffer(). `last_` still points at the framebuffer but holds no lock on it.
    outputFramebuffer_->unlock();
    outputFramebuffer_.reset();
    // A second pass, so that no target draws before the others have their framebuffer.
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (targets_[i] == ignored) continue;
      targets_[i]->newFrameReadyAtTime(time, targetTextureIndices_[i]);
    }
  });
}

TestSink::TestSink(std::string sinkName, Journal sinkJournal)
    : name(std::move(sinkName)), journal(sinkJournal ? std::move(sinkJournal) : std::make_shared<std::vector<std::string>>()) {}

void TestSink::setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& framebuffer, int64_t atIndex) {
  // Returns before `held` is touched, so an earlier framebuffer stays held.
  if (!framebuffer) {
    receivedNullFramebuffer = true;
    journal->push_back(name + " framebuffer " + std::to_string(atIndex) + " none");
    return;
  }
  held = framebuffer;
  held->lock();
  // Read after lock(), so the count includes this sink's own lock.
  journal->push_back(name + " framebuffer " + std::to_string(atIndex) + " locks " +
                     std::to_string(held->framebufferReferenceCount()));
}

void TestSink::setInputSize(ui::Size size, int64_t atIndex) {
  lastSize = size;
  char line[96];
  // %g drops needless decimals: 4 by 3 is logged as "sink size 0 4x3".
  std::snprintf(line, sizeof line, " size %lld %gx%g", static_cast<long long>(atIndex), size.width, size.height);
  journal->push_back(name + line);
}

void TestSink::setInputRotation(GPUTextureRotation rotation, int64_t atIndex) {
  lastRotation = rotation;
  journal->push_back(name + " rotation " + std::to_string(atIndex) + " " + std::to_string(rotation));
}

void TestSink::newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t atIndex) {
  ++frames;
  lastTime = frameTime;
  // Such a frame still counts in `frames`, but `lastFrame` keeps the previous picture.
  if (!held) {
    journal->push_back(name + " frame " + std::to_string(atIndex) + " without framebuffer");
    return;
  }
  journal->push_back(name + " frame " + std::to_string(atIndex) + " locks " +
                     std::to_string(held->framebufferReferenceCount()));
  // The framebuffer's bytes are B, G, R, A; the image wants R, G, B, A.
  int width = static_cast<int>(held->size().width), height = static_cast<int>(held->size().height);
  const uint8_t* bgra = held->byteBuffer();
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  // Without a byte buffer the loop does nothing and the picture stays all zeros, which is
  // transparent black.
  for (size_t i = 0; bgra != nullptr && i < rgba.size(); i += 4) {
    rgba[i] = bgra[i + 2];
    rgba[i + 1] = bgra[i + 1];
    rgba[i + 2] = bgra[i];
    rgba[i + 3] = bgra[i + 3];
  }
  lastFrame = ui::Image::fromRGBA(width, height, std::move(rgba), ui::ImageAlpha::Premultiplied);
  // The lock is given up only after the bytes are copied. Clearing `held` sends a second frame
  // without a new framebuffer into the early return above.
  held->unlock();
  held.reset();
}

void TestSink::endProcessing() {
  ++endProcessingCalls;
  journal->push_back(name + " endProcessing");
}

ui::Image renderThrough(const std::shared_ptr<PXImageFilter>& filter, const ui::Image& image,
                        GPUTextureRotation rotation, ui::Size* announced, int pushes) {
  auto source = TestImageSource::create(image);
  auto sink = std::make_shared<TestSink>();
  // This marks a rotation as set, so targets are told one even when it is GPUTextureRotationNone.
  source->setRotation(rotation);
  source->addTarget(filter);
  filter->addTarget(sink);
  for (int push = 0; push < pushes; ++push) source->push();
  if (announced) *announced = sink->lastSize;
  // Taking the chain apart lets the caller use the filter again without this sink on it.
  filter->removeTarget(sink);
  source->removeTarget(filter);
  return sink->lastFrame;
}

// Opaque {20, 30, 1, 255} comes out as {235, 225, 254, 255}.
const char* const kInvertFragmentShaderText =
    PXIMAGE_SHADER_TEXT(varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture; void main() {
      lowp vec4 colour = texture2D(inputImageTexture, textureCoordinate);
      gl_FragColor = vec4(1.0 - colour.rgb, colour.a);
    });

std::string moviePath(const std::string& name) {
  std::filesystem::path folder = std::filesystem::path(homePath()) / "Documents";
  std::filesystem::create_directories(folder);
  return (folder / name).string();
}

}  // namespace tessera::test
