#include "app/UserSettings.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Value.h"

namespace tessera {
namespace {

using foundation::UserDefaults;
using foundation::Value;

constexpr const char* kColorModeKey = "colorMode";
constexpr const char* kPixelSizeKey = "pixelSize";
constexpr const char* kColorPrecisionKey = "colorPrecision";
constexpr const char* kPixelShapeKey = "pixelShape";
constexpr const char* kCameraModeKey = "cameraMode";
constexpr const char* kHelpAlreadyShownKey = "helpAlreadyShown";

constexpr float kDefaultPixelSize = 0.08f;

// The stored value when it can be read as a number: a number, or a text read
// the way a number typed by hand is. Anything else counts as no value.
std::optional<Value> storedNumber(const char* key) {
  Value value = UserDefaults::standard()->objectForKey(key);
  if (value.isNumber() || value.isString()) return value;
  return std::nullopt;
}

void store(const Value& value, const char* key) {
  auto defaults = UserDefaults::standard();
  defaults->setObject(value, key);
  defaults->synchronize();
}

}  // namespace

int32_t UserSettings::colorMode() {
  const std::optional<Value> value = storedNumber(kColorModeKey);
  if (!value) return 1;
  // Mode 2 has no stage of its own: it is the plain cell image, like every
  // number the screen has no stage for. Checked before narrowing, so that a
  // large stored number cannot wrap round to 3 or 4.
  const int64_t mode = value->asInt64();
  return mode == 3 || mode == 4 ? static_cast<int32_t>(mode) : 1;
}

void UserSettings::setColorMode(int32_t colorMode) { store(Value(colorMode), kColorModeKey); }

float UserSettings::pixelSize() {
  const std::optional<Value> value = storedNumber(kPixelSizeKey);
  const double size = value ? value->asDouble() : kDefaultPixelSize;
  if (std::isnan(size)) return kDefaultPixelSize;
  return static_cast<float>(std::clamp(size, double{kMinimumPixelSize}, double{kMaximumPixelSize}));
}

void UserSettings::setPixelSize(float pixelSize) { store(Value(pixelSize), kPixelSizeKey); }

float UserSettings::colorPrecision() {
  const std::optional<Value> value = storedNumber(kColorPrecisionKey);
  const double precision = value ? value->asDouble() : 0.0;
  if (std::isnan(precision)) return 0.0f;
  return static_cast<float>(std::clamp(precision, 0.0, 1.0));
}

void UserSettings::setColorPrecision(float colorPrecision) { store(Value(colorPrecision), kColorPrecisionKey); }

int64_t UserSettings::pixelShape() {
  const std::optional<Value> value = storedNumber(kPixelShapeKey);
  const int64_t shape = value ? value->asInt64() : 0;
  return shape >= 0 && shape <= 2 ? shape : 0;
}

void UserSettings::setPixelShape(int64_t pixelShape) { store(Value(pixelShape), kPixelShapeKey); }

int32_t UserSettings::cameraMode() {
  const std::optional<Value> value = storedNumber(kCameraModeKey);
  return value && value->asInt64() == 2 ? 2 : 1;
}

void UserSettings::setCameraMode(int32_t cameraMode) { store(Value(cameraMode), kCameraModeKey); }

bool UserSettings::helpAlreadyShown() {
  const std::optional<Value> value = storedNumber(kHelpAlreadyShownKey);
  return value ? value->asBool() : false;
}

void UserSettings::setHelpAlreadyShown(bool helpAlreadyShown) {
  store(Value(helpAlreadyShown), kHelpAlreadyShownKey);
}

}  // namespace tessera
