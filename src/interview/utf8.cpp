#include "interview/utf8.h"

#include "interview/character_classes.h"

namespace {

// Whether b can be the byte at position of a UTF-8 sequence that lead starts:
// no overlong form, no surrogate, nothing beyond U+10FFFF.
bool continues(unsigned char lead, int position, unsigned char b) {
  if (!is_utf8_continuation(b)) return false;
  if (position > 1) return true;
  if (lead == 0xE0) return b >= 0xA0;
  if (lead == 0xED) return b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90;
  if (lead == 0xF4) return b <= 0x8F;
  return true;
}

}  // namespace

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

char32_t joined_surrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

int encode_utf8(char32_t code_point, unsigned char* out) {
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

int utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool is_utf8_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

int printable_utf8_length(const unsigned char* text) {
  if (text[0] < 0x80) return text[0] >= 0x20 && text[0] != 0x7F ? 1 : 0;
  const int length = utf8_sequence_length(text[0]);
  if (length == 0) return 0;
  // The terminator is no continuation, so the loop stops at it.
  char32_t code_point = text[0] & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    if (!continues(text[0], i, text[i])) return 0;
    code_point = code_point << 6 | (text[i] & 0x3F);
  }
  // Characters that show nothing (controls, formats, spaces, private use,
  // unassigned) would hide what was read.
  const character_class k = class_of(code_point);
  const bool hidden = k == character_class::hidden || k == character_class::separator;
  return hidden ? 0 : length;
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
