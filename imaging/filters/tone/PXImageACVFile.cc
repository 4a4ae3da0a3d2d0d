/*
 * Parses tone-curve bytes into four point lists in one pass, inside the constructor. A
 * bounds-checked reader supplies the words, and the curves gather in a local list that is moved
 * into the members only after everything announced has been read. A refusal partway through
 * therefore leaves every curve empty, though the version and count may already be set.
 */
#include "imaging/filters/tone/PXImageACVFile.h"

#include "imaging/pipeline/PXImageLog.h"

namespace tessera {
namespace {

// Big-endian 16-bit words over a byte range, refusing to read past its end.
class WordReader {
 public:
  // Borrows the bytes, which must outlive the reader.
  WordReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

  bool read(uint16_t& word) {
    // position_ never passes length_, so the subtraction cannot wrap. A single leftover byte
    // counts as the end, and a failed read leaves the position and the word alone.
    if (length_ - position_ < 2) return false;
    // High byte first: 0x01 0x2C reads as 300.
    word = static_cast<uint16_t>((data_[position_] << 8) | data_[position_ + 1]);
    position_ += 2;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t position_ = 0;
};

// A level as a unit-square coordinate, computed in single precision.
double unitLevel(uint16_t level) { return static_cast<double>(static_cast<float>(level) * 0.003921569f); }

}  // namespace

PXImageACVFile::PXImageACVFile(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) {
    pxImageLog("failed to init ACVFile with data:%s", data == nullptr ? "(null)" : "<>");
    return;
  }
  WordReader reader(data, length);
  uint16_t version = 0, curveCount = 0;
  if (!reader.read(version) || !reader.read(curveCount)) {
    pxImageLog("failed to init ACVFile: %zu bytes hold no curve count", length);
    return;
  }
  version_ = static_cast<int16_t>(version);
  totalCurves_ = static_cast<int16_t>(curveCount);
  // The count was read as unsigned, so 0xFFFF arrives here as -1.
  if (totalCurves_ < 0) {
    pxImageLog("failed to init ACVFile: curve count %d is negative", static_cast<int>(totalCurves_));
    return;
  }

  std::vector<std::vector<ui::Point>> curves;
  for (int curve = 0; curve < totalCurves_; ++curve) {
    uint16_t pointCount = 0;
    if (!reader.read(pointCount)) {
      pxImageLog("failed to init ACVFile: %zu bytes end before curve %d of %d", length, curve + 1,
                 static_cast<int>(totalCurves_));
      return;
    }
    std::vector<ui::Point> points;
    // A point count of 0 gives an empty curve that still takes its place in the order.
    for (int point = 0; point < pointCount; ++point) {
      uint16_t output = 0, input = 0;
      if (!reader.read(output) || !reader.read(input)) {
        pxImageLog("failed to init ACVFile: %zu bytes end inside curve %d (%d points announced)", length, curve + 1,
                   static_cast<int>(pointCount));
        return;
      }
      // The file stores output before input, so the pair is swapped: words 64, 128 become about
      // (0.502, 0.251). Nothing is clamped here; a word above 255 gives a coordinate above 1.
      points.push_back(ui::Point{unitLevel(input), unitLevel(output)});
    }
    // Curves past the fourth are read (their words are part of the file) but
    // not kept.
    if (curves.size() < 4) curves.push_back(std::move(points));
  }
  if (curves.size() < 4) {
    pxImageLog("ACVFile holds %zu of the 4 curves; the missing ones stay unset", curves.size());
  }
  // Pads with empty curves so that the four indices below exist.
  curves.resize(4);
  rgbCompositeCurvePoints_ = std::move(curves[0]);
  redCurvePoints_ = std::move(curves[1]);
  greenCurvePoints_ = std::move(curves[2]);
  blueCurvePoints_ = std::move(curves[3]);
}

}  // namespace tessera
