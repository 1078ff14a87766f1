/*
 * Turns UTF-16 text into one terminated line of UTF-8 in the caller's buffer, in a single pass.
 * one_line_utf8 forms each code point, replacing line breaks and lone surrogates on the way, and
 * encode turns it into bytes that are copied only when all of them fit. No state is kept between
 * calls.
 */
#include "platform/system_message.h"

namespace {

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Puts code_point into out as UTF-8; gives its length.
std::size_t encode(char32_t code_point, char (&out)[4]) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

}  // namespace

std::size_t one_line_utf8(std::u16string_view text, char* line, std::size_t size) {
  if (size == 0) return 0;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t code_point = text[i];
    if (code_point == u'\r' || code_point == u'\n') {
      if (used == 0 || line[used - 1] == ' ') continue;
      code_point = u' ';
    } else if (is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      // Each half carries ten bits above its base: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600.
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (is_high_surrogate(text[i]) || is_low_surrogate(text[i])) {
      code_point = 0xFFFD;
    }
    char bytes[4];
    const std::size_t length = encode(code_point, bytes);
    // One byte is kept for the terminator; size is at least 1 here, so the subtraction cannot
    // wrap.
    if (used + length > size - 1) break;
    for (std::size_t b = 0; b < length; ++b) line[used++] = bytes[b];
  }
  while (used > 0 && line[used - 1] == ' ') --used;
  // used is at most size - 1, so the terminator stays inside the line.
  line[used] = '\0';
  return used;
}
