#include "imaging/pipeline/PXImageView.h"

#include <algorithm>
#include <cmath>

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/Fence.h"
#include "platform/gl/GLES.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Screen.h"

namespace tessera {
namespace {

// The filters' table with the output flipped top to bottom: the display's
// first row is the top of the screen.
constexpr float kViewTextureCoordinates[8][8] = {
    {0, 1, 1, 1, 0, 0, 1, 0},  // none
    {0, 0, 0, 1, 1, 0, 1, 1},  // left
    {1, 1, 1, 0, 0, 1, 0, 0},  // right
    {0, 0, 1, 0, 0, 1, 1, 1},  // flip vertical
    {1, 1, 0, 1, 1, 0, 0, 0},  // flip horizontal
    {1, 0, 1, 1, 0, 0, 0, 1},  // right, flip vertical
    {0, 1, 0, 0, 1, 1, 1, 0},  // right, flip horizontal
    {1, 0, 0, 0, 1, 1, 0, 1},  // 180
};

}  // namespace

PXImageView::PXImageView(ui::Rect frame) : ui::View(frame, std::make_shared<ui::GLLayer>()) {}

std::shared_ptr<PXImageView> PXImageView::create(ui::Rect frame) {
  auto view = std::make_shared<PXImageView>(frame);
  view->commonInit();
  return view;
}

ui::GLLayer& PXImageView::glLayer() const { return static_cast<ui::GLLayer&>(*layer()); }

void PXImageView::commonInit() {
  // Asking for the screen also brings the window system up before the
  // shared context exists, so the window can show this view's drawable.
  setContentScaleFactor(ui::Screen::mainScreen()->scale());
  inputRotation_ = GPUTextureRotationNone;
  setOpaque(true);
  setHidden(false);
  enabled_ = true;
  ui::Size bounds = this->bounds().size;
  double scale = contentScaleFactor();
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    boundsSize_ = bounds;
    contentScale_ = scale;
    displayProgram_ = linkedProgram(PXImageContext::sharedImageProcessingContext()->programForVertexShaderString(
                                        defaultVertexShaderText, passthroughFragmentShaderText),
                                    addTexturedQuadAttributes);
    if (displayProgram_) {
      displayPositionAttribute_ = static_cast<int32_t>(displayProgram_->attributeIndex("position"));
      displayTextureCoordinateAttribute_ =
          static_cast<int32_t>(displayProgram_->attributeIndex("inputTextureCoordinate"));
      displayInputTextureUniform_ = displayProgram_->uniformIndex("inputImageTexture");
      PXImageContext::setActiveShaderProgram(displayProgram_);
      glEnableVertexAttribArray(static_cast<GLuint>(displayPositionAttribute_));
      glEnableVertexAttribArray(static_cast<GLuint>(displayTextureCoordinateAttribute_));
    }
    setBackgroundColorRed(0.0f, 0.0f, 0.0f, 1.0f);
    fillMode_ = PXImageViewFillAspectFit;
    createDisplayFramebuffer();
  });
}

PXImageView::~PXImageView() {
  performSyncOnProcessingQueue([this] {
    destroyDisplayFramebuffer();
    // A frame handed over but never drawn gives its lock back, so its
    // framebuffer can return to the pool.
    if (inputFramebufferForDisplay_) {
      inputFramebufferForDisplay_->unlock();
      inputFramebufferForDisplay_.reset();
    }
  });
}

void PXImageView::layoutSubviews() {
  ui::View::layoutSubviews();
  ui::Size size = bounds().size;
  if (size.width <= 0.0 || size.height <= 0.0) return;
  performSyncOnProcessingQueue([&] {
    if (size == boundsSizeAtFrameBufferEpoch_) return;
    boundsSize_ = size;
    destroyDisplayFramebuffer();
    createDisplayFramebuffer();
    recalculateViewGeometry();
  });
}

void PXImageView::createDisplayFramebuffer() {
  performSyncOnProcessingQueue([this] {
    PXImageContext::useImageProcessingContext();
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    displayFramebuffer_ = framebuffer;
    glBindFramebuffer(GL_FRAMEBUFFER, displayFramebuffer_);
    // The storage comes from the layer: bounds times content scale.
    ui::Size size = glLayer().allocateStorage();
    displayRenderbuffer_ = glLayer().drawableTexture();
    if (size.width > 0.0 && size.height > 0.0) {
      sizeInPixels_ = size;
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, displayRenderbuffer_, 0);
      boundsSizeAtFrameBufferEpoch_ = boundsSize_;
    } else {
      destroyDisplayFramebuffer();
    }
  });
}

