#include "platform/console_io.h"

int read_byte(std::FILE* in) { return std::getc(in); }

// Linux has no code page of its own besides UTF-8: a byte is what it is.
bool has_legacy_code_page(std::FILE*) { return false; }

int legacy_character_length(unsigned char) { return 1; }

int legacy_to_utf8(const unsigned char* bytes, int length, unsigned char* utf8) {
  for (int i = 0; i < length; ++i) utf8[i] = bytes[i];
  return length;
}

bool read_failed(std::FILE* in) { return std::ferror(in) != 0; }

void write_error_line(std::FILE* err, const char* prefix, const char* text) {
  std::fprintf(err, "%s%s\n", prefix, text);
}
