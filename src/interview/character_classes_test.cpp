#include "interview/character_classes.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using enum character_class;

// The Latin vowels, with every mark and in both cases, and what is none.
TEST(CharacterClasses, LatinVowels) {
  const std::pair<char32_t, bool> cases[] = {
      {U'a', true},       {U'E', true},       {U'y', true},       {U'\u00e9', true},  // é
      {U'\u00dd', true},  {U'\u0131', true},  {U'\u0130', true},  {U'\u00e6', true},  // Ý ı İ æ
      {U'\u0152', true},  {U'\u00f8', true},  {U'\u01fb', true},  {U'\u1ebd', true},  // Œ ø ǻ ẽ
      {U'\u1ef3', true},  {U'\u0117', true},  {U'b', false},      {U'w', false},      // ỳ ė
      {U'\u00df', false}, {U'\u0159', false}, {U'\u0142', false}, {U'\u00f0', false},  // ß ř ł ð
      {U'\u03b1', false}, {U'\u0430', false}, {U'\uff41', false}, {U'\u00aa', false},  // α а ａ ª
      {U'\u1d43', false}, {U'\u0301', false}, {0, false},         {0x110000, false},  // ᵃ, a mark
  };
  for (const auto& [code_point, vowel] : cases) {
    EXPECT_EQ(vowel, is_latin_vowel(code_point))
        << "U+" << std::hex << static_cast<unsigned long>(code_point);
  }
}

// Characters of each class, from the Unicode data's general categories,
// among them the first and the last code point, the bounds of runs and what
// lies beyond U+10FFFF.
TEST(CharacterClasses, ClassOfEachKind) {
  const std::pair<char32_t, character_class> cases[] = {
      {0x0000, hidden},             // NUL, the first code point
      {0x001F, hidden},             // the last C0 control
      {0x0020, separator},          // SPACE
      {0x0021, other_punctuation},  // !
      {0x002B, math_symbol},        // +
      {0x002D, dash},               // -
      {0x0028, opening},            // (
      {0x0029, closing},            // )
      {0x0030, digit},              // 0
      {0x0039, digit},              // 9
      {0x003A, other_punctuation},  // :
      {0x0024, currency_symbol},    // $
      {0x0041, upper_letter},       // A
      {0x005A, upper_letter},       // Z
      {0x005E, modifier_symbol},    // ^
      {0x005F, other_punctuation},  // _ (a connector)
      {0x0061, lower_letter},       // a
      {0x007F, hidden},             // DELETE
      {0x00A0, separator},          // NO-BREAK SPACE
      {0x00A9, other_symbol},       // COPYRIGHT SIGN
      {0x00AB, opening},            // LEFT-POINTING DOUBLE ANGLE QUOTATION MARK
      {0x00AD, hidden},             // SOFT HYPHEN, a format
      {0x00B2, other_number},       // SUPERSCRIPT TWO
      {0x00BB, closing},            // RIGHT-POINTING DOUBLE ANGLE QUOTATION MARK
      {0x00C0, upper_letter},       // LATIN CAPITAL LETTER A WITH GRAVE
      {0x00DF, lower_letter},       // LATIN SMALL LETTER SHARP S
      {0x01C5, upper_letter},       // a title-case letter
      {0x02B0, other_letter},       // MODIFIER LETTER SMALL H
      {0x0300, mark},               // COMBINING GRAVE ACCENT
      {0x05D0, other_letter},       // HEBREW LETTER ALEF
      {0x2014, dash},               // EM DASH
      {0x2028, separator},          // LINE SEPARATOR
      {0x20AC, currency_symbol},    // EURO SIGN
      {0x2160, other_number},       // ROMAN NUMERAL ONE
      {0xD800, hidden},             // a surrogate
      {0xE000, hidden},             // private use
      {0xFFFF, hidden},             // a noncharacter
      {0x1F600, other_symbol},      // GRINNING FACE
      {0x3134A, other_letter},      // the last ideograph of plane 3
      {0x3134B, hidden},            // unassigned after it
      {0xE0100, mark},              // VARIATION SELECTOR-17
      {0xE01EF, mark},              // VARIATION SELECTOR-256
      {0xE01F0, hidden},            // unassigned after it
      {0x10FFFD, hidden},           // private use, the last run
      {0x10FFFF, hidden},           // the last code point
      {0x110000, hidden},           // beyond Unicode
      {0xFFFFFFFF, hidden},
  };
  for (const auto& [code_point, expected] : cases) {
    EXPECT_EQ(class_of(code_point), expected)
        << std::hex << "U+" << static_cast<unsigned long>(code_point);
  }
}

}  // namespace
