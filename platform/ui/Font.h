// Font: a typeface at a size, for measuring and drawing text. The system
// font is the sans-serif face fontconfig picks on this machine (regular or
// bold), read with FreeType. Sizes are in points; text is UTF-8.
//
// Measuring and laying out: lines break at "\n"; within a width, lines wrap
// at spaces, and a word wider than the width is broken between characters.
// Measured sizes are rounded up to whole points, so text placed in a frame
// of the measured size is never cut.
//
// A Font is an immutable value shared through std::shared_ptr. Thread-safety:
// any thread (the FreeType faces behind fonts are guarded by one lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

namespace tessera::ui {

namespace internal {
struct FontFace;
}

class Font {
 public:
  static std::shared_ptr<Font> systemFontOfSize(double pointSize);
  static std::shared_ptr<Font> boldSystemFontOfSize(double pointSize);

  double pointSize() const { return pointSize_; }
  bool isBold() const { return bold_; }
  // Whether a face was found; without one, text measures zero and draws
  // nothing.
  bool isAvailable() const;
  // The face's family name as fontconfig reports it ("" when unavailable).
  std::string familyName() const;
  // Distance from one baseline to the next, and from the top of a line to
  // its baseline, in points.
  double lineHeight() const;
  double ascender() const;

  // Width of one line of text in points (no wrapping, "\n" not special).
  double widthOfLine(const std::string& text) const;
  // The size of `text` on one line per "\n"; zero for empty text.
  Size sizeOfString(const std::string& text) const;
  // The lines `text` takes within `maxWidth` (no limit when <= 0).
  std::vector<std::string> wrapLines(const std::string& text, double maxWidth) const;
  // The size `text` takes when wrapped within `constraint.width`, taking
  // only as many lines as fit in `constraint.height` (no limit when <= 0),
  // at least one. Zero for empty text.
  Rect boundingRectWithSize(const std::string& text, Size constraint) const;

  // Rasterises one line with its top-left corner at `origin` (pixels) into
  // an 8-bit coverage buffer of `width` x `height`, at `scale` pixels per
  // point; coverage adds up to at most 255.
  void rasteriseLine(const std::string& text, double originX, double originY, double scale, uint8_t* coverage,
                     int width, int height) const;

  Font(double pointSize, bool bold, std::shared_ptr<internal::FontFace> face);

 private:
  double pointSize_;
  bool bold_;
  std::shared_ptr<internal::FontFace> face_;
};

}  // namespace tessera::ui
