/*
 * Finds a sans-serif face through fontconfig, opens it with FreeType, and measures, wraps and
 * rasterises UTF-8 text with it. Fonts of the same weight share one cached face, and the size set
 * on that face is shared state, so code that loads glyphs takes freetypeMutex() and sets its own
 * size first. Strings go through decode() to code points, then glyph by glyph through FreeType.
 * The lock is not recursive: wrapLines(), sizeOfString() and boundingRectWithSize() reach it
 * through widthOfLine() and must not hold it themselves. Without an opened face, sizes are zero
 * and nothing is drawn.
 */
#include "platform/ui/Font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/ui/internal/UILog.h"

namespace tessera::ui {

namespace internal {

// One FreeType face; its size is set for each use, under the library lock.
struct FontFace {
  // Null when no font could be opened. Set in loadFace() under the lock and not changed
  // afterwards, so isAvailable() reads it without locking.
  FT_Face face = nullptr;
  std::string family;
};

}  // namespace internal

namespace {

std::mutex& freetypeMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// The FreeType library and faces live for the whole process.
FT_Library library() {
  // The initialiser runs once: a failed start is logged, and the null is kept for later calls.
  static FT_Library shared = [] {
    FT_Library made = nullptr;
    if (FT_Init_FreeType(&made) != 0) {
      internal::uiLog("Cannot start FreeType: text will not be drawn");
      return static_cast<FT_Library>(nullptr);
    }
    return made;
  }();
  return shared;
}

// Opens the face for a weight on first use. The entry goes into the map before anything can fail,
// so a failed search is remembered as an empty face and not repeated; the result is never null.
std::shared_ptr<internal::FontFace> loadFace(bool bold) {
  std::lock_guard<std::mutex> lock(freetypeMutex());
  static auto* faces = new std::map<bool, std::shared_ptr<internal::FontFace>>;
  auto found = faces->find(bold);
  if (found != faces->end()) return found->second;
  auto face = std::make_shared<internal::FontFace>();
  (*faces)[bold] = face;
  if (library() == nullptr || !FcInit()) return face;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  // FcFontMatch() expects both substitutions first: the configuration's rules for the family, then
  // defaults for properties left unset.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) {
    internal::uiLog("No system font found: text will not be drawn");
    return face;
  }
  // These strings belong to the match pattern, so the family is copied and the file opened before
  // the pattern is destroyed.
  FcChar8* file = nullptr;
  FcChar8* family = nullptr;
  int index = 0;
  FcPatternGetInteger(match, FC_INDEX, 0, &index);
  if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch) {
    face->family = reinterpret_cast<const char*>(family);
  }
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    if (FT_New_Face(library(), reinterpret_cast<const char*>(file), index, &face->face) != 0) {
      internal::uiLog("Cannot open the font %s", reinterpret_cast<const char*>(file));
      face->face = nullptr;
    }
  }
  FcPatternDestroy(match);
  return face;
}

// Decodes UTF-8; a malformed byte stands for itself as U+FFFD.
std::vector<char32_t> decode(const std::string& text) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The number of continuation bytes, from the lead byte's top bits: 0xC3 gives 1, 0xE2 gives 2,
    // 0xF0 gives 3, and a stray 0x80 gives -1.
    int extra = byte < 0x80 ? 0 : (byte >> 5) == 6 ? 1 : (byte >> 4) == 14 ? 2 : (byte >> 3) == 30 ? 3 : -1;
    // Also catches a sequence cut off by the end of the text, so the loop below cannot read past
    // it.
    if (extra < 0 || i + static_cast<size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload and each continuation byte adds six bits: 0xC3 0xA9
    // gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t code = extra == 0 ? byte : byte & (0x3F >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      code = (code << 6) | (next & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Moves one byte, not the whole sequence, so a valid character that interrupted it is still
      // decoded.
      ++i;
      continue;
    }
    out.push_back(code);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

// Sets the face to `pixelSize` pixels per em. REQUIRES: the lock held.
void setSize(FT_Face face, double pixelSize) {
  // FreeType takes sizes in 1/64 point, and at 72 dpi a point is a pixel: 12.5 pixels is passed as
  // 800.
  FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(pixelSize * 64.0)), 72, 72);
}

// Unhinted advance of one character at the face's current size, in pixels.
// REQUIRES: the lock held.
double advance(FT_Face face, char32_t code) {
  FT_UInt glyph = FT_Get_Char_Index(face, code);
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return 0.0;
  // The linear advance is 16.16 fixed point: 491520 is 7.5 pixels.
  return static_cast<double>(face->glyph->linearHoriAdvance) / 65536.0;
}

}  // namespace

Font::Font(double pointSize, bool bold, std::shared_ptr<internal::FontFace> face)
    : pointSize_(pointSize), bold_(bold), face_(std::move(face)) {}

std::shared_ptr<Font> Font::systemFontOfSize(double pointSize) {
  return std::make_shared<Font>(pointSize, false, loadFace(false));
}

std::shared_ptr<Font> Font::boldSystemFontOfSize(double pointSize) {
  return std::make_shared<Font>(pointSize, true, loadFace(true));
}

bool Font::isAvailable() const { return face_ && face_->face != nullptr; }

std::string Font::familyName() const { return face_ ? face_->family : std::string(); }

double Font::lineHeight() const {
  if (!isAvailable()) return 0.0;
  FT_Face face = face_->face;
  // Converts font units to points: a height of 2400 with 2048 units per em is 18.75 at 16 points.
  return static_cast<double>(face->height) * pointSize_ / static_cast<double>(face->units_per_EM);
}

