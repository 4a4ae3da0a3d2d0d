// PXImageView: the pipeline's on-screen sink. A view whose layer is a
// GLLayer: every frame a source hands it is shown by the window scaled by
// the fill mode and turned by the input rotation. When the window shares
// GL objects with the pipeline, the layer presents the frame's own texture
// (kept out of the pool while shown); otherwise the frame is drawn, on the
// processing queue, into the layer's drawable (the display framebuffer)
// and presented. While the view fills its window, under at most a few small
// views (a screen's controls), a filter whose only target it is may draw its
// frames straight into the window's surface (beginDirectFrame()), with no
// pass of the view's or the window's between: the window draws only the
// views over it.
// Add it to a view tree and as a target of a source or filter.
//
// Fill modes: stretch (the frame covers the bounds), aspect fit (the whole
// frame inside the bounds, the rest in the background colour), aspect fill
// (the frame covers the bounds, its excess cut off).
//
// Thread-safety: create it, lay it out and set its properties on the main
// thread; those calls wait for the processing queue, where all its GL work
// runs. Frames (the PXImageInput methods) arrive on the processing queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "imaging/pipeline/GPUTypes.h"
#include "imaging/pipeline/PXImageInput.h"
#include "platform/ui/View.h"

namespace tessera {

namespace ui {
class GLLayer;
}

class GLProgram;
class PXImageFramebuffer;

enum PXImageViewFillMode : int32_t {
  PXImageViewFillStretch = 0,
  PXImageViewFillAspectFit = 1,
  PXImageViewFillAspectFill = 2,
};

class PXImageView : public ui::View, public PXImageInput {
 public:
  // Use create(); public only for std::make_shared.
  explicit PXImageView(ui::Rect frame);
  // A view of `frame` (points), set up for drawing: content scale of the
  // main screen, the display program, a display framebuffer of the bounds.
  static std::shared_ptr<PXImageView> create(ui::Rect frame = ui::Rect{});
  // Deletes the display framebuffer (waits for the processing queue).
  ~PXImageView() override;

  // The clear colour, from the next frame on; (0, 0, 0, 1) at first.
  void setBackgroundColorRed(float red, float green, float blue, float alpha);
  PXImageViewFillMode fillMode() const { return fillMode_; }
  void setFillMode(PXImageViewFillMode newValue);
  // The display framebuffer's size in pixels, or maximumOutputSize() while
  // there is none.
  ui::Size sizeInPixels();
  // Kept for callers; it does not change the drawing.
  uint64_t aspectRatio() const { return aspectRatio_.load(); }
  void setAspectRatio(uint64_t aspectRatio) { aspectRatio_ = aspectRatio; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  GPUTextureRotation inputRotation() const { return inputRotation_; }
  // The size of the frames, already turned for the rotation.
  ui::Size inputImageSize() const { return inputImageSize_; }
  // The quad the frame is drawn on: (-x, -y), (x, -y), (-x, y), (x, y).
  const float* imageVertices() const { return imageVertices_; }

  // The view's texture coordinates for a rotation (the filters' table with
  // the output flipped top to bottom); rotation 0 for values outside 1-7.
  static const float* textureCoordinatesForRotation(GPUTextureRotation rotationMode);

  // The display framebuffer and the geometry; on the processing queue (each
  // runs there itself when called from elsewhere).
  void createDisplayFramebuffer();
  void destroyDisplayFramebuffer();
  void setDisplayFramebuffer();
  void presentFramebuffer();
  void recalculateViewGeometry();

  // View: rebuilds the display framebuffer when the bounds size changed.
  void layoutSubviews() override;

  // PXImageInput. The texture index is ignored throughout.
  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) override;
  // Keeps and locks the framebuffer until it is drawn; one handed over
  // before the previous was drawn replaces it and gives its lock back.
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                           int64_t textureIndex) override;
  int64_t nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  // The bounds size in pixels (times the content scale).
  ui::Size maximumOutputSize() const override;
  void endProcessing() override {}
  bool shouldIgnoreUpdatesToThisTarget() const override { return false; }
  bool enabled() const override { return enabled_; }
  bool wantsMonochromeInput() const override { return false; }
  void setCurrentlyReceivingMonochromeInput(bool) override {}

  // For a source whose only target this view is: its next frame, of
  // `frameSize`, drawn straight into the window's surface, saving the pass
  // that would show it. Taken while the view fills its window (with little
  // drawn over it) and the frame, upright, covers the view. True: the surface is bound (with
  // its viewport); the source scales its positions by `positionScale` (x,
  // y) where it would draw the full-screen quad into a framebuffer, draws
  // the whole frame, calls endDirectFrame(), and hands over a null
  // framebuffer for it. False: draw as usual. On the processing queue.
  bool beginDirectFrame(ui::Size frameSize, float positionScale[2]);
  void endDirectFrame();

 private:
  void commonInit();
  ui::GLLayer& glLayer() const;
  // Hands the input framebuffer's texture to the layer to show as it is,
  // when the window can draw from it; false to draw it instead.
  bool presentInputTexture();

  GPUTextureRotation inputRotation_ = GPUTextureRotationNone;
  std::shared_ptr<PXImageFramebuffer> inputFramebufferForDisplay_;
  // The layer's drawable texture stands in for a renderbuffer.
  uint32_t displayRenderbuffer_ = 0;
  uint32_t displayFramebuffer_ = 0;
  std::shared_ptr<GLProgram> displayProgram_;
  int32_t displayPositionAttribute_ = 0;
  int32_t displayTextureCoordinateAttribute_ = 1;
  int32_t displayInputTextureUniform_ = -1;
  ui::Size inputImageSize_;
  float imageVertices_[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
  float backgroundColorRed_ = 0.0f;
  float backgroundColorGreen_ = 0.0f;
  float backgroundColorBlue_ = 0.0f;
  float backgroundColorAlpha_ = 1.0f;
  ui::Size boundsSizeAtFrameBufferEpoch_;
  std::atomic<bool> enabled_{true};
  PXImageViewFillMode fillMode_ = PXImageViewFillAspectFit;
  std::atomic<uint64_t> aspectRatio_{0};
  ui::Size sizeInPixels_;
  // The bounds size and content scale as last laid out, for the queue's use.
  ui::Size boundsSize_;
  double contentScale_ = 1.0;
  // Set by endDirectFrame(): the frame announced next is already shown.
  bool directFrameDrawn_ = false;
};

}  // namespace tessera
