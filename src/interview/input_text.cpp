#include "interview/input_text.h"

#include <cerrno>
#include <cstring>

#include "interview/character_classes.h"
#include "platform/console_io.h"

namespace {

constexpr long replacement_character = 0xFFFD;

// Writes code_point as UTF-8 to out, which has room for 4 bytes; gives the
// number of bytes written.
int encode_utf8(long code_point, unsigned char* out) {
  if (code_point < 0x80) {
    out[0] = static_cast<unsigned char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
  return 4;
}

bool is_ascii_text(unsigned char b) { return b != 0 && b < 0x80; }

// Whether the first bytes, b[0..n), are enough to tell the form by: a mark
// needs its whole length, and UTF-16 without one the first two characters of
// the ASCII count, each beside its NUL. Bytes that can start neither are
// enough at once; so is the end of input.
bool enough_to_settle(const unsigned char* b, std::size_t n) {
  if (n == 0) return false;
  if (n < 3 && b[0] == 0xEF && (n == 1 || b[1] == 0xBB)) return false;
  if (n < 2 && (b[0] == 0xFF || b[0] == 0xFE)) return false;
  if (n >= 4) return true;
  if (n == 1) return b[0] != 0 && !is_ascii_text(b[0]);
  return !((is_ascii_text(b[0]) && b[1] == 0) || (b[0] == 0 && is_ascii_text(b[1])));
}

// Settles the form by the first bytes, once there are enough of them to tell
// (or the input has ended). The count answer is ASCII, so UTF-16 without a
// mark has a NUL beside each of its first two characters. A NUL beside the
// first byte and one out of step after it fits neither UTF-16 nor typed
// text, and is refused rather than guessed; NULs that do not start such a
// pattern are typed NULs.
void settle_form(input_text& text) {
  const unsigned char* b = text.bytes + text.next;
  const std::size_t n = text.end - text.next;
  text.form = input_form::bytes;
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    text.next += 3;
    return;
  }
  if (n < 2) return;
  if (b[0] == 0xFF && b[1] == 0xFE) {
    text.form = input_form::utf16le;
    text.next += 2;
    return;
  }
  if (b[0] == 0xFE && b[1] == 0xFF) {
    text.form = input_form::utf16be;
    text.next += 2;
    return;
  }
  const bool little = is_ascii_text(b[0]) && b[1] == 0;
  const bool big = b[0] == 0 && is_ascii_text(b[1]);
  if (!little && !big) return;
  const input_form form = little ? input_form::utf16le : input_form::utf16be;
  if (n == 2) {
    text.form = form;
    return;
  }
  // Three bytes only where the input ended there: the fourth, missing, fits
  // neither form, so that a NUL third is refused as before any fourth.
  const bool fits =
      n >= 4 && (little ? is_ascii_text(b[2]) && b[3] == 0 : b[2] == 0 && is_ascii_text(b[3]));
  if (fits) {
    text.form = form;
  } else if (b[2] == 0 || (n >= 4 && b[3] == 0)) {
    text.form = input_form::refused;
  }
}

bool is_high_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Converts the UTF-16 read so far to UTF-8 after the bytes the reader has not
// taken, and keeps the start of a character that the next read completes.
void convert_utf16(input_text& text) {
  const unsigned char* in = text.utf16;
  const bool little = text.form == input_form::utf16le;
  const auto unit_at = [&](std::size_t at) -> long {
    return little ? in[at] | in[at + 1] << 8 : in[at] << 8 | in[at + 1];
  };
  std::size_t at = 0;
  while (at + 2 <= text.utf16_size) {
    long code_point = unit_at(at);
    std::size_t length = 2;
    if (is_high_surrogate(code_point)) {
      if (at + 4 > text.utf16_size && !text.ended) break;
      const long low = at + 4 <= text.utf16_size ? unit_at(at + 2) : -1;
      if (is_low_surrogate(low)) {
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
        length = 4;
      } else {
        // The unit after an unpaired high surrogate is a character of its own.
        code_point = replacement_character;
      }
    } else if (is_low_surrogate(code_point)) {
      code_point = replacement_character;
    }
    text.end += static_cast<std::size_t>(encode_utf8(code_point, text.bytes + text.end));
    at += length;
  }
  // At the end an odd last byte stays here: it is no unit, and the input
  // ends before it.
  text.utf16_size -= at;
  std::memmove(text.utf16, in + at, text.utf16_size);
}

// Whether b can be the byte at position of a UTF-8 sequence that lead starts:
// no overlong form, no surrogate, nothing beyond U+10FFFF.
bool continues(unsigned char lead, int position, unsigned char b) {
  if ((b & 0xC0) != 0x80) return false;
  if (position > 1) return true;
  if (lead == 0xE0) return b >= 0xA0;
  if (lead == 0xED) return b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90;
  if (lead == 0xF4) return b <= 0x8F;
  return true;
}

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
  if (is_other_sign(text, length, at - 1, c) || is_other_sign(text, length, at + 1, c)) return 5;
  if (first < 0) return 0;
  const bool dash = k == character_class::dash;
  if (at > first && at < last) {
    // Between letters: a dash, an apostrophe, or a sign before a capital, as
    // in Jean–Luc, O’Brien and Clan™Bob.
    const bool joins = dash || is_apostrophe(c) || c == 0x2122 || c == 0xAE || c == 0xA9 ||
                       c == 0x2026 || c == 0x2022 || c == 0x20AC || c == 0xB7;
    if (!joins) return 5;
    const bool before_small = has_class(text, length, at + 1, character_class::lower_letter);
    return !dash && !is_apostrophe(c) && c != 0xB7 && before_small ? 5 : 0;
  }
  if (at < first) {
    return k == character_class::opening || dash || c == 0x20AC || c == '$' ? 0 : 5;
  }
  const bool ends = k == character_class::closing || dash || c == 0x20AC || c == 0x2122 ||
                    c == 0xAE || c == 0x2026 || c == 0x2022 || c == 0x201C || c == 0x2018;
  return ends ? 0 : 5;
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

int oddity_in(const code_page& page, const text_field& answer) {
  const answer_text text = read_in_page(page, answer);
  return oddity_as_name(text.characters, text.length);
}

}  // namespace

int utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

int printable_utf8_length(const unsigned char* text) {
  if (text[0] < 0x80) return text[0] >= 0x20 && text[0] != 0x7F ? 1 : 0;
  const int length = utf8_sequence_length(text[0]);
  if (length == 0) return 0;
  // The terminator is no continuation, so the loop stops at it.
  long code_point = text[0] & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    if (!continues(text[0], i, text[i])) return 0;
    code_point = code_point << 6 | (text[i] & 0x3F);
  }
  // Characters that show nothing (controls, formats, spaces, private use,
  // unassigned) would hide what was read.
  const character_class k = class_of(static_cast<char32_t>(code_point));
  const bool hidden = k == character_class::hidden || k == character_class::separator;
  return hidden ? 0 : length;
}

int next_text_byte(input_text& text) {
  while (text.next < text.end) {
    const int c = text.bytes[text.next++];
    if (c != 0) return c;
  }
  return text.ended ? EOF : need_input;
}

void give_back_text_byte(input_text& text) { --text.next; }

namespace {

// One read of in into buffer: the bytes read, 0 at the end or a failure,
// which end the input.
std::size_t read_into(input_text& text, std::FILE* in, unsigned char* buffer, std::size_t room) {
  const long got = read_input(in, buffer, room);
  if (got <= 0) {
    text.ended = true;
    if (got < 0) text.error = errno != 0 ? errno : EIO;
  }
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

}  // namespace

void fill_input(input_text& text, std::FILE* in) {
  const bool first = text.form == input_form::unsettled;
  // A test may have given its own code pages.
  if (first && text.legacy == nullptr) text.legacy = legacy_code_pages_of(in);
  text.next = 0;
  text.end = 0;
  const bool utf16 = text.form == input_form::utf16le || text.form == input_form::utf16be;
  unsigned char* into = utf16 ? text.utf16 + text.utf16_size : text.bytes;
  const std::size_t room = utf16 ? sizeof text.utf16 - text.utf16_size : input_buffer_size;
  std::size_t size = read_into(text, in, into, room);
  if (utf16) {
    text.utf16_size += size;
    convert_utf16(text);
    return;
  }
  // The form is settled on enough bytes to tell, however few the first read
  // gave: a writer may send a byte at a time.
  while (first && !text.ended && !enough_to_settle(text.bytes, size)) {
    size += read_into(text, in, text.bytes + size, input_buffer_size - size);
  }
  text.end = size;
  if (!first) return;
  settle_form(text);
  if (text.form == input_form::refused) {
    text.next = text.end;
    text.ended = true;
  } else if (text.form != input_form::bytes) {
    // The rest of this read is UTF-16 too.
    text.utf16_size = text.end - text.next;
    std::memcpy(text.utf16, text.bytes + text.next, text.utf16_size);
    text.next = text.end = 0;
    convert_utf16(text);
  }
}

std::size_t unread_input(const input_text& text) {
  return text.form == input_form::bytes ? text.end - text.next : 0;
}

bool settled_at_the_end(const input_text& text) {
  return text.legacy != nullptr && text.form == input_form::bytes;
}

void check_utf8_byte(utf8_check& check, unsigned char b) {
  if (check.position == 0) {
    if (b < 0x80) return;
    check.length = static_cast<unsigned char>(utf8_sequence_length(b));
    check.lead = b;
    check.position = 1;
    if (check.length == 0) {
      check.valid = false;
      check.position = 0;
    }
    return;
  }
  if (!continues(check.lead, check.position, b)) {
    check.valid = false;
    check.position = 0;
    return;
  }
  if (++check.position == check.length) check.position = 0;
}

void check_utf8_end(utf8_check& check) {
  if (check.position != 0) check.valid = false;
  check.position = 0;
}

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
  for (int at = 0; at < length; ++at) {
    const long c = text[at];
    const character_class k = class_of_character(c);
    const bool letter = is_letter(k);
    if (letter && last_letter >= 0 && script_of(last_letter) != script_of(c)) oddity += 10;
    if (letter) last_letter = c;
    if (c >= 0 && c < 0x80) {
      marked_latin = 0;
      continue;
    }
    if (k == character_class::hidden || k == character_class::separator ||
        (c >= 0x2500 && c < 0x2600)) {
      // Nothing to see, no character at all, or a box-drawing line.
      oddity += 100;
      continue;
    }
    // The spacing accents (ˇ ˘ ˙ ˛ ˝ ¨ ´ ¸ ˜), whichever class they have.
    if (k == character_class::modifier_symbol ||
        (k == character_class::other_letter && c >= 0x2B0 && c < 0x300 && !is_apostrophe(c))) {
      oddity += 10;
      continue;
    }
    if (letter) {
      if (k == character_class::upper_letter) {
        if (has_class(text, length, at - 1, character_class::lower_letter)) oddity += 5;
        if (has_class(text, length, at - 1, character_class::upper_letter) &&
            has_class(text, length, at + 1, character_class::lower_letter)) {
          oddity += 5;
        }
      }
      if (script_of(c) == script::latin && ++marked_latin == 3) oddity += 5;
      continue;
    }
    marked_latin = 0;
    if (k == character_class::mark) {
      if (!is_letter_at(text, length, at - 1) && !has_class(text, length, at - 1, k)) oddity += 10;
      continue;
    }
    if (k == character_class::digit) continue;
    if (k == character_class::math_symbol) {
      oddity += 5;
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
  for (int i = 0; i < count; ++i) {
    if (!kept_as_not_utf8(text, answers[i])) continue;
    any = true;
    ansi_oddity += oddity_in(pages.ansi, *answers[i]);
    oem_oddity += oddity_in(pages.oem, *answers[i]);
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
      if (oddity_as_name(utf8.characters, utf8.length) < oddity_in(*page, answer)) page = nullptr;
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
