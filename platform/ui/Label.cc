/*
 * Lays out text, draws it into an off-screen picture and reuses that picture until something that
 * affects it changes. The setters that alter the look end in changed(), which drops the picture
 * and asks for a redraw; drawRect() builds a new one when it is missing or was made for another
 * size or scale. Measuring and drawing both take their lines from linesFor(), so they agree on
 * where the text breaks.
 */
#include "platform/ui/Label.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/ui/DrawContext.h"
#include "platform/ui/Font.h"

namespace tessera::ui {
namespace {

// The lines a label shows within `width`, at most `limit` (0: no limit) and
// no more than `height` holds (<= 0: no limit), at least one.
std::vector<std::string> linesFor(const Font& font, const std::string& text, double width, int64_t limit,
                                  double height) {
  std::vector<std::string> lines;
  if (limit == 1) {
    // One line: line breaks become spaces.
    std::string flat = text;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    lines.push_back(flat);
    return lines;
  }
  lines = font.wrapLines(text, width);
  size_t keep = lines.size();
  if (limit > 0) keep = std::min(keep, static_cast<size_t>(limit));
  double lineHeight = font.lineHeight();
  if (height > 0.0 && lineHeight > 0.0) {
    // Only whole lines count: height 50 with a line height of 20 keeps 2. The small addition stops
    // a quotient such as 2.9999999 from losing a line that fits.
    keep = std::min(keep, static_cast<size_t>(std::max(1.0, std::floor(height / lineHeight + 1e-6))));
  }
  // If wrapping gave no lines, this adds an empty one, so callers can rely on at least one.
  lines.resize(std::max<size_t>(1, keep));
  return lines;
}

}  // namespace

Label::Label(Rect frame) : View(frame), font_(Font::systemFontOfSize(17.0)) {
  // The clear background and non-opaque flag go together, since whatever lies behind the label
  // must show between the glyphs.
  setBackgroundColor(Color::clear());
  setOpaque(false);
  setUserInteractionEnabled(false);
}

std::shared_ptr<Label> Label::create(Rect frame) {
  auto label = std::make_shared<Label>(frame);
  return label;
}

void Label::changed() {
  cached_ = Image();
  setNeedsDisplay();
}

void Label::setText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  changed();
}

void Label::setFont(std::shared_ptr<Font> font) {
  // There is no equality test here, so setting the same font again also discards the cached
  // picture.
  font_ = font ? std::move(font) : Font::systemFontOfSize(17.0);
  changed();
}

void Label::setTextColor(Color color) {
  if (color == textColor_) return;
  textColor_ = color;
  changed();
}

void Label::setTextAlignment(TextAlignment alignment) {
  if (alignment == alignment_) return;
  alignment_ = alignment;
  changed();
}

void Label::setNumberOfLines(int64_t lines) {
  if (lines == numberOfLines_) return;
  // Negative counts are stored as 0, meaning no fixed limit.
  numberOfLines_ = std::max<int64_t>(0, lines);
  changed();
}

Size Label::sizeThatFits(Size size) const {
  if (text_.empty() || !font_->isAvailable()) return Size{};
  std::vector<std::string> lines = linesFor(*font_, text_, size.width, numberOfLines_, size.height);
  double width = 0.0;
  for (const std::string& line : lines) width = std::max(width, font_->widthOfLine(line));
  if (size.width > 0.0) width = std::min(width, size.width);
  // Rounded up so that the result still holds the text: two lines of 20.3 need 40.6 and report 41,
  // in which linesFor() again fits two.
  return Size{std::ceil(width), std::ceil(font_->lineHeight() * static_cast<double>(lines.size()))};
}

void Label::drawRect(DrawContext& context, Rect /*rect*/) {
  Size size = bounds().size;
  if (text_.empty() || size.width <= 0.0 || size.height <= 0.0) return;
  double scale = context.scale();
  // The cache is keyed by size and scale only; other changes empty it through changed(). The
  // picture covers the whole bounds, so the dirty rectangle is ignored.
  if (!cached_ || !(cachedSize_ == size) || cachedScale_ != scale) {
    std::vector<std::string> lines = linesFor(*font_, text_, size.width, numberOfLines_, size.height);
    double textHeight = font_->lineHeight() * static_cast<double>(lines.size());
    Canvas canvas(size, scale);
    // Centred vertically, on a whole pixel so the glyphs stay crisp.
    double top = std::round((size.height - textHeight) / 2.0 * scale) / scale;
    // If one line is taller than the bounds, `top` is negative and the overflow is split evenly:
    // height 15 with text 20 at scale 2 starts at -2.5.
    canvas.drawTextLines(lines, Rect{Point{0.0, top}, Size{size.width, textHeight}}, *font_, textColor_, alignment_);
    cached_ = canvas.image();
    cachedSize_ = size;
    cachedScale_ = scale;
  }
  context.drawImage(cached_, Rect{bounds().origin, size}, 1.0);
}

}  // namespace tessera::ui
