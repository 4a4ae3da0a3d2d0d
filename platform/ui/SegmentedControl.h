// SegmentedControl: a row of equal segments, each with a title or an image,
// of which one may be selected. Lifting a finger on another segment selects
// it and sends ValueChanged; setting the selection in code sends nothing.
// Titles are drawn centred in their segments in the tint colour (the
// selected one on the tint, in black), ending in an ellipsis when too wide;
// images are drawn centred, shrunk to fit.
//
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Control.h"
#include "platform/ui/Image.h"

namespace tessera::ui {

class Font;

// No segment selected.
inline constexpr int64_t kSegmentedControlNoSegment = -1;

class SegmentedControl : public Control {
 public:
  using Control::Control;
  static std::shared_ptr<SegmentedControl> create(Rect frame = Rect{});

  // Inserts a segment at `index` (clamped to 0..numberOfSegments()).
  void insertSegmentWithTitle(const std::string& title, int64_t index, bool animated);
  void insertSegmentWithImage(const Image& image, int64_t index, bool animated);
  void removeAllSegments();
  int64_t numberOfSegments() const { return static_cast<int64_t>(segments_.size()); }
  std::string titleForSegmentAtIndex(int64_t index) const;
  Image imageForSegmentAtIndex(int64_t index) const;

  int64_t selectedSegmentIndex() const { return selected_; }
  // An index outside the segments selects none.
  void setSelectedSegmentIndex(int64_t index);
  Color tintColor() const { return tintColor_; }
  void setTintColor(Color color);

  // The segment under `point` (own coordinates), or none.
  int64_t segmentAtPoint(Point point) const;

  void endTracking(const Touch& touch) override;
  void drawRect(DrawContext& context, Rect rect) override;

 private:
  struct Segment {
    std::string title;
    Image image;
    // The title as drawn last, kept while size, scale and colour stay.
    Image drawnTitle;
    Size drawnSize;
    double drawnScale = 0.0;
    Color drawnColor;
  };
  const Image& titleImage(Segment& segment, Size size, double scale, Color color);
  void insert(Segment segment, int64_t index);

  std::vector<Segment> segments_;
  int64_t selected_ = kSegmentedControlNoSegment;
  Color tintColor_ = Color::white();
  std::shared_ptr<Font> font_;  // the titles' font, made when first drawn
};

}  // namespace tessera::ui