double Font::ascender() const {
  if (!isAvailable()) return 0.0;
  FT_Face face = face_->face;
  // Takes no lock, and must not: rasteriseLine() calls this while holding it.
  return static_cast<double>(face->ascender) * pointSize_ / static_cast<double>(face->units_per_EM);
}

double Font::widthOfLine(const std::string& text) const {
  if (!isAvailable() || text.empty()) return 0.0;
  std::lock_guard<std::mutex> lock(freetypeMutex());
  setSize(face_->face, pointSize_);
  double width = 0.0;
  for (char32_t code : decode(text)) width += advance(face_->face, code);
  return width;
}

Size Font::sizeOfString(const std::string& text) const {
  if (!isAvailable() || text.empty()) return Size{};
  std::vector<std::string> lines = wrapLines(text, 0.0);
  double width = 0.0;
  for (const std::string& line : lines) width = std::max(width, widthOfLine(line));
  return Size{std::ceil(width), std::ceil(lineHeight() * static_cast<double>(lines.size()))};
}

std::vector<std::string> Font::wrapLines(const std::string& text, double maxWidth) const {
  std::vector<std::string> lines;
  size_t start = 0;
  // The comparison includes the end, so "a\n" gives "a" and an empty second line, and empty text
  // gives one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string paragraph = text.substr(start, end - start);
    if (maxWidth <= 0.0 || widthOfLine(paragraph) <= maxWidth) {
      lines.push_back(paragraph);
    } else {
      // Greedy: as many words as fit; a word too wide alone is cut between
      // characters (whole UTF-8 sequences).
      std::string line;
      size_t i = 0;
      while (i < paragraph.size()) {
        size_t space = paragraph.find(' ', i);
        size_t wordEnd = space == std::string::npos ? paragraph.size() : space;
        std::string word = paragraph.substr(i, wordEnd - i);
        std::string candidate = line.empty() ? word : line + " " + word;
        if (widthOfLine(candidate) <= maxWidth) {
          line = candidate;
        } else {
          if (!line.empty()) lines.push_back(line);
          line.clear();
          // With characters 10 wide and a limit of 25, "abcde" adds the lines "ab" and "cd"; "e"
          // is left to start a line that later words may join.
          while (!word.empty() && widthOfLine(word) > maxWidth) {
            size_t cut = 0, next = 0;
            while (next < word.size()) {
              size_t step = 1;
              while (next + step < word.size() && (static_cast<unsigned char>(word[next + step]) & 0xC0) == 0x80) ++step;
              // The first character is taken whatever its width, so each cut shortens the word and
              // the outer loop ends.
              if (cut > 0 && widthOfLine(word.substr(0, next + step)) > maxWidth) break;
              next += step;
              cut = next;
            }
            lines.push_back(word.substr(0, cut));
            word = word.substr(cut);
          }
          line = word;
        }
        i = wordEnd == paragraph.size() ? wordEnd : wordEnd + 1;
      }
      lines.push_back(line);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

Rect Font::boundingRectWithSize(const std::string& text, Size constraint) const {
  if (!isAvailable() || text.empty()) return Rect{};
  std::vector<std::string> lines = wrapLines(text, constraint.width);
  double height = lineHeight();
  if (constraint.height > 0.0 && height > 0.0) {
    auto fit = static_cast<size_t>(std::max(1.0, std::floor(constraint.height / height)));
    if (lines.size() > fit) lines.resize(fit);
  }
  double width = 0.0;
  for (const std::string& line : lines) width = std::max(width, widthOfLine(line));
  if (constraint.width > 0.0) width = std::min(width, constraint.width);
  return Rect{Point{}, Size{std::ceil(width), std::ceil(height * static_cast<double>(lines.size()))}};
}

void Font::rasteriseLine(const std::string& text, double originX, double originY, double scale, uint8_t* coverage,
                         int width, int height) const {
  if (!isAvailable() || text.empty()) return;
  std::lock_guard<std::mutex> lock(freetypeMutex());
  FT_Face face = face_->face;
  setSize(face, pointSize_ * scale);
  // A whole pixel row, so the glyphs of the line share one baseline.
  double baseline = std::round(originY + ascender() * scale);
  double pen = originX;
  for (char32_t code : decode(text)) {
    FT_UInt glyph = FT_Get_Char_Index(face, code);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT) != 0 ||
        FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
      continue;
    }
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    // The pen keeps its fraction and is rounded only for placing: advances of 7.4 put glyphs at 0,
    // 7, 15 and 22, where rounding each advance would drift to 21.
    int left = static_cast<int>(std::lround(pen)) + slot->bitmap_left;
    int top = static_cast<int>(baseline) - slot->bitmap_top;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      int y = top + static_cast<int>(row);
      if (y < 0 || y >= height) continue;
      // Rows lie pitch bytes apart, which can differ from the bitmap's width.
      const uint8_t* source = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
      for (unsigned column = 0; column < bitmap.width; ++column) {
        int x = left + static_cast<int>(column);
        if (x < 0 || x >= width) continue;
        uint8_t& target = coverage[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
        // Neighbouring glyphs may overlap: coverage 200 plus 100 stops at 255 instead of wrapping
        // round.
        target = static_cast<uint8_t>(std::min(255, target + source[column]));
      }
    }
    // Advances unhinted, as measured, so drawn text matches its measure.
    pen += static_cast<double>(slot->linearHoriAdvance) / 65536.0;
  }
}

}  // namespace tessera::ui