void PXImageView::destroyDisplayFramebuffer() {
  performSyncOnProcessingQueue([this] {
    PXImageContext::useImageProcessingContext();
    if (displayFramebuffer_ != 0) {
      GLuint framebuffer = displayFramebuffer_;
      glDeleteFramebuffers(1, &framebuffer);
      displayFramebuffer_ = 0;
    }
    if (displayRenderbuffer_ != 0) {
      glLayer().releaseStorage();
      displayRenderbuffer_ = 0;
    }
  });
}

void PXImageView::setDisplayFramebuffer() {
  if (displayFramebuffer_ == 0) createDisplayFramebuffer();
  if (displayFramebuffer_ == 0) return;
  glBindFramebuffer(GL_FRAMEBUFFER, displayFramebuffer_);
  // Each present hands the layer's next texture out: attach the current one.
  displayRenderbuffer_ = glLayer().drawableTexture();
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, displayRenderbuffer_, 0);
  glViewport(0, 0, static_cast<GLsizei>(sizeInPixels_.width), static_cast<GLsizei>(sizeInPixels_.height));
}

void PXImageView::presentFramebuffer() { glLayer().presentDrawable(); }

void PXImageView::recalculateViewGeometry() {
  performSyncOnProcessingQueue([this] {
    double boundsWidth = boundsSize_.width, boundsHeight = boundsSize_.height;
    // Without bounds there is nothing to fit into: keep the quad.
    if (boundsWidth <= 0.0 || boundsHeight <= 0.0) return;
    ui::Rect fitted = ui::aspectFitRect(inputImageSize_, ui::Rect{ui::Point{}, boundsSize_});
    double fittedWidth = fitted.size.width, fittedHeight = fitted.size.height;
    double x = 1.0, y = 1.0;
    if (fillMode_ == PXImageViewFillAspectFit || fillMode_ == PXImageViewFillAspectFill) {
      if (fittedWidth <= 0.0 || fittedHeight <= 0.0) {
        // No input (its size went to zero): an empty quad rather than an
        // infinite one.
        x = y = 0.0;
      } else if (fillMode_ == PXImageViewFillAspectFit) {
        x = fittedWidth / boundsWidth;
        y = fittedHeight / boundsHeight;
      } else {
        x = boundsHeight / fittedHeight;
        y = boundsWidth / fittedWidth;
      }
    }
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float vertices[8] = {-fx, -fy, fx, -fy, -fx, fy, fx, fy};
    std::copy(std::begin(vertices), std::end(vertices), imageVertices_);
  });
}

void PXImageView::setBackgroundColorRed(float red, float green, float blue, float alpha) {
  performSyncOnProcessingQueue([&] {
    backgroundColorRed_ = red;
    backgroundColorGreen_ = green;
    backgroundColorBlue_ = blue;
    backgroundColorAlpha_ = alpha;
  });
}

void PXImageView::setFillMode(PXImageViewFillMode newValue) {
  performSyncOnProcessingQueue([&] {
    fillMode_ = newValue;
    recalculateViewGeometry();
  });
}

ui::Size PXImageView::sizeInPixels() {
  ui::Size size;
  performSyncOnProcessingQueue([&] { size = sizeInPixels_; });
  return size.isZero() ? maximumOutputSize() : size;
}

ui::Size PXImageView::maximumOutputSize() const {
  return ui::Size{boundsSize_.width * contentScale_, boundsSize_.height * contentScale_};
}

const float* PXImageView::textureCoordinatesForRotation(GPUTextureRotation rotationMode) {
  int32_t index = static_cast<int32_t>(rotationMode);
  if (index < 1 || index > 7) index = 0;
  return kViewTextureCoordinates[index];
}

void PXImageView::setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                                      int64_t /*textureIndex*/) {
  // Lock the new one before giving the old one back: they may be the same.
  if (newInputFramebuffer) newInputFramebuffer->lock();
  if (inputFramebufferForDisplay_) inputFramebufferForDisplay_->unlock();
  inputFramebufferForDisplay_ = newInputFramebuffer;
}

void PXImageView::setInputRotation(GPUTextureRotation newInputRotation, int64_t /*textureIndex*/) {
  inputRotation_ = newInputRotation;
}

