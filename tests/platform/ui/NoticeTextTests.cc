#include "platform/ui/internal/NoticeText.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessera::ui::internal {
namespace {

// Every character as wide as one unit: widths read as columns.
int columns(std::string_view line) {
  int count = 0;
  for (unsigned char c : line) count += (c & 0xC0) != 0x80;
  return count;
}

TEST(NoticeTextTest, LinesBreakAtSpacesWithinTheWidthAndKeepEveryCharacter) {
  struct Case {
    const char* text;
    int width;
    const char* wrapped;
  };
  const Case cases[] = {
      {"Quit that camera first, or set TESSERA_HOME to another folder.", 20,
       "Quit that camera\nfirst, or set\nTESSERA_HOME to\nanother folder."},
      {"short", 20, "short"},
      {"", 20, ""},
      {"one\n\ntwo words", 5, "one\n\ntwo\nwords"},            // the text's own breaks stay
      {"the home /tmp/abcdefghij/klm ends", 8, "the home\n/tmp/abc\ndefghij/\nklm ends"},  // a long path is cut
      {"ä öööööö", 3, "ä\nööö\nööö"},                           // never inside a character
      {"no limit at all here", 0, "no limit at all here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrapNoticeText(c.text, c.width, columns), c.wrapped);
  }
}

TEST(NoticeTextTest, NoLineIsLongerThanTheColumnLimitOnAWideScreen) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "word" + std::to_string(i) + " ";
  text += std::string(200, 'x');
  const std::string wrapped = wrapNoticeText(text, 100000, columns);
  size_t start = 0;
  while (start <= wrapped.size()) {
    size_t end = wrapped.find('\n', start);
    if (end == std::string::npos) end = wrapped.size();
    EXPECT_LE(end - start, static_cast<size_t>(kNoticeMaxColumns));
    start = end + 1;
  }
  // Breaks only replace spaces, except the two cuts of the 200 x's.
  const auto withoutBreaks = [](std::string s) {
    std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
    return s;
  };
  EXPECT_EQ(withoutBreaks(wrapped), withoutBreaks(text));
  EXPECT_EQ(wrapped.size(), text.size() + 2);
}

}  // namespace
}  // namespace tessera::ui::internal
