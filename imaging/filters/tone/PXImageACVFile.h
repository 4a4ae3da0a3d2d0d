// PXImageACVFile: the curves of an .acv tone-curve file. The file is a run
// of big-endian unsigned 16-bit words: a version (kept, never checked), a
// curve count, then for each curve its point count and that many (output,
// input) level pairs, 0-255. Curve 0 is the composite curve, 1 red, 2 green,
// 3 blue; further curves are read and dropped. Points become (input / 255,
// output / 255) in the unit square, in file order.
//
// Reading is a plain function of the bytes (no GL). Bad data is logged and
// never read beyond its end: empty data leaves every curve unset; data that
// ends before the counts it announces is refused as a whole (every curve
// unset); a file of fewer than four curves leaves the missing ones unset.
//
// Thread-safety: a value; distinct objects may be used on distinct threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ui/Geometry.h"

namespace tessera {

class PXImageACVFile {
 public:
  // No data: every curve unset.
  PXImageACVFile() = default;
  // The curves of `length` bytes at `data` (none when data is null).
  PXImageACVFile(const uint8_t* data, size_t length);
  explicit PXImageACVFile(const std::vector<uint8_t>& data) : PXImageACVFile(data.data(), data.size()) {}

  int16_t version() const { return version_; }
  // As announced by the file, read as a signed number.
  int16_t totalCurves() const { return totalCurves_; }
  // Empty when unset.
  const std::vector<ui::Point>& rgbCompositeCurvePoints() const { return rgbCompositeCurvePoints_; }
  const std::vector<ui::Point>& redCurvePoints() const { return redCurvePoints_; }
  const std::vector<ui::Point>& greenCurvePoints() const { return greenCurvePoints_; }
  const std::vector<ui::Point>& blueCurvePoints() const { return blueCurvePoints_; }

 private:
  int16_t version_ = 0;
  int16_t totalCurves_ = 0;
  std::vector<ui::Point> rgbCompositeCurvePoints_;
  std::vector<ui::Point> redCurvePoints_;
  std::vector<ui::Point> greenCurvePoints_;
  std::vector<ui::Point> blueCurvePoints_;
};

}  // namespace tessera
