#include "interview/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>

namespace {

// The bytes that encode_utf8 gives for code_point.
std::string encoded(char32_t code_point) {
  unsigned char out[4];
  const int length = encode_utf8(code_point, out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

// Whether every byte of text is UTF-8 by the check, taken one at a time.
bool checked_as_utf8(const std::string& text) {
  utf8_check check;
  for (const char c : text) check_utf8_byte(check, static_cast<unsigned char>(c));
  check_utf8_end(check);
  return check.valid;
}

// The C library's UTF-8, for the comparisons with it; restores the locale.
struct c_utf8_locale {
  std::string previous = std::setlocale(LC_CTYPE, nullptr);
  const bool set = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  ~c_utf8_locale() { std::setlocale(LC_CTYPE, previous.c_str()); }
};

// The bounds of each length, and the surrogates' neighbours.
TEST(Utf8, EncodesEachLength) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0xE9, "\xc3\xa9"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xD7FF, "\xed\x9f\xbf"},
      {0xE000, "\xee\x80\x80"},
      {0xFFFD, "\xef\xbf\xbd"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [code_point, bytes] : cases) {
    SCOPED_TRACE(static_cast<unsigned long>(code_point));
    EXPECT_EQ(bytes, encoded(code_point));
    EXPECT_TRUE(checked_as_utf8(bytes));
  }
}

// Every code point but the surrogates, encoded as the C library encodes it
// (wcrtomb in its UTF-8 locale); the lead's sequence length is the length,
// each byte after it a continuation, and the check takes the bytes as UTF-8.
TEST(Utf8, EncodesEveryCodePointAsTheCLibrary) {
  const c_utf8_locale locale;
  ASSERT_TRUE(locale.set);
  for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    if (is_high_surrogate(code_point) || is_low_surrogate(code_point)) continue;
    char expected[MB_LEN_MAX];
    std::mbstate_t state{};
    const std::size_t length = std::wcrtomb(expected, static_cast<wchar_t>(code_point), &state);
    ASSERT_NE(static_cast<std::size_t>(-1), length) << static_cast<unsigned long>(code_point);
    const std::string bytes = encoded(code_point);
    ASSERT_EQ(std::string(expected, length), bytes) << static_cast<unsigned long>(code_point);
    const unsigned char lead = static_cast<unsigned char>(bytes[0]);
    ASSERT_EQ(length == 1 ? 0 : static_cast<int>(length), utf8_sequence_length(lead))
        << static_cast<unsigned long>(code_point);
    ASSERT_FALSE(is_utf8_continuation(lead)) << static_cast<unsigned long>(code_point);
    for (std::size_t i = 1; i < length; ++i) {
      ASSERT_TRUE(is_utf8_continuation(static_cast<unsigned char>(bytes[i])))
          << static_cast<unsigned long>(code_point);
    }
    ASSERT_TRUE(checked_as_utf8(bytes)) << static_cast<unsigned long>(code_point);
  }
}

// Every lead byte and every second byte, with continuations after them to
// the lead's length: the check takes them as UTF-8 exactly where the C
// library's decoder (mbrtowc in its UTF-8 locale) reads one Unicode
// character of all of them.
TEST(Utf8, ChecksAsTheCLibraryDecodes) {
  const c_utf8_locale locale;
  ASSERT_TRUE(locale.set);
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int second = 0; second <= 0xFF; ++second) {
      const int length = std::max(2, utf8_sequence_length(static_cast<unsigned char>(lead)));
      std::string bytes{static_cast<char>(lead), static_cast<char>(second)};
      bytes.append(static_cast<std::size_t>(length - 2), '\x80');
      wchar_t decoded;
      std::mbstate_t state{};
      const std::size_t read = std::mbrtowc(&decoded, bytes.data(), bytes.size(), &state);
      // glibc reads on past U+10FFFF, where Unicode ends.
      const bool library = read == bytes.size() && static_cast<char32_t>(decoded) <= 0x10FFFF;
      ASSERT_EQ(library, checked_as_utf8(bytes)) << lead << " " << second;
    }
  }
}

