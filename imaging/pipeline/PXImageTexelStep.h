// PXImageTexelStep: the distance between neighbouring texels that a sampling
// shader steps by (texelWidth, texelHeight), in normalised texture units.
// It follows the filter's size, one pixel, until a step is set by hand;
// that fixes both for good. Filters that read neighbours hold one and send
// it to their program's two uniforms.
//
// Thread-safety: none of its own; it lives with its filter and is sent on
// the processing queue.
#pragma once

#include <cstdint>

#include "platform/ui/Geometry.h"

namespace tessera {

class PXImageTexelStep {
 public:
  // Takes one pixel of `size` as the step, unless a step was set by hand.
  // Returns whether it did: a size with no area (the source went away)
  // leaves the last step too, as there is nothing to step through.
  bool followSize(ui::Size size);

  double width() const { return width_; }
  double height() const { return height_; }
  // Setting either side stops following the size.
  void setWidth(double width);
  void setHeight(double height);
  // Whether a step was set by hand.
  bool isFixed() const { return fixed_; }
  // Follows the size again from the next followSize().
  void unfix() { fixed_ = false; }

  // Sends the step to two uniforms of the active program. The filter's size
  // is the rotated one while the shader steps through the unrotated input,
  // so `turned` (an input on its side) exchanges the two.
  // REQUIRES: on the processing queue, the program active.
  void send(int32_t widthUniform, int32_t heightUniform, bool turned = false) const;

 private:
  double width_ = 0.0;
  double height_ = 0.0;
  bool fixed_ = false;
};

}  // namespace tessera
