#include "imaging/pipeline/PXImageUIElement.h"

#include <climits>
#include <vector>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageInput.h"
#include "platform/foundation/Date.h"
#include "platform/gl/GLES.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"

namespace tessera {
namespace {

// Update times are counted in the movie time scale that frame rates divide evenly.
constexpr int32_t kUpdateTimeScale = 600;

int layerSide(double side) { return side > 0.0 && side < INT_MAX ? static_cast<int>(side) : 0; }

}  // namespace

std::shared_ptr<PXImageUIElement> PXImageUIElement::createWithView(std::shared_ptr<ui::View> inputView) {
  auto element = allocate<PXImageUIElement>();
  element->layer_ = inputView ? inputView->layer() : nullptr;
  element->view_ = std::move(inputView);
  element->update();
  return element;
}

std::shared_ptr<PXImageUIElement> PXImageUIElement::createWithLayer(std::shared_ptr<ui::Layer> inputLayer) {
  auto element = allocate<PXImageUIElement>();
  element->layer_ = std::move(inputLayer);
  element->update();
  return element;
}

PXImageUIElement::~PXImageUIElement() {
  // The element's own hold on its last texture; targets still drawing from
  // it keep theirs.
  if (outputFramebuffer_) outputFramebuffer_->unlock();
}

ui::Size PXImageUIElement::layerSizeInPixels() const {
  if (!layer_) return ui::Size{};
  std::shared_ptr<ui::View> owner = layer_->view();
  if (!owner) return ui::Size{};
  const ui::Size points = owner->bounds().size;
  const double scale = layer_->contentsScale();
  return ui::Size{points.width * scale, points.height * scale};
}

void PXImageUIElement::update() { updateWithTimestamp(media::MediaTime::indefinite()); }

void PXImageUIElement::updateUsingCurrentTime() {
  const double now = foundation::Date::now().timeIntervalSinceReferenceDate();
  if (time_.isValid()) {
    time_ = time_ + media::MediaTime::fromSeconds(now - actualTimeOfLastUpdate_, kUpdateTimeScale);
  } else {
    time_ = media::MediaTime::make(0, kUpdateTimeScale);
  }
  actualTimeOfLastUpdate_ = now;
  updateWithTimestamp(time_);
}

void PXImageUIElement::updateWithTimestamp(const media::MediaTime& frameTime) {
  const ui::Size layerPixelSize = layerSizeInPixels();
  const int width = layerSide(layerPixelSize.width);
  const int height = layerSide(layerPixelSize.height);
  // A layer with no area has nothing to show, and an empty texture is no
  // frame a target could draw from: the last picture stays.
  if (width == 0 || height == 0) return;
  previousLayerSizeInPixels_ = layerPixelSize;

  // Rendered here, on the thread that owns the view tree.
  std::vector<uint8_t> imageData(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  {
    ui::BitmapContext imageContext(imageData.data(), width, height, static_cast<size_t>(width) * 4);
    const double scale = layer_->contentsScale();
    imageContext.translateCTM(0.0, layerPixelSize.height);
    imageContext.scaleCTM(scale, -scale);
    ui::renderLayerInContext(*layer_, imageContext);
  }

  const ui::Size textureSize{static_cast<double>(width), static_cast<double>(height)};
  // The shared context can be current on one thread only, so the upload and
  // the pushes run on the processing queue, before this call returns.
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    // The texture being replaced goes back to the pool once no target holds it.
    if (outputFramebuffer_) outputFramebuffer_->unlock();
    outputFramebuffer_ =
        PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(textureSize, outputTextureOptions_, true);
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    // OpenGL ES takes the storage format from the bytes' format: BGRA both.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_BGRA_EXT, width, height, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE, imageData.data());
    glBindTexture(GL_TEXTURE_2D, 0);

    const std::shared_ptr<PXImageInput> ignored = targetToIgnoreForUpdates();
    for (size_t i = 0; i < targets_.size(); ++i) {
      std::shared_ptr<PXImageInput> target = targets_[i];
      if (target == ignored) continue;
      const int64_t textureIndex = targetTextureIndices_[i];
      target->setInputSize(textureSize, textureIndex);
      target->setInputFramebuffer(outputFramebuffer_, textureIndex);
      target->newFrameReadyAtTime(frameTime, textureIndex);
    }
  });
}

}  // namespace tessera
