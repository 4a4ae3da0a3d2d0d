// CharacterSet: which class a Unicode code point belongs to, for code that
// checks text by character class the way the platform's character sets do.
//
// Thread-safety: every function may be called from any thread.
#pragma once

namespace tessera::foundation {

// True for the letters and digits of any script ("a", "é", "中", "٣"); false
// for marks, punctuation, symbols, spaces and code points no script uses.
bool isAlphanumericCharacter(char32_t point);

// True for the letters of any script ("a", "é", "中"), as the Unicode
// character database classes them (ICU's data, whatever the process's locale);
// false for digits, marks, punctuation, symbols and spaces.
bool isLetterCharacter(char32_t point);
// True for the decimal digits of any script (general category Nd).
bool isDecimalDigitCharacter(char32_t point);

}  // namespace tessera::foundation
