// Feeds arbitrary bytes to the .acv curve reader, then the curves it keeps to
// the spline that turns them into a per-level table. The reader must never
// read past the bytes it is given (the sanitizers watch), must keep only
// points the bytes really hold, and every table must come out complete and
// finite, whatever the points.
// fuzz-sources: imaging/filters/tone/PXImageACVFile.cc imaging/filters/tone/ToneCurveSpline.cc imaging/pipeline/PXImageLog.cc
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/filters/tone/PXImageACVFile.h"
#include "imaging/filters/tone/ToneCurveSpline.h"
#include "imaging/pipeline/PXImageLog.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkCurve(const std::vector<tessera::ui::Point>& points) {
  for (const tessera::ui::Point& point : points) {
    // Levels are 16-bit words divided by 255.
    check(point.x >= 0.0 && point.x <= 65535.0 / 255.0 + 1e-3);
    check(point.y >= 0.0 && point.y <= 65535.0 / 255.0 + 1e-3);
  }
  const std::vector<float> table = tessera::preparedToneCurve(points);
  check(table.empty() || table.size() == 256);
  for (size_t level = 0; level < table.size(); ++level) {
    check(std::isfinite(table[level]));
    const float output = table[level] + static_cast<float>(level);
    check(output >= -0.01f && output <= 255.01f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    tessera::setPXImageLogSink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  const tessera::PXImageACVFile file(data, size);
  const size_t points = file.rgbCompositeCurvePoints().size() + file.redCurvePoints().size() +
                        file.greenCurvePoints().size() + file.blueCurvePoints().size();
  // Two header words, and per kept point two words.
  check(points == 0 || 4 + points * 4 <= size);
  checkCurve(file.rgbCompositeCurvePoints());
  checkCurve(file.redCurvePoints());
  checkCurve(file.greenCurvePoints());
  checkCurve(file.blueCurvePoints());
  return 0;
}
