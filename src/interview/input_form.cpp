/*
 * Tells the input's encoding from its first bytes, in two steps. The caller reads on while the
 * first function says no and the input goes on, then asks the second once. Neither keeps state or
 * looks at b[n] or beyond.
 */
#include "interview/input_form.h"

namespace {

bool is_ascii_text(unsigned char b) { return b != 0 && b < 0x80; }

}  // namespace

bool enough_to_tell_form(const unsigned char* b, std::size_t n) {
  if (n == 0) return false;
  // Must come before the n == 1 test, which would take a lone EF as enough because it is not
  // ASCII.
  if (n < 3 && b[0] == 0xEF && (n == 1 || b[1] == 0xBB)) return false;
  if (n < 2 && (b[0] == 0xFF || b[0] == 0xFE)) return false;
  if (n >= 4) return true;
  if (n == 1) return b[0] != 0 && !is_ascii_text(b[0]);
  return !((is_ascii_text(b[0]) && b[1] == 0) || (b[0] == 0 && is_ascii_text(b[1])));
}

input_start form_of_start(const unsigned char* b, std::size_t n) {
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return {input_form::bytes, 3};
  if (n < 2) return {input_form::bytes, 0};
  if (b[0] == 0xFF && b[1] == 0xFE) return {input_form::utf16le, 2};
  if (b[0] == 0xFE && b[1] == 0xFF) return {input_form::utf16be, 2};
  const bool little = is_ascii_text(b[0]) && b[1] == 0;
  const bool big = b[0] == 0 && is_ascii_text(b[1]);
  if (!little && !big) return {input_form::bytes, 0};
  const input_form form = little ? input_form::utf16le : input_form::utf16be;
  if (n == 2) return {form, 0};
  // Three bytes only where the input ended there: the fourth, missing, fits
  // neither form, so that a NUL third is refused as before any fourth.
  const bool fits =
      n >= 4 && (little ? is_ascii_text(b[2]) && b[3] == 0 : b[2] == 0 && is_ascii_text(b[3]));
  if (fits) return {form, 0};
  // "1\0\0" is refused for its third byte; "1\0" followed by "2x" has no further NUL and stays
  // bytes.
  if (b[2] == 0 || (n >= 4 && b[3] == 0)) return {input_form::refused, 0};
  return {input_form::bytes, 0};
}
