#include "interview/character_classes.h"

#include <gtest/gtest.h>

namespace {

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

}  // namespace
