#include "interview/code_page_choice.h"

#include <algorithm>
#include <cstring>

#include "interview/character_classes.h"
#include "interview/input_text.h"
#include "interview/utf8.h"

namespace {

// What each odd thing counts against a reading: a pattern of letters that
// names seldom have counts a little; what names never have (a sign where
// they carry none, a spacing accent, a mix of scripts, a mark on nothing)
// counts twice that; a character that shows nothing rules the reading out.
constexpr int seldom = 5;
constexpr int never = 10;
constexpr int unreadable = 100;

// One character of an answer kept as it came, read in page.
struct legacy_character {
  long code_point;
  int length;
};

// No second byte of a double-byte character is below 0x40: a blank, a line
// break or the end of the answer there leaves the lead a byte of its own.
legacy_character read_legacy(const code_page& page, const unsigned char* bytes, int left) {
  if (bytes[0] < 0x80) return {bytes[0], 1};
  const int length =
      page.is_lead_byte(page.number, bytes[0]) && left > 1 && bytes[1] >= 0x40 ? 2 : 1;
  return {page.to_unicode(page.number, bytes, length), length};
}

// The script of a letter, told by the blocks that hold it.
enum class script : unsigned char { latin, greek, cyrillic, hebrew, arabic, other };

script script_of(long c) {
  // The micro sign is a Greek letter that Latin code pages hold.
  if (c == 0xB5) return script::greek;
  if (c < 0x250 || (c >= 0x1E00 && c < 0x1F00)) return script::latin;
  if ((c >= 0x370 && c < 0x400) || (c >= 0x1F00 && c < 0x2000)) return script::greek;
  if (c >= 0x400 && c < 0x530) return script::cyrillic;
  if ((c >= 0x590 && c < 0x600) || (c >= 0xFB1D && c < 0xFB50)) return script::hebrew;
  if ((c >= 0x600 && c < 0x780) || (c >= 0xFB50 && c < 0xFE00) || (c >= 0xFE70 && c < 0xFF00)) {
    return script::arabic;
  }
  return script::other;
}

character_class class_of_character(long c) {
  return c < 0 ? character_class::hidden : class_of(static_cast<char32_t>(c));
}

bool is_letter(character_class k) {
  return k == character_class::upper_letter || k == character_class::lower_letter ||
         k == character_class::other_letter;
}

bool is_letter_at(const long* text, int length, int at) {
  return at >= 0 && at < length && is_letter(class_of_character(text[at]));
}

bool has_class(const long* text, int length, int at, character_class k) {
  return at >= 0 && at < length && class_of_character(text[at]) == k;
}

bool is_apostrophe(long c) { return c == 0x2019 || c == 0x2018 || c == 0x2BC; }

// A sign that is neither letter, mark nor number, other than c itself.
bool is_other_sign(const long* text, int length, int at, long c) {
  if (at < 0 || at >= length || text[at] < 0x80 || text[at] == c) return false;
  const character_class k = class_of_character(text[at]);
  return !is_letter(k) && k != character_class::mark && k != character_class::digit &&
         k != character_class::other_number;
}

// How odd a sign that is not ASCII is where it stands in a name.
int oddity_of_sign(long c, character_class k, const long* text, int length, int at, int first,
                   int last) {
  if (is_other_sign(text, length, at - 1, c) || is_other_sign(text, length, at + 1, c))
    return never;
  if (first < 0) return 0;
  const bool dash = k == character_class::dash;
  if (at > first && at < last) {
    // Between letters: a dash, an apostrophe, or a sign before a capital, as
    // in Jean–Luc, O’Brien and Clan™Bob.
    const bool joins = dash || is_apostrophe(c) || c == 0x2122 || c == 0xAE || c == 0xA9 ||
                       c == 0x2026 || c == 0x2022 || c == 0x20AC || c == 0xB7;
    if (!joins) return never;
    const bool before_small = has_class(text, length, at + 1, character_class::lower_letter);
    return !dash && !is_apostrophe(c) && c != 0xB7 && before_small ? never : 0;
  }
  if (at < first) {
    return k == character_class::opening || dash || c == 0x20AC || c == '$' ? 0 : never;
  }
  const bool ends = k == character_class::closing || dash || c == 0x20AC || c == 0x2122 ||
                    c == 0xAE || c == 0x2026 || c == 0x2022 || c == 0x201C || c == 0x2018;
  return ends ? 0 : never;
}

// A letter's code point, or -1 for none, as one answer's characters.
struct answer_text {
  long characters[text_field_size];
  int length = 0;
};

answer_text read_in_page(const code_page& page, const text_field& answer) {
  answer_text text;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(answer);
  const int length = static_cast<int>(std::strlen(answer));
  for (int at = 0; at < length;) {
    const legacy_character c = read_legacy(page, bytes + at, length - at);
    text.characters[text.length++] = c.code_point;
    at += c.length;
  }
  return text;
}

// Whether answer is UTF-8, a sequence cut by the end of a full field too.
bool is_utf8(const text_field& answer) {
  utf8_check check;
  const int length = static_cast<int>(std::strlen(answer));
  for (int at = 0; at < length; ++at)
    check_utf8_byte(check, static_cast<unsigned char>(answer[at]));
  if (length < text_field_size - 1) check_utf8_end(check);
  return check.valid;
}

answer_text read_as_utf8(const text_field& answer) {
  answer_text text;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(answer);
  const int length = static_cast<int>(std::strlen(answer));
  for (int at = 0; at < length;) {
    const int size = bytes[at] < 0x80 ? 1 : utf8_sequence_length(bytes[at]);
    if (size == 0 || at + size > length) break;
    long code_point = size == 1 ? bytes[at] : bytes[at] & (0x7F >> size);
    for (int i = 1; i < size; ++i) code_point = code_point << 6 | (bytes[at + i] & 0x3F);
    text.characters[text.length++] = code_point;
    at += size;
  }
  return text;
}

bool has_non_ascii(const text_field& answer) {
  for (const char* c = answer; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) >= 0x80) return true;
  }
  return false;
}

