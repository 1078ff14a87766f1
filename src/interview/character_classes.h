// The class of a Unicode character, from its general category in the Unicode
// data: what a name may be made of, and what shows nothing on a screen; and
// which letters are Latin vowels, from their names in the same data.
#pragma once

#include <cstddef>

enum class character_class : unsigned char {
  upper_letter,  // capitals and title-case letters
  lower_letter,
  other_letter,  // letters without case, and modifier letters
  mark,          // combining marks
  digit,
  other_number,  // numerals, fractions, superscripts
  dash,
  opening,  // opening brackets and quotation marks
  closing,
  other_punctuation,
  math_symbol,
  currency_symbol,
  modifier_symbol,  // spacing accents
  other_symbol,
  separator,  // spaces of every width, line and paragraph separators
  hidden,     // controls, formats, surrogates, private use and unassigned
};

// The class of code_point; hidden beyond U+10FFFF.
character_class class_of(char32_t code_point);

// Whether code_point is a Latin vowel: a, e, i, o, u or y, a dotless i, or
// the ligatures ae and oe, small or capital, with whatever marks.
bool is_latin_vowel(char32_t code_point);

// The version of the Unicode data the classes come from.
const char* unicode_version();
