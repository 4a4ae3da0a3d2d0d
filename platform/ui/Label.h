// Label: a view that shows text in one font and colour. The text is centred
// vertically in the bounds and aligned in their width; with numberOfLines 1
// it stays on one line (ending in an ellipsis when too wide), with 0 it wraps
// into as many lines as the bounds hold, and with n it wraps into at most n.
// The label redraws itself whenever a property changes.
//
// Thread-safety: main thread only, like every view.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/Canvas.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace tessera::ui {

class Font;

class Label : public View {
 public:
  explicit Label(Rect frame = Rect{});
  static std::shared_ptr<Label> create(Rect frame = Rect{});

  const std::string& text() const { return text_; }
  void setText(const std::string& text);
  // Never null: the system font of size 17 unless set (null sets that back).
  std::shared_ptr<Font> font() const { return font_; }
  void setFont(std::shared_ptr<Font> font);
  Color textColor() const { return textColor_; }
  void setTextColor(Color color);
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment);
  // 0: as many lines as fit. 1 unless set.
  int64_t numberOfLines() const { return numberOfLines_; }
  void setNumberOfLines(int64_t lines);
  // Kept for callers that set it; this label never shrinks its font.
  bool adjustsFontSizeToFitWidth() const { return adjustsFontSize_; }
  void setAdjustsFontSizeToFitWidth(bool adjusts) { adjustsFontSize_ = adjusts; }

  // The size the text needs within `size` (a side <= 0: no limit), honouring
  // numberOfLines; zero without text.
  Size sizeThatFits(Size size) const;

  // View.
  void drawRect(DrawContext& context, Rect rect) override;

 private:
  void changed();

  std::string text_;
  std::shared_ptr<Font> font_;
  Color textColor_ = Color::black();
  TextAlignment alignment_ = TextAlignment::Left;
  int64_t numberOfLines_ = 1;
  bool adjustsFontSize_ = false;
  // The text drawn last, kept until something changes.
  Image cached_;
  Size cachedSize_;
  double cachedScale_ = 0.0;
};

}  // namespace tessera::ui
