#include "imaging/pipeline/PXImagePicture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageLog.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Url.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// A side in whole pixels (truncated; 0 for anything GL cannot take).
int wholePixels(double side) { return side >= 1.0 && side < 1 << 30 ? static_cast<int>(side) : 0; }

// The power of two at or above a side (0 stays 0).
double powerOfTwoAbove(double side) { return side > 0.0 ? std::exp2(std::ceil(std::log2(side))) : 0.0; }

// The taps of one output sample along an axis of `from` samples stretched to
// `to`: a tent as wide as one output sample, so enlarging interpolates
// linearly and shrinking averages every input sample it covers.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

std::vector<Taps> resamplingTaps(int from, int to) {
  std::vector<Taps> taps(static_cast<size_t>(to));
  const double scale = static_cast<double>(from) / to;
  const double support = std::max(1.0, scale);
  for (int i = 0; i < to; ++i) {
    const double centre = (i + 0.5) * scale - 0.5;
    const int first = static_cast<int>(std::ceil(centre - support));
    const int last = static_cast<int>(std::floor(centre + support));
    Taps& tap = taps[static_cast<size_t>(i)];
    tap.first = first;
    double total = 0.0;
    for (int j = first; j <= last; ++j) {
      const double weight = std::max(0.0, 1.0 - std::abs(j - centre) / support);
      tap.weights.push_back(static_cast<float>(weight));
      total += weight;
    }
    for (float& weight : tap.weights) weight = static_cast<float>(weight / total);
  }
  return taps;
}

// The image stretched over width x height pixels, as RGBA with premultiplied
// alpha: what drawing it into a premultiplied bitmap of that size gives. Rows
// are filtered one output row at a time, so memory stays at one row of floats.
std::vector<uint8_t> redrawImage(const ui::Image& image, int width, int height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  const int sourceWidth = image.pixelWidth(), sourceHeight = image.pixelHeight();
  if (out.empty() || image.isNull()) return out;
  const bool premultiply = image.alpha() == ui::ImageAlpha::Straight;
  const std::vector<Taps> columns = resamplingTaps(sourceWidth, width);
  const std::vector<Taps> rows = resamplingTaps(sourceHeight, height);
  std::vector<float> row(static_cast<size_t>(sourceWidth) * 4);

  for (int y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), 0.0f);
    const Taps& vertical = rows[static_cast<size_t>(y)];
    for (size_t k = 0; k < vertical.weights.size(); ++k) {
      const int sourceY = std::clamp(vertical.first + static_cast<int>(k), 0, sourceHeight - 1);
      const uint8_t* source = image.pixels() + static_cast<size_t>(sourceY) * image.bytesPerRow();
      const float weight = vertical.weights[k];
      for (int x = 0; x < sourceWidth; ++x) {
        const uint8_t* p = source + static_cast<size_t>(x) * 4;
        const float alpha = premultiply ? p[3] / 255.0f : 1.0f;
        float* accumulated = &row[static_cast<size_t>(x) * 4];
        for (int c = 0; c < 3; ++c) accumulated[c] += weight * p[c] * alpha;
        accumulated[3] += weight * p[3];
      }
    }
    uint8_t* target = out.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
    for (int x = 0; x < width; ++x) {
      const Taps& horizontal = columns[static_cast<size_t>(x)];
      float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (size_t k = 0; k < horizontal.weights.size(); ++k) {
        const int sourceX = std::clamp(horizontal.first + static_cast<int>(k), 0, sourceWidth - 1);
        for (int c = 0; c < 4; ++c) sum[c] += horizontal.weights[k] * row[static_cast<size_t>(sourceX) * 4 + c];
      }
      for (int c = 0; c < 4; ++c) {
        target[x * 4 + c] = static_cast<uint8_t>(std::lround(std::clamp(sum[c], 0.0f, 255.0f)));
      }
    }
  }
  return out;
}

}  // namespace

// Creation.

// Out of line, with the destructor: the semaphore's type is only known here.
PXImagePicture::PXImagePicture(ConstructionKey key) : PXImageOutput(key) {}

std::shared_ptr<PXImagePicture> PXImagePicture::createWithURL(const foundation::Url& url) {
  foundation::Error error;
  std::optional<std::vector<uint8_t>> bytes;
  if (url.isFileUrl()) bytes = foundation::FileManager::defaultManager()->readFile(url.path(), &error);
  if (!bytes) {
    pxImageLog("Cannot read the picture at %s", url.absoluteString().c_str());
    bytes.emplace();
  }
  return createWithData(*bytes);
}

