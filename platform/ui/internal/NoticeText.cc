#include "platform/ui/internal/NoticeText.h"

#include <algorithm>
#include <vector>

// The X11 headers' macros (None, Bool, Status) stay in this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tessera::ui::internal {
namespace {

// The bytes of the UTF-8 character that starts at text[at].
size_t characterLength(std::string_view text, size_t at) {
  size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end - at;
}

size_t characterCount(std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size(); at += characterLength(text, at)) ++count;
  return count;
}

// Lays out one paragraph (no line breaks in it) into lines.
void wrapParagraph(std::string_view paragraph, int maxWidth, const std::function<int(std::string_view)>& widthOf,
                   std::vector<std::string>* lines) {
  const auto fits = [&](std::string_view line) {
    return characterCount(line) <= static_cast<size_t>(kNoticeMaxColumns) &&
           (maxWidth <= 0 || widthOf(line) <= maxWidth);
  };
  std::string line;
  size_t at = 0;
  while (at <= paragraph.size()) {
    size_t space = paragraph.find(' ', at);
    if (space == std::string_view::npos) space = paragraph.size();
    std::string_view word = paragraph.substr(at, space - at);
    at = space + 1;
    std::string joined = line.empty() ? std::string(word) : line + " " + std::string(word);
    if (fits(joined)) {
      line = std::move(joined);
      continue;
    }
    if (!line.empty()) lines->push_back(std::move(line));
    line.clear();
    // A word too wide for a line of its own is cut where the line is full;
    // at least one character goes on each line, so that the cut ends.
    while (!word.empty() && !fits(word)) {
      size_t cut = characterLength(word, 0);
      while (cut < word.size() && fits(word.substr(0, cut + characterLength(word, cut)))) {
        cut += characterLength(word, cut);
      }
      lines->emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
    }
    line = std::string(word);
  }
  lines->push_back(std::move(line));
}

// The window's margins around its text, and room for what the width
// measured here and the window's own measure may differ by.
constexpr int kWindowMargins = 96;

// The width of the screen's area that holds windows (without panels), as
// the window manager announces it, else the whole screen's; 0 without a
// screen.
int usableWidth(Display* display) {
  const int screenWidth = DisplayWidth(display, DefaultScreen(display));
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int width = screenWidth;
  // The name is known to the server only where a window manager set it;
  // asking for a property of no name is an error that ends the process.
  const Atom workArea = XInternAtom(display, "_NET_WORKAREA", True);
  if (workArea != 0 &&
      XGetWindowProperty(display, DefaultRootWindow(display), workArea, 0, 4, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && type == XA_CARDINAL && format == 32 && count >= 4) {
    // x, y, width, height of the first desktop; 32-bit items arrive as longs.
    const long area = reinterpret_cast<const long*>(data)[2];
    if (area > 0 && area < width) width = static_cast<int>(area);
  }
  if (data != nullptr) XFree(data);
  return width;
}

}  // namespace

std::string wrapNoticeText(std::string_view text, int maxWidth, const std::function<int(std::string_view)>& widthOf) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    wrapParagraph(text.substr(at, end - at), maxWidth, widthOf, &lines);
    at = end + 1;
  }
  std::string wrapped;
  for (size_t i = 0; i < lines.size(); ++i) wrapped += (i ? "\n" : "") + lines[i];
  return wrapped;
}

std::string noticeTextForScreen(const std::string& text) {
  Display* display = XOpenDisplay(nullptr);
  const auto byColumns = [](std::string_view line) { return static_cast<int>(characterCount(line)); };
  if (display == nullptr) return wrapNoticeText(text, 0, byColumns);
  // The font the message window draws in: the window system's own simple
  // window asks the X server for a 12-point medium roman face, as here.
  char** missing = nullptr;
  int missingCount = 0;
  XFontSet fonts =
      XCreateFontSet(display, "-*-*-medium-r-normal--*-120-*-*-*-*-*-*", &missing, &missingCount, nullptr);
  if (missing != nullptr) XFreeStringList(missing);
  XFontStruct* font = fonts == nullptr ? XLoadQueryFont(display, "fixed") : nullptr;
  const auto measured = [&](std::string_view line) {
    if (fonts != nullptr) {
      XRectangle ink{}, logical{};
      Xutf8TextExtents(fonts, line.data(), static_cast<int>(line.size()), &ink, &logical);
      return std::max<int>(ink.width, logical.width);
    }
    // Each byte as wide as the widest character: never narrower than drawn.
    const int widest = font != nullptr ? font->max_bounds.width : 12;
    return static_cast<int>(line.size()) * widest;
  };
  const int width = usableWidth(display) - kWindowMargins;
  std::string wrapped = wrapNoticeText(text, std::max(width, 1), measured);
  if (fonts != nullptr) XFreeFontSet(display, fonts);
  if (font != nullptr) XFreeFont(display, font);
  XCloseDisplay(display);
  return wrapped;
}

}  // namespace tessera::ui::internal