void PXImageView::setInputSize(ui::Size newSize, int64_t /*textureIndex*/) {
  performSyncOnProcessingQueue([&] {
    ui::Size rotatedSize = newSize;
    if (GPUTextureRotationSwapsWidthAndHeight(inputRotation_)) {
      rotatedSize = ui::Size{newSize.height, newSize.width};
    }
    if (rotatedSize == inputImageSize_) return;
    inputImageSize_ = rotatedSize;
    recalculateViewGeometry();
  });
}

bool PXImageView::presentInputTexture() {
  if (!displayProgram_ || !inputFramebufferForDisplay_ || !ui::GLLayer::presentsTextures()) return false;
  if (displayFramebuffer_ == 0) createDisplayFramebuffer();
  if (displayFramebuffer_ == 0) return false;
  ui::GLLayer::TextureFrame frame;
  frame.texture = inputFramebufferForDisplay_->texture();
  std::copy(imageVertices_, imageVertices_ + 8, frame.vertices);
  const float* coordinates = textureCoordinatesForRotation(inputRotation_);
  std::copy(coordinates, coordinates + 8, frame.textureCoordinates);
  frame.background[0] = backgroundColorRed_;
  frame.background[1] = backgroundColorGreen_;
  frame.background[2] = backgroundColorBlue_;
  frame.background[3] = backgroundColorAlpha_;
  frame.covers = imageVertices_[2] >= 1.0f && imageVertices_[7] >= 1.0f;
  // The window shows the frame's own texture instead of a copy of it: the
  // texture stays out of the pool until the window has let it go, and the
  // window's context waits for the fence before it reads it.
  frame.keepAlive = inputFramebufferForDisplay_->holdForDisplay();
  frame.ready = gl::Fence::insert();
  glLayer().presentTexture(std::move(frame));
  inputFramebufferForDisplay_->unlock();
  inputFramebufferForDisplay_.reset();
  return true;
}

bool PXImageView::beginDirectFrame(ui::Size frameSize, float positionScale[2]) {
  if (!enabled_ || !displayProgram_ || inputRotation_ != GPUTextureRotationNone || !ui::GLLayer::presentsTextures()) {
    return false;
  }
  if (displayFramebuffer_ == 0) createDisplayFramebuffer();
  if (displayFramebuffer_ == 0) return false;
  setInputSize(frameSize, 0);
  // Only a frame that covers the view leaves no pixel to the background.
  if (!(imageVertices_[2] >= 1.0f && imageVertices_[7] >= 1.0f)) return false;
  if (!glLayer().beginDirectFrame()) return false;
  // The window's rows run from the bottom, the frame's from the top.
  positionScale[0] = imageVertices_[2];
  positionScale[1] = -imageVertices_[7];
  return true;
}

void PXImageView::endDirectFrame() {
  glLayer().endDirectFrame();
  directFrameDrawn_ = true;
}

void PXImageView::newFrameReadyAtTime(const media::MediaTime& /*frameTime*/, int64_t /*textureIndex*/) {
  performSyncOnProcessingQueue([this] {
    if (directFrameDrawn_) {
      directFrameDrawn_ = false;
      if (inputFramebufferForDisplay_) {
        inputFramebufferForDisplay_->unlock();
        inputFramebufferForDisplay_.reset();
      }
      return;
    }
    if (presentInputTexture()) return;
    PXImageContext::setActiveShaderProgram(displayProgram_);
    setDisplayFramebuffer();
    if (displayFramebuffer_ != 0) {
      // A picture that fills the view (stretched, or filled past its edges)
      // covers every pixel the clear would set.
      const bool covered = displayProgram_ && inputFramebufferForDisplay_ && imageVertices_[2] >= 1.0f &&
                           imageVertices_[7] >= 1.0f && !glIsEnabled(GL_BLEND);
      if (!covered) {
        glClearColor(backgroundColorRed_, backgroundColorGreen_, backgroundColorBlue_, backgroundColorAlpha_);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      }
      if (displayProgram_ && inputFramebufferForDisplay_) {
        glActiveTexture(GL_TEXTURE4);
        glBindTexture(GL_TEXTURE_2D, inputFramebufferForDisplay_->texture());
        glUniform1i(displayInputTextureUniform_, 4);
        glVertexAttribPointer(static_cast<GLuint>(displayPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                              imageVertices_);
        glVertexAttribPointer(static_cast<GLuint>(displayTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                              textureCoordinatesForRotation(inputRotation_));
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      }
      presentFramebuffer();
    }
    if (inputFramebufferForDisplay_) {
      inputFramebufferForDisplay_->unlock();
      inputFramebufferForDisplay_.reset();
    }
  });
}

}  // namespace tessera
