/*
 * Keeps a texel step as the reciprocal of a size and uploads it as two floats, with one flag
 * deciding whether sizes or hand-set values win.
 */
#include "imaging/pipeline/PXImageTexelStep.h"

#include "platform/gl/GLES.h"

namespace tessera {

bool PXImageTexelStep::followSize(ui::Size size) {
  // Testing for > 0 also turns away NaN and keeps zero out of the divisions. A size of 200 by 100
  // gives steps of 0.005 and 0.01.
  if (fixed_ || !(size.width > 0.0 && size.height > 0.0)) return false;
  width_ = 1.0 / size.width;
  height_ = 1.0 / size.height;
  return true;
}

void PXImageTexelStep::setWidth(double width) {
  fixed_ = true;
  width_ = width;
}

void PXImageTexelStep::setHeight(double height) {
  fixed_ = true;
  height_ = height;
}

void PXImageTexelStep::send(int32_t widthUniform, int32_t heightUniform, bool turned) const {
  glUniform1f(widthUniform, static_cast<GLfloat>(turned ? height_ : width_));
  glUniform1f(heightUniform, static_cast<GLfloat>(turned ? width_ : height_));
}

}  // namespace tessera
