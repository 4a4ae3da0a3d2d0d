/*
 * Keeps a list of segments and one selected index, finds the segment under a lifted finger and
 * paints the row. Both public inserts build a Segment and pass it to insert(), which keeps the
 * selection on the same segment. A lifted finger runs through endTracking(), segmentAtPoint() and
 * setSelectedSegmentIndex(), and only that path sends an event. Changes ask for a redraw;
 * drawRect() then takes each title from a picture cached in its segment, which titleImage() renews
 * when the size, scale or colour differs.
 */
#include "platform/ui/SegmentedControl.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/Canvas.h"
#include "platform/ui/DrawContext.h"
#include "platform/ui/Font.h"
#include "platform/ui/Touch.h"

namespace tessera::ui {
namespace {

constexpr double kCornerRadius = 4.0;
constexpr double kLineWidth = 1.0;
constexpr double kImageInset = 4.0;
constexpr double kTitleFontSize = 13.0;
constexpr double kTitleInset = 4.0;

}  // namespace

std::shared_ptr<SegmentedControl> SegmentedControl::create(Rect frame) {
  auto control = std::make_shared<SegmentedControl>(frame);
  control->setOpaque(false);
  return control;
}

// A segment put at or before the selected one pushes it up by one, so the index moves along: with
// segment 1 selected, an insert at 0 makes it 2. With nothing selected the index is -1, below any
// clamped position, and stays.
void SegmentedControl::insert(Segment segment, int64_t index) {
  index = std::clamp<int64_t>(index, 0, numberOfSegments());
  segments_.insert(segments_.begin() + index, std::move(segment));
  if (selected_ >= index) ++selected_;
  setNeedsDisplay();
}

void SegmentedControl::insertSegmentWithTitle(const std::string& title, int64_t index, bool) {
  Segment segment;
  segment.title = title;
  insert(std::move(segment), index);
}

void SegmentedControl::insertSegmentWithImage(const Image& image, int64_t index, bool) {
  Segment segment;
  segment.image = image;
  insert(std::move(segment), index);
}

void SegmentedControl::removeAllSegments() {
  segments_.clear();
  selected_ = kSegmentedControlNoSegment;
  setNeedsDisplay();
}

std::string SegmentedControl::titleForSegmentAtIndex(int64_t index) const {
  return index >= 0 && index < numberOfSegments() ? segments_[static_cast<size_t>(index)].title : std::string();
}

Image SegmentedControl::imageForSegmentAtIndex(int64_t index) const {
  return index >= 0 && index < numberOfSegments() ? segments_[static_cast<size_t>(index)].image : Image();
}

void SegmentedControl::setSelectedSegmentIndex(int64_t index) {
  if (index < 0 || index >= numberOfSegments()) index = kSegmentedControlNoSegment;
  if (index == selected_) return;
  selected_ = index;
  setNeedsDisplay();
}

void SegmentedControl::setTintColor(Color color) {
  tintColor_ = color;
  setNeedsDisplay();
}

// The index is the offset divided by the common width: in a control 300 wide with three segments,
// x = 250 gives 2.5 and so segment 2. The empty check must come before the division, and the clamp
// catches a quotient that rounds up to the count near the right edge.
int64_t SegmentedControl::segmentAtPoint(Point point) const {
  Rect b = bounds();
  if (segments_.empty() || !pointInside(point)) return kSegmentedControlNoSegment;
  double width = b.size.width / static_cast<double>(segments_.size());
  int64_t index = static_cast<int64_t>((point.x - b.origin.x) / width);
  return std::clamp<int64_t>(index, 0, numberOfSegments() - 1);
}

// A finger lifted outside the control or on the segment already selected sends nothing. The
// selection is stored before the event goes out, so a handler reads the new index.
void SegmentedControl::endTracking(const Touch& touch) {
  int64_t index = segmentAtPoint(touch.locationInView(this));
  if (index == kSegmentedControlNoSegment || index == selected_) return;
  setSelectedSegmentIndex(index);
  sendActionsForControlEvents(kControlEventValueChanged);
}

// The returned reference points into the segment, so it holds only until segments_ changes. The
// title itself is not compared, because no method alters it once the segment is inserted.
const Image& SegmentedControl::titleImage(Segment& segment, Size size, double scale, Color color) {
  if (segment.drawnTitle && segment.drawnSize == size && segment.drawnScale == scale && segment.drawnColor == color) {
    return segment.drawnTitle;
  }
  if (!font_) font_ = Font::systemFontOfSize(kTitleFontSize);
  Canvas canvas(size, scale);
  // With a height of 29, a line height of 15.5 and scale 2, the top would be 6.75 points or 13.5
  // pixels; it is rounded to 14 pixels, which is 7 points.
  const double lineHeight = font_->lineHeight();
  // Centred vertically, on a whole pixel so the glyphs stay crisp.
  const double top = std::round((size.height - lineHeight) / 2.0 * scale) / scale;
  canvas.drawTextLines({segment.title}, Rect{Point{0.0, top}, Size{size.width, lineHeight}}, *font_, color,
                       TextAlignment::Center);
  segment.drawnTitle = canvas.image();
  segment.drawnSize = size;
  segment.drawnScale = scale;
  segment.drawnColor = color;
  return segment.drawnTitle;
}

void SegmentedControl::drawRect(DrawContext& context, Rect) {
  Rect b = bounds();
  Color tint = tintColor_;
  if (!isEnabled()) tint.alpha *= 0.5;
  double width = segments_.empty() ? b.size.width : b.size.width / static_cast<double>(segments_.size());
  if (selected_ >= 0) {
    Rect selected{Point{b.origin.x + width * static_cast<double>(selected_), b.origin.y}, Size{width, b.size.height}};
    context.fillRect(selected, tint, kCornerRadius);
  }
  for (size_t i = 0; i < segments_.size(); ++i) {
    Rect cell{Point{b.origin.x + width * static_cast<double>(i), b.origin.y}, Size{width, b.size.height}};
    // Each segment but the first draws the divider on its own left edge, so the outer edges are
    // left to the border stroked at the end.
    if (i > 0) context.fillRect(Rect{cell.origin, Size{kLineWidth, cell.size.height}}, tint);
    Segment& segment = segments_[i];
    const bool isSelected = static_cast<int64_t>(i) == selected_;
    // Titles use tintColor_ and not the dimmed tint, because drawImage() already halves the
    // opacity of a disabled control; using both would dim them twice.
    if (!segment.title.empty()) {
      // On the selected segment the title is cut out of the tint's fill.
      Color color = isSelected ? Color::black() : tintColor_;
      const Size size{std::max(0.0, cell.size.width - 2 * kTitleInset), cell.size.height};
      if (size.width > 0.0 && size.height > 0.0) {
        context.drawImage(titleImage(segment, size, context.scale(), color),
                          Rect{Point{cell.origin.x + kTitleInset, cell.origin.y}, size}, isEnabled() ? 1.0 : 0.5);
      }
    }
    const Image& image = segment.image;
    if (!image) continue;
    Rect inner{Point{cell.origin.x + kImageInset, cell.origin.y + kImageInset},
               Size{std::max(0.0, cell.size.width - 2 * kImageInset), std::max(0.0, cell.size.height - 2 * kImageInset)}};
    Size imageSize = image.size();
    // Images are only ever shrunk; one that fits the inset cell keeps its own size and is centred.
    if (imageSize.width > inner.size.width || imageSize.height > inner.size.height) {
      imageSize = aspectFitRect(imageSize, inner).size;
    }
    context.drawImage(image,
                      Rect{Point{inner.origin.x + (inner.size.width - imageSize.width) / 2.0,
                                 inner.origin.y + (inner.size.height - imageSize.height) / 2.0},
                           imageSize},
                      isEnabled() ? 1.0 : 0.5);
  }
  context.strokeRect(b, tint, kLineWidth, kCornerRadius);
}

}  // namespace tessera::ui
