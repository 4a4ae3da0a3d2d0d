#include "platform/ui/SegmentedControl.h"

#include <algorithm>

#include "platform/ui/DrawContext.h"
#include "platform/ui/Touch.h"

namespace tessera::ui {
namespace {

constexpr double kCornerRadius = 4.0;
constexpr double kLineWidth = 1.0;
constexpr double kImageInset = 4.0;

}  // namespace

std::shared_ptr<SegmentedControl> SegmentedControl::create(Rect frame) {
  auto control = std::make_shared<SegmentedControl>(frame);
  control->setOpaque(false);
  return control;
}

void SegmentedControl::insert(Segment segment, int64_t index) {
  index = std::clamp<int64_t>(index, 0, numberOfSegments());
  segments_.insert(segments_.begin() + index, std::move(segment));
  if (selected_ >= index) ++selected_;
  setNeedsDisplay();
}

void SegmentedControl::insertSegmentWithTitle(const std::string& title, int64_t index, bool) {
  insert(Segment{title, Image()}, index);
}

void SegmentedControl::insertSegmentWithImage(const Image& image, int64_t index, bool) {
  insert(Segment{std::string(), image}, index);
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

int64_t SegmentedControl::segmentAtPoint(Point point) const {
  Rect b = bounds();
  if (segments_.empty() || !pointInside(point)) return kSegmentedControlNoSegment;
  double width = b.size.width / static_cast<double>(segments_.size());
  int64_t index = static_cast<int64_t>((point.x - b.origin.x) / width);
  return std::clamp<int64_t>(index, 0, numberOfSegments() - 1);
}

void SegmentedControl::endTracking(const Touch& touch) {
  int64_t index = segmentAtPoint(touch.locationInView(this));
  if (index == kSegmentedControlNoSegment || index == selected_) return;
  setSelectedSegmentIndex(index);
  sendActionsForControlEvents(kControlEventValueChanged);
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
    if (i > 0) context.fillRect(Rect{cell.origin, Size{kLineWidth, cell.size.height}}, tint);
    const Image& image = segments_[i].image;
    if (!image) continue;
    Rect inner{Point{cell.origin.x + kImageInset, cell.origin.y + kImageInset},
               Size{std::max(0.0, cell.size.width - 2 * kImageInset), std::max(0.0, cell.size.height - 2 * kImageInset)}};
    Size size = image.size();
    if (size.width > inner.size.width || size.height > inner.size.height) size = aspectFitRect(size, inner).size;
    context.drawImage(image,
                      Rect{Point{inner.origin.x + (inner.size.width - size.width) / 2.0,
                                 inner.origin.y + (inner.size.height - size.height) / 2.0},
                           size},
                      isEnabled() ? 1.0 : 0.5);
  }
  context.strokeRect(b, tint, kLineWidth, kCornerRadius);
}

}  // namespace tessera::ui
