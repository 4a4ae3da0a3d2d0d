// PXImageTransformFilter: draws its input through an affine or 3-D
// transform with an orthographic projection. The quad is laid out in units
// of half the output width, so rotations keep the image's proportions;
// ignoreAspectRatio stretches it to the output square instead, and
// anchorTopLeft moves the origin to the image's corner. Uncovered parts of
// the output are the background colour (transparent black).
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"
#include "platform/ui/AffineTransform.h"
#include "platform/ui/Transform3D.h"

namespace tessera {

class PXImageTransformFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // The identity, aspect ratio kept, centred.
  static std::shared_ptr<PXImageTransformFilter> create();

  ui::AffineTransform affineTransform() const { return transform3D_.affineTransform(); }
  void setAffineTransform(const ui::AffineTransform& newValue);
  const ui::Transform3D& transform3D() const { return transform3D_; }
  void setTransform3D(const ui::Transform3D& newValue);

  bool ignoreAspectRatio() const { return ignoreAspectRatio_; }
  void setIgnoreAspectRatio(bool newValue);
  bool anchorTopLeft() const { return anchorTopLeft_; }
  void setAnchorTopLeft(bool newValue);

  const GPUMatrix4x4& orthographicMatrix() const { return orthographicMatrix_; }

  void setupFilterForSize(ui::Size filterFrameSize) override;
  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) override;

  // Fills `matrix` with the orthographic projection of the box (scaled for
  // the top-left anchor when set).
  void loadOrthoMatrix(GPUMatrix4x4& matrix, float left, float right, float bottom, float top, float near,
                       float far) const;
  // Each double to single precision, m11 to m14 as the first row.
  static void convert3DTransform(const ui::Transform3D& transform3D, GPUMatrix4x4& matrix);

 protected:
  virtual void init();

  int32_t transformMatrixUniform_ = -1;
  int32_t orthographicMatrixUniform_ = -1;
  GPUMatrix4x4 orthographicMatrix_{};
  bool ignoreAspectRatio_ = false;
  bool anchorTopLeft_ = false;
  ui::Transform3D transform3D_;
};

}  // namespace tessera
