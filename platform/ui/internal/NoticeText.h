// The text of a message window shown before the program has windows of its
// own (a second camera's notice), laid out to fit the screen. The window
// system's simple message window sizes itself to the text's longest line and
// breaks lines only where the text does: one long sentence made a window
// wider than the screen, its end cut off. Not part of the interface; used by
// the window system (Backend).
//
// Thread-safety: wrapNoticeText may be called from any thread; the rest
// opens a display connection of its own and belongs to the thread that
// shows the window.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tessera::ui::internal {

// The longest line a notice keeps, in characters, however wide the screen:
// a longer line is hard to read.
inline constexpr int kNoticeMaxColumns = 80;

// text broken into lines at spaces (existing line breaks kept) so that no
// line is wider than maxWidth as widthOf measures it, nor longer than
// kNoticeMaxColumns characters; a word wider than that alone (a long path)
// is broken inside, never between the bytes of one UTF-8 character. Every
// character of text stays, in order: only spaces at the breaks become line
// breaks. maxWidth <= 0 means no width limit.
std::string wrapNoticeText(std::string_view text, int maxWidth, const std::function<int(std::string_view)>& widthOf);

// text laid out for the message window on the display the environment
// names: measured in the font that window uses, within the screen's usable
// width less the window's own margins. Where no X display can be opened
// (a Wayland desktop), broken at kNoticeMaxColumns characters alone.
std::string noticeTextForScreen(const std::string& text);

}  // namespace tessera::ui::internal
