// Button: a control that shows an image for its current state and sends
// TouchUpInside when tapped. A state without an image of its own shows the
// normal image; a disabled or highlighted button without an image of its
// own for that state is drawn faded.
// The image is drawn at its own size in points, centred, and shrunk to fit
// when larger than the button.
//
// Thread-safety: main thread only.
#pragma once

#include <map>
#include <memory>

#include "platform/ui/Control.h"
#include "platform/ui/Image.h"

namespace tessera::ui {

class Button : public Control {
 public:
  using Control::Control;
  static std::shared_ptr<Button> create(Rect frame = Rect{});

  // A null image removes the state's own image.
  void setImage(const Image& image, ControlState state);
  // The image of exactly that state (null when it has none of its own).
  Image imageForState(ControlState state) const;
  // The image drawn now.
  Image currentImage() const;

  void drawRect(DrawContext& context, Rect rect) override;

 private:
  std::map<ControlState, Image> images_;
};

}  // namespace tessera::ui
