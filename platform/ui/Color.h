// Color: an RGBA colour in the device's RGB space, each component 0.0-1.0,
// alpha straight (not multiplied into the colour). A plain value: copy it
// freely between threads.
#pragma once

namespace tessera::ui {

struct Color {
  double red = 0.0;
  double green = 0.0;
  double blue = 0.0;
  double alpha = 0.0;

  static constexpr Color colorWithRed(double red, double green, double blue, double alpha) {
    return Color{red, green, blue, alpha};
  }
  static constexpr Color colorWithWhite(double white, double alpha) { return Color{white, white, white, alpha}; }
  static constexpr Color black() { return Color{0.0, 0.0, 0.0, 1.0}; }
  static constexpr Color white() { return Color{1.0, 1.0, 1.0, 1.0}; }
  // Fully transparent: what a view without a background colour draws.
  static constexpr Color clear() { return Color{}; }
};

inline bool operator==(const Color& a, const Color& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}

}  // namespace tessera::ui
