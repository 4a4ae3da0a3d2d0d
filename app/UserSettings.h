// UserSettings: the camera's choices kept between launches (colour mode, cell
// size, colour precision, cell shape, which camera is in use, and whether the
// help overlay has been shown), each one number under its own key of the
// standard user defaults. Class functions only; no state of its own.
//
// A key that holds no value reads as its default, and so does a value of a
// kind that is not a number or a numeric text (a store edited by hand).
// Values are stored as given: the callers clamp first. They are read back
// within the ranges below, as the callers would have clamped them, so that a
// store edited by hand or by another version cannot hold the camera on a
// value it never offers (a colour mode of -2147483648 would take two
// thousand million taps to cycle back). Every setter has put its value on
// disk before it returns.
//
// Thread-safety: meant for the main thread (the camera screen, the camera
// wrapper and the help overlay); the store itself may be used from any.
#pragma once

#include <cstdint>

namespace tessera {

class UserSettings {
 public:
  UserSettings() = delete;

  // 1 plain cell image, 3 grayscale, 4 palette; default 1. Any stored value
  // but 3 and 4 (2, the plain image's other number, included) reads as 1.
  static int32_t colorMode();
  static void setColorMode(int32_t colorMode);
  // Cell width as a fraction of the image width, 0.02 to 0.3; default 0.08
  // (also for a stored NaN). The camera clamps to the same range.
  static constexpr float kMinimumPixelSize = 0.02f;
  static constexpr float kMaximumPixelSize = 0.3f;
  static float pixelSize();
  static void setPixelSize(float pixelSize);
  // 0.0 (coarsest) to 1.0; default 0.0 (also for a stored NaN).
  static float colorPrecision();
  static void setColorPrecision(float colorPrecision);
  // 0 triangles, 1 squares, 2 hexagons; default 0, also for any other value.
  static int64_t pixelShape();
  static void setPixelShape(int64_t pixelShape);
  // 1 front camera, 2 back camera; default 1, also for any other value.
  static int32_t cameraMode();
  static void setCameraMode(int32_t cameraMode);
  // True once the help overlay has appeared; default false.
  static bool helpAlreadyShown();
  static void setHelpAlreadyShown(bool helpAlreadyShown);
};

}  // namespace tessera