std::shared_ptr<PXImagePicture> PXImagePicture::createWithData(const std::vector<uint8_t>& imageData) {
  std::string reason;
  ui::Image image = ui::Image::decode(imageData, &reason);
  if (image.isNull()) pxImageLog("Cannot decode the picture's data: %s", reason.c_str());
  return createWithImage(image);
}

std::shared_ptr<PXImagePicture> PXImagePicture::createWithImage(const ui::Image& image) {
  return createWithImage(image, false);
}

std::shared_ptr<PXImagePicture> PXImagePicture::createWithImage(const ui::Image& image, bool smoothlyScaleOutput) {
  return createWithCGImage(image, smoothlyScaleOutput);
}

std::shared_ptr<PXImagePicture> PXImagePicture::createWithCGImage(const ui::Image& image) {
  return createWithCGImage(image, false);
}

std::shared_ptr<PXImagePicture> PXImagePicture::createWithCGImage(const ui::Image& image, bool smoothlyScaleOutput) {
  auto picture = allocate<PXImagePicture>();
  picture->initWithCGImage(image, smoothlyScaleOutput);
  return picture;
}

void PXImagePicture::initWithCGImage(const ui::Image& newImageSource, bool smoothlyScaleOutput) {
  hasProcessedImage_ = false;
  shouldSmoothlyScaleOutput_ = smoothlyScaleOutput;
  imageUpdateSemaphore_ = std::make_unique<dispatch::Semaphore>(0);
  imageUpdateSemaphore_->signal();

  const ui::Size imageSize{static_cast<double>(newImageSource.pixelWidth()),
                           static_cast<double>(newImageSource.pixelHeight())};
  pixelSizeOfImage_ = imageSize;
  const ui::Size fit = PXImageContext::sizeThatFitsWithinATextureForSize(imageSize);

  // The image's pixels are always tight rows of 8-bit RGBA, the layout GL
  // takes as it is: they are uploaded without a copy unless they must be
  // stretched (to fit a texture, or to power-of-two sides for mipmaps).
  ui::Size uploadSize = imageSize;
  bool redraw = false;
  if (!(fit == imageSize)) {
    pixelSizeOfImage_ = fit;
    uploadSize = smoothlyScaleOutput ? ui::Size{powerOfTwoAbove(fit.width), powerOfTwoAbove(fit.height)} : fit;
    redraw = true;
  } else if (smoothlyScaleOutput) {
    uploadSize = ui::Size{powerOfTwoAbove(imageSize.width), powerOfTwoAbove(imageSize.height)};
    redraw = true;
  }
  const int uploadWidth = wholePixels(uploadSize.width), uploadHeight = wholePixels(uploadSize.height);
  std::vector<uint8_t> redrawn;
  if (redraw) redrawn = redrawImage(newImageSource, uploadWidth, uploadHeight);
  const uint8_t* bytes = redraw ? redrawn.data() : newImageSource.pixels();

  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    const ui::Size textureSize{static_cast<double>(uploadWidth), static_cast<double>(uploadHeight)};
    outputFramebuffer_ = PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(textureSize, true);
    outputFramebuffer_->disableReferenceCounting();
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    // Set either way: a pooled texture may come from a smoothly scaled
    // picture, and a mipmap filter on a texture without mipmaps samples black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                    smoothlyScaleOutput ? GL_LINEAR_MIPMAP_LINEAR
                                        : static_cast<GLint>(outputFramebuffer_->textureOptions().minFilter));
    if (uploadWidth > 0 && uploadHeight > 0 && bytes != nullptr) {
      glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, uploadWidth, uploadHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
      if (smoothlyScaleOutput) glGenerateMipmap(GL_TEXTURE_2D);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  });
}

PXImagePicture::~PXImagePicture() {
  std::shared_ptr<PXImageFramebuffer> framebuffer = std::move(outputFramebuffer_);
  if (!framebuffer) return;
  if (shouldSmoothlyScaleOutput_) {
    // The texture goes back to the pool for others that upload no mipmaps.
    performSyncOnProcessingQueue([&] {
      PXImageContext::useImageProcessingContext();
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, framebuffer->texture());
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                      static_cast<GLint>(framebuffer->textureOptions().minFilter));
      glBindTexture(GL_TEXTURE_2D, 0);
    });
  }
  framebuffer->enableReferenceCounting();
  framebuffer->unlock();
}

