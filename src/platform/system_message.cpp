/*
 * Converts UTF-16 to bounded UTF-8 in one pass, a whole character at a time, then trims trailing
 * blanks and terminates the line.
 */
#include "platform/system_message.h"

#include "interview/utf8.h"

std::size_t one_line_utf8(std::u16string_view text, char* line, std::size_t size) {
  // Without this return, size - 1 below would wrap round and the terminator would have no place.
  if (size == 0) return 0;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t code_point = text[i];
    if (code_point == u'\r' || code_point == u'\n') {
      if (used == 0 || line[used - 1] == ' ') continue;
      code_point = u' ';
    } else if (is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      code_point = joined_surrogates(text[i], text[i + 1]);
      ++i;
    } else if (is_high_surrogate(text[i]) || is_low_surrogate(text[i])) {
      code_point = replacement_character;
    }
    unsigned char bytes[4];
    const std::size_t length = static_cast<std::size_t>(encode_utf8(code_point, bytes));
    // One byte stays free for the terminator: with size 8, two three-byte characters make 6, and a
    // third would make 9, over 7.
    if (used + length > size - 1) break;
    for (std::size_t b = 0; b < length; ++b) line[used++] = static_cast<char>(bytes[b]);
  }
  while (used > 0 && line[used - 1] == ' ') --used;
  line[used] = '\0';
  return used;
}