bool kept_as_not_utf8(const input_text& text, const text_field* answer) {
  for (int i = 0; i < text.not_utf8_count; ++i) {
    if (text.not_utf8[i] == answer) return true;
  }
  return !is_utf8(*answer);
}

// The characters of a code page's single bytes 0x80 to 0xFF; empty where the
// page has characters of two bytes.
struct page_letters {
  long characters[0x80];
  bool single_byte = true;
};

page_letters letters_of(const code_page& page) {
  page_letters letters;
  for (int b = 0x80; b < 0x100; ++b) {
    const unsigned char byte = static_cast<unsigned char>(b);
    if (page.is_lead_byte(page.number, byte)) letters.single_byte = false;
    letters.characters[b - 0x80] = page.to_unicode(page.number, &byte, 1);
  }
  return letters;
}

// How odd answer is as a name in page: as oddity_as_name has it, and more for
// each letter beyond ASCII that other, the locale's other single-byte page,
// has no byte for. A locale's ANSI and OEM pages are made for the same
// languages, so a name typed in either has letters both can write.
int oddity_in(const code_page& page, const page_letters& other, const text_field& answer) {
  const answer_text text = read_in_page(page, answer);
  int oddity = oddity_as_name(text.characters, text.length);
  if (!other.single_byte) return oddity;
  for (int at = 0; at < text.length; ++at) {
    const long c = text.characters[at];
    if (c < 0x80 || !is_letter(class_of_character(c))) continue;
    const long* end = other.characters + 0x80;
    if (std::find(other.characters, end, c) == end) oddity += seldom;
  }
  return oddity;
}

// Three Latin vowels in a row or more, one of them a letter beyond ASCII,
// as names seldom have them: read in another page, a marked consonant
// between two vowels (Straße as Straáe, Kateřina as Kateýina) often makes
// such a run. A combining mark stays with its letter.
struct vowel_run {
  int length = 0;
  bool marked = false;
  bool counted = false;

  // How much more odd the text is with c after the characters before it.
  int oddity_after(long c, character_class k) {
    if (c >= 0 && is_letter(k) && is_latin_vowel(static_cast<char32_t>(c))) {
      ++length;
      marked = marked || c >= 0x80;
    } else if (k != character_class::mark || length == 0) {
      *this = {};
      return 0;
    }
    if (length < 3 || !marked || counted) return 0;
    counted = true;
    return seldom;
  }
};

}  // namespace

int oddity_as_name(const long* text, int length) {
  int first = -1;
  int last = -1;
  for (int at = 0; at < length; ++at) {
    if (is_letter(class_of_character(text[at]))) {
      if (first < 0) first = at;
      last = at;
    }
  }
  int oddity = 0;
  long last_letter = -1;
  int marked_latin = 0;
  vowel_run vowels;
  for (int at = 0; at < length; ++at) {
    const long c = text[at];
    const character_class k = class_of_character(c);
    const bool letter = is_letter(k);
    if (letter && last_letter >= 0 && script_of(last_letter) != script_of(c)) oddity += never;
    if (letter) last_letter = c;
    oddity += vowels.oddity_after(c, k);
    if (c >= 0 && c < 0x80) {
      marked_latin = 0;
      continue;
    }
    if (k == character_class::hidden || k == character_class::separator ||
        (c >= 0x2500 && c < 0x2600)) {
      // Nothing to see, no character at all, or a box-drawing line.
      oddity += unreadable;
      continue;
    }
    // The spacing accents (ˇ ˘ ˙ ˛ ˝ ¨ ´ ¸ ˜), whichever class they have.
    if (k == character_class::modifier_symbol ||
        (k == character_class::other_letter && c >= 0x2B0 && c < 0x300 && !is_apostrophe(c))) {
      oddity += never;
      continue;
    }
    if (letter) {
      if (k == character_class::upper_letter) {
        if (has_class(text, length, at - 1, character_class::lower_letter)) oddity += seldom;
        if (has_class(text, length, at - 1, character_class::upper_letter) &&
            has_class(text, length, at + 1, character_class::lower_letter)) {
          oddity += seldom;
        }
      }
      if (script_of(c) == script::latin && ++marked_latin == 3) oddity += seldom;
      continue;
    }
    marked_latin = 0;
    if (k == character_class::mark) {
      if (!is_letter_at(text, length, at - 1) && !has_class(text, length, at - 1, k))
        oddity += never;
      continue;
    }
    if (k == character_class::digit) continue;
    if (k == character_class::math_symbol) {
      oddity += never;
      continue;
    }
    oddity += oddity_of_sign(c, k, text, length, at, first, last);
  }
  return oddity;
}

