/*
 * Picks the image for the control's current state and draws it centred in the bounds. Images are
 * kept per exact combination of state bits; drawRect() looks there first and turns to
 * currentImage() for a substitute, so it can tell an own image from a borrowed one and fade the
 * latter.
 */
#include "platform/ui/Button.h"

#include <algorithm>

#include "platform/ui/DrawContext.h"

namespace tessera::ui {
namespace {

constexpr double kFadedAlpha = 0.4;

}  // namespace

std::shared_ptr<Button> Button::create(Rect frame) {
  auto button = std::make_shared<Button>(frame);
  // Buttons have no background of their own.
  button->setOpaque(false);
  return button;
}

void Button::setImage(const Image& image, ControlState state) {
  if (image) {
    images_[state] = image;
  } else {
    images_.erase(state);
  }
  setNeedsDisplay();
}

Image Button::imageForState(ControlState state) const {
  auto found = images_.find(state);
  return found == images_.end() ? Image() : found->second;
}

Image Button::currentImage() const {
  // The state's own image, else one of a single state it is in (disabled
  // first), else the normal one.
  ControlState now = state();
  for (ControlState candidate : {now, now & kControlStateDisabled, now & kControlStateHighlighted,
                                 now & kControlStateSelected}) {
    // A bit the state lacks gives candidate 0; skipping it keeps the normal image from winning
    // early. Highlighted and selected (5) tries 5, 1, 4, then normal.
    if (candidate == kControlStateNormal) continue;
    auto found = images_.find(candidate);
    if (found != images_.end()) return found->second;
  }
  return imageForState(kControlStateNormal);
}

void Button::drawRect(DrawContext& context, Rect) {
  ControlState now = state();
  Image image = imageForState(now);
  bool own = static_cast<bool>(image);
  if (!own) image = currentImage();
  if (!image) return;
  Rect b = bounds();
  Size size = image.size();
  if (size.width > b.size.width || size.height > b.size.height) size = aspectFitRect(size, b).size;
  Rect place{Point{b.origin.x + (b.size.width - size.width) / 2.0, b.origin.y + (b.size.height - size.height) / 2.0},
             size};
  // Own means the exact combination: disabled and selected together (6), borrowing the disabled
  // image, is still faded.
  bool faded = !own && (now & (kControlStateDisabled | kControlStateHighlighted)) != 0;
  context.drawImage(image, place, faded ? kFadedAlpha : 1.0);
}

}  // namespace tessera::ui