// A lead, then the end: the sequence is cut, and is not UTF-8.
TEST(Utf8, ACutSequenceIsNotUtf8) {
  for (const std::string text : {"\xc3", "\xe2\x82", "\xf0\x9f\x98", "a\xc3", "\xc3\xa9\xe2"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(checked_as_utf8(text));
  }
  EXPECT_TRUE(checked_as_utf8(""));
  EXPECT_TRUE(checked_as_utf8("Bob"));
}

// A byte that starts no sequence is not UTF-8, however many continuation
// bytes follow it.
TEST(Utf8, ContinuationBytesAfterNoLeadAreNotUtf8) {
  for (const char first : {'\x80', '\xbf', '\xc0', '\xc1', '\xf5', '\xff'}) {
    for (std::size_t after = 0; after <= 600; ++after) {
      SCOPED_TRACE(std::to_string(static_cast<unsigned char>(first)) + " then " +
                   std::to_string(after));
      ASSERT_FALSE(checked_as_utf8(first + std::string(after, '\x80')));
    }
  }
}

// The halves of a surrogate pair, their bounds, and what a pair joins to.
TEST(Utf8, Surrogates) {
  const struct {
    char32_t unit;
    bool high;
    bool low;
  } units[] = {
      {0xD7FF, false, false}, {0xD800, true, false},   {0xDBFF, true, false},
      {0xDC00, false, true},  {0xDFFF, false, true},   {0xE000, false, false},
      {0x41, false, false},   {0x1D800, false, false},
  };
  for (const auto& row : units) {
    SCOPED_TRACE(static_cast<unsigned long>(row.unit));
    EXPECT_EQ(row.high, is_high_surrogate(row.unit));
    EXPECT_EQ(row.low, is_low_surrogate(row.unit));
  }
  const struct {
    char32_t high;
    char32_t low;
    char32_t joined;
  } pairs[] = {
      {0xD800, 0xDC00, 0x10000},
      {0xD83D, 0xDE00, 0x1F600},
      {0xDBFF, 0xDFFF, 0x10FFFF},
  };
  for (const auto& row : pairs) {
    SCOPED_TRACE(static_cast<unsigned long>(row.joined));
    EXPECT_EQ(row.joined, joined_surrogates(row.high, row.low));
  }
}

// Printable UTF-8 is its length; a character of a class that shows nothing
// (a control, a format, a separator, private use, unassigned) and a byte
// that is not UTF-8 are 0.
TEST(Utf8, LengthOfAPrintableCharacter) {
  const std::pair<std::string, int> cases[] = {
      {"B", 1},
      {" ", 1},
      {"\x1f", 0},
      {"\x7f", 0},
      {"\xc3\xa9", 2},
      {"\xc2\x85", 0},          // NEL, a C1 control character
      {"\xc2\xa0", 0},          // no-break space, a separator
      {"\xd8\x9c", 0},          // U+061C, Arabic letter mark, a format
      {"\xe1\xa0\x8e", 0},      // U+180E, Mongolian vowel separator, a format
      {"\xf3\xa0\x80\x81", 0},  // U+E0001, language tag
      {"\xf3\xa0\x81\xbf", 0},  // U+E007F, cancel tag
      {"\xf0\x93\x90\xb0", 0},  // U+13430, an Egyptian hieroglyph format control
      {"\xee\x80\x80", 0},      // U+E000, private use
      {"\xf0\xaf\xa8\xa0", 0},  // U+2FA20, unassigned
      {"\xe3\x80\x80", 0},      // U+3000, ideographic space
      {"\xe0\xa4\x95", 3},      // U+0915, Devanagari ka
      {"\xdf\xbf", 2},          // U+07FF, the last of two bytes
      {"\xc2\xad", 0},          // soft hyphen
      {"\xe2\x82\xac", 3},      // €
      {"\xe2\x80\x8b", 0},      // zero width space
      {"\xe2\x80\xae", 0},      // right-to-left override
      {"\xef\xbb\xbf", 0},      // zero width no-break space
      {"\xf0\x9f\x98\x80", 4},  // 😀
      // Bytes that are not UTF-8.
      {"\x80", 0},
      {"\xc0\x80", 0},
      {"\xc3x", 0},
      {"\xe2\x82", 0},
      {"\xe0\x9f\xbf", 0},
      {"\xed\xa0\x80", 0},
      {"\xf4\x90\x80\x80", 0},
  };
  for (const auto& [text, length] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(length, printable_utf8_length(reinterpret_cast<const unsigned char*>(text.c_str())));
  }
}

}  // namespace
