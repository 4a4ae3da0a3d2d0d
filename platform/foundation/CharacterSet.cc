#include "platform/foundation/CharacterSet.h"

#include <cctype>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <unicode/uchar.h>

namespace tessera::foundation {

bool isAlphanumericCharacter(char32_t point) {
  if (point < 0x80) return std::isalnum(static_cast<int>(point)) != 0;
  // The C.UTF-8 locale's classes, taken apart from the process's locale so
  // the answer does not depend on the user's settings.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return false;
  return iswalnum_l(static_cast<wint_t>(point), utf8) != 0;
}

bool isLetterCharacter(char32_t point) {
  if (point > 0x10FFFF) return false;
  return u_isalpha(static_cast<UChar32>(point)) != 0;
}

bool isDecimalDigitCharacter(char32_t point) { return point <= 0x10FFFF && u_isdigit(static_cast<UChar32>(point)) != 0; }

}  // namespace tessera::foundation