// Pushing.

void PXImagePicture::processImage() { processImageWithCompletionHandler(nullptr); }

bool PXImagePicture::processImageWithCompletionHandler(std::function<void()> completion) {
  hasProcessedImage_ = true;
  if (!imageUpdateSemaphore_->tryWait()) return false;

  auto self = std::static_pointer_cast<PXImagePicture>(shared_from_this());
  performAsyncOnProcessingQueue([self, completion = std::move(completion)] {
    const media::MediaTime still = media::MediaTime::indefinite();
    // By position, a target at a time: a target that changes the list while
    // it draws cannot invalidate the walk.
    for (size_t i = 0; i < self->targets_.size(); ++i) {
      std::shared_ptr<PXImageInput> target = self->targets_[i];
      const int64_t textureIndex = self->targetTextureIndices_[i];
      target->setCurrentlyReceivingMonochromeInput(false);
      target->setInputSize(self->pixelSizeOfImage_, textureIndex);
      target->setInputFramebuffer(self->outputFramebuffer_, textureIndex);
      target->newFrameReadyAtTime(still, textureIndex);
    }
    self->imageUpdateSemaphore_->signal();
    if (completion) completion();
  });
  return true;
}

bool PXImagePicture::processImageUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                            std::function<void(const ui::Image&)> block) {
  if (!finalFilterInChain) return false;
  finalFilterInChain->useNextFrameForImageCapture();
  return processImageWithCompletionHandler([finalFilterInChain, block = std::move(block)] {
    ui::Image processedImage = finalFilterInChain->imageFromCurrentFramebuffer();
    if (block) block(processedImage);
  });
}

void PXImagePicture::addTarget(const std::shared_ptr<PXImageInput>& newTarget, int64_t textureLocation) {
  PXImageOutput::addTarget(newTarget, textureLocation);
  if (!newTarget || !hasProcessedImage_) return;
  // These calls draw, so they run where every frame does.
  performSyncOnProcessingQueue([&] {
    newTarget->setInputSize(pixelSizeOfImage_, textureLocation);
    newTarget->newFrameReadyAtTime(media::MediaTime::indefinite(), textureLocation);
  });
}

void PXImagePicture::removeAllTargets() {
  PXImageOutput::removeAllTargets();
  hasProcessedImage_ = false;
}

// Replacing part of the texture.

void PXImagePicture::replaceTextureWithSubimage(const ui::Image& subimage) { replaceTextureWithSubCGImage(subimage); }

void PXImagePicture::replaceTextureWithSubCGImage(const ui::Image& subimageSource) {
  replaceTextureWithSubCGImage(subimageSource,
                               ui::Rect{ui::Point{}, ui::Size{static_cast<double>(subimageSource.pixelWidth()),
                                                              static_cast<double>(subimageSource.pixelHeight())}});
}

void PXImagePicture::replaceTextureWithSubimage(const ui::Image& subimage, ui::Rect subRect) {
  replaceTextureWithSubCGImage(subimage, subRect);
}

void PXImagePicture::replaceTextureWithSubCGImage(const ui::Image& subimageSource, ui::Rect subRect) {
  // The upload reads width x height pixels from the image: a rectangle of
  // another size would read past its pixels or leave some unread, and one
  // outside the texture would write nothing. Both are refused.
  const double x = std::trunc(subRect.origin.x), y = std::trunc(subRect.origin.y);
  const double width = std::trunc(subRect.size.width), height = std::trunc(subRect.size.height);
  const ui::Size textureSize = outputFramebuffer_ ? outputFramebuffer_->size() : ui::Size{};
  if (subimageSource.isNull() || width != subimageSource.pixelWidth() || height != subimageSource.pixelHeight() ||
      x < 0.0 || y < 0.0 || x + width > std::trunc(textureSize.width) || y + height > std::trunc(textureSize.height)) {
    pxImageLog("Sub-image %dx%d does not fit the rectangle (%g, %g, %g, %g) of the %gx%g picture; not replaced",
               subimageSource.pixelWidth(), subimageSource.pixelHeight(), subRect.origin.x, subRect.origin.y,
               subRect.size.width, subRect.size.height, textureSize.width, textureSize.height);
    return;
  }
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(width),
                    static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE, subimageSource.pixels());
    if (shouldSmoothlyScaleOutput_) glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
  });
}

}  // namespace tessera