answers_reading settle_legacy_answers(const legacy_code_pages& pages, const input_text& text,
                                      text_field* const* answers, int count) {
  answers_reading reading;
  int ansi_oddity = 0;
  int oem_oddity = 0;
  bool differ = false;
  bool any = false;
  const page_letters ansi_letters = letters_of(pages.ansi);
  const page_letters oem_letters = letters_of(pages.oem);
  for (int i = 0; i < count; ++i) {
    if (!kept_as_not_utf8(text, answers[i])) continue;
    any = true;
    ansi_oddity += oddity_in(pages.ansi, oem_letters, *answers[i]);
    oem_oddity += oddity_in(pages.oem, ansi_letters, *answers[i]);
    const answer_text ansi = read_in_page(pages.ansi, *answers[i]);
    const answer_text oem = read_in_page(pages.oem, *answers[i]);
    differ = differ || ansi.length != oem.length ||
             std::memcmp(ansi.characters, oem.characters, sizeof(long) * ansi.length) != 0;
  }
  if (any) {
    reading.page = oem_oddity < ansi_oddity ? &pages.oem : &pages.ansi;
    reading.guessed = differ;
  }
  for (int i = 0; i < count; ++i) {
    text_field& answer = *answers[i];
    const code_page* page = reading.page;
    // An answer that is UTF-8 on its own, beside some that are not, is
    // UTF-8 where that reads better: pasted from a web page, say.
    if (page != nullptr && has_non_ascii(answer) && !kept_as_not_utf8(text, &answer)) {
      const answer_text utf8 = read_as_utf8(answer);
      const page_letters& other = page == &pages.ansi ? oem_letters : ansi_letters;
      if (oddity_as_name(utf8.characters, utf8.length) < oddity_in(*page, other, answer)) {
        page = nullptr;
      }
    }
    settle_answer(page, answer, page != nullptr ? pages.compose : nullptr);
  }
  return reading;
}

void settle_answer(const code_page* page, text_field& answer,
                   int (*compose)(const char16_t*, int, char16_t*, int)) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(answer);
  const int length = static_cast<int>(std::strlen(answer));
  // The answer's characters, as UTF-16 where a page reads it.
  char16_t wide[2 * text_field_size];
  int wide_length = 0;
  if (page != nullptr) {
    for (int at = 0; at < length;) {
      const legacy_character c = read_legacy(*page, bytes + at, length - at);
      const long code_point = c.code_point < 0 ? replacement_character : c.code_point;
      if (code_point >= 0x10000) {
        wide[wide_length++] = static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10));
        wide[wide_length++] = static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
      } else {
        wide[wide_length++] = static_cast<char16_t>(code_point);
      }
      at += c.length;
    }
    char16_t composed[2 * text_field_size];
    const int composed_length =
        compose != nullptr ? compose(wide, wide_length, composed, 2 * text_field_size) : 0;
    if (composed_length > 0) {
      std::memcpy(wide, composed, sizeof(char16_t) * static_cast<std::size_t>(composed_length));
      wide_length = composed_length;
    }
  }
  unsigned char settled[text_field_size];
  int settled_length = 0;
  const int end = page != nullptr ? wide_length : length;
  for (int at = 0; at < end;) {
    unsigned char character[4];
    int size;
    int source;
    if (page != nullptr) {
      long code_point = wide[at];
      source = 1;
      if (is_high_surrogate(code_point) && at + 1 < end && is_low_surrogate(wide[at + 1])) {
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (wide[at + 1] - 0xDC00);
        source = 2;
      } else if (is_high_surrogate(code_point) || is_low_surrogate(code_point)) {
        code_point = replacement_character;
      }
      size = encode_utf8(code_point, character);
    } else {
      // The answers are UTF-8: a sequence cut short can only be the cut's.
      size = bytes[at] < 0x80 ? 1 : utf8_sequence_length(bytes[at]);
      if (size == 0 || at + size > length) break;
      std::memcpy(character, bytes + at, static_cast<std::size_t>(size));
      source = size;
    }
    if (settled_length + size > text_field_size - 1) break;
    std::memcpy(settled + settled_length, character, static_cast<std::size_t>(size));
    settled_length += size;
    at += source;
  }
  std::memcpy(answer, settled, static_cast<std::size_t>(settled_length));
  answer[settled_length] = '\0';
}
