// PXImageToneCurveFilter: remaps each pixel through four tone curves: one
// each for red, green and blue, then a composite curve applied to all three.
// Each curve is given by control points in the unit square (input level x,
// output level y); a natural cubic spline through them is sampled at the 256
// levels on the CPU, the four curves are baked into one 256 x 1 lookup
// texture, and the shader only looks each channel up in it. Curves can also
// come from an .acv file (PXImageACVFile).
//
// Control points may come in any order. Points outside the unit square are
// moved onto its edge, points that are not numbers are dropped, and points
// sharing an input level are merged into one at their mean output. A curve
// of fewer than two points has no spline: the texture then keeps what it had
// until every curve is usable again.
//
// Thread-safety: the spline work runs on the calling thread; the texture is
// made, baked, drawn and deleted on the processing queue (setters wait for
// it). Set and read the curves from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/pipeline/PXImageFilter.h"
#include "platform/ui/Geometry.h"

namespace tessera {

namespace foundation {
class Url;
}

class PXImageACVFile;

class PXImageToneCurveFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Every curve the identity: (0, 0), (0.5, 0.5), (1, 1).
  static std::shared_ptr<PXImageToneCurveFilter> create();
  // The four curves of .acv data (see PXImageACVFile); unset curves leave
  // the lookup unfilled.
  static std::shared_ptr<PXImageToneCurveFilter> createWithACVData(const std::vector<uint8_t>& data);
  // The .acv file of that name in the main bundle ("name.acv").
  static std::shared_ptr<PXImageToneCurveFilter> createWithACV(const std::string& curveFilename);
  static std::shared_ptr<PXImageToneCurveFilter> createWithACVURL(const foundation::Url& curveFileURL);
  ~PXImageToneCurveFilter() override;

  // The same look-ups on an existing filter. A file that gives no usable
  // curves leaves the last lookup in place.
  void setPointsWithACV(const std::string& curveFilename);
  void setPointsWithACVURL(const foundation::Url& curveFileURL);

  // Each setter keeps a copy, prepares the curve and rebakes the lookup.
  const std::vector<ui::Point>& rgbCompositeControlPoints() const { return rgbCompositeControlPoints_; }
  void setRgbCompositeControlPoints(std::vector<ui::Point> newValue);
  const std::vector<ui::Point>& redControlPoints() const { return redControlPoints_; }
  void setRedControlPoints(std::vector<ui::Point> newValue);
  const std::vector<ui::Point>& greenControlPoints() const { return greenControlPoints_; }
  void setGreenControlPoints(std::vector<ui::Point> newValue);
  const std::vector<ui::Point>& blueControlPoints() const { return blueControlPoints_; }
  void setBlueControlPoints(std::vector<ui::Point> newValue);
  // The same points for red, green and blue, baked once; the composite curve
  // is left as it is.
  void setRGBControlPoints(const std::vector<ui::Point>& points);

  // The curve of `points` (unit square): entry i is what level i gains
  // (output - input, in levels), 256 entries when the points span the range.
  // Levels before the first point map to 0 and after the last to 255.
  // Empty for fewer than two usable points.
  static std::vector<float> getPreparedSplineCurve(const std::vector<ui::Point>& points);
  // The spline through `points` sampled at each whole level from the first
  // point's to the last's, clamped to 0-255, then the last point itself.
  // REQUIRES: points in level units (0-255), sorted by x. Segments of zero
  // width are skipped. Empty for fewer than two points.
  static std::vector<ui::Point> splineCurve(const std::vector<ui::Point>& points);
  // The natural cubic spline's second derivatives at the points (level
  // units, sorted by x); empty for fewer than two points.
  static std::vector<double> secondDerivative(const std::vector<ui::Point>& points);

  // Creates the lookup texture if needed and bakes the four curves into it,
  // unless one of them has fewer than 256 entries.
  void updateToneCurveTexture();

  // The single-pass draw with the lookup on texture unit 3; the filter has no
  // other uniforms to replay. REQUIRES: on the processing queue.
  void setUniformsForProgramAtIndex(uint32_t programIndex) override;

 protected:
  // The shader and the look-up of "toneCurveTexture".
  virtual void initWithToneCurveShader();
  // The file's composite, red, green and blue points through the setters,
  // in that order.
  void setCurves(const PXImageACVFile& file);

  int32_t toneCurveTextureUniform_ = -1;
  uint32_t toneCurveTexture_ = 0;
  std::vector<uint8_t> toneCurveByteArray_;
  std::vector<float> redCurve_;
  std::vector<float> greenCurve_;
  std::vector<float> blueCurve_;
  std::vector<float> rgbCompositeCurve_;
  std::vector<ui::Point> rgbCompositeControlPoints_;
  std::vector<ui::Point> redControlPoints_;
  std::vector<ui::Point> greenControlPoints_;
  std::vector<ui::Point> blueControlPoints_;
};

}  // namespace tessera
