// Plain geometry values shared by images, views and the image pipeline:
// points, sizes and rectangles in doubles (pixels or points, as the user of
// each value says). Value types: copy them freely between threads.
#pragma once

namespace tessera::ui {

struct Point {
  double x = 0.0;
  double y = 0.0;
};

struct Size {
  double width = 0.0;
  double height = 0.0;

  // Both sides zero: pipeline stages use it for "no size" (a source went
  // away, no forced size, no limit).
  bool isZero() const { return width == 0.0 && height == 0.0; }
};

struct Rect {
  Point origin;
  Size size;
};

inline bool operator==(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }
inline bool operator==(const Size& a, const Size& b) { return a.width == b.width && a.height == b.height; }
inline bool operator==(const Rect& a, const Rect& b) { return a.origin == b.origin && a.size == b.size; }

// The largest rectangle with the aspect ratio of `aspect`, centred in
// `bounds`. An aspect with a zero or negative side gives a zero rectangle at
// the centre of `bounds`.
Rect aspectFitRect(Size aspect, Rect bounds);

}  // namespace tessera::ui
