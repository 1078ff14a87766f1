#include "platform/console_io.h"

int read_byte(std::FILE* in) { return std::getc(in); }

void unread_byte(int c, std::FILE* in) { std::ungetc(c, in); }

bool read_failed(std::FILE* in) { return std::ferror(in) != 0; }

void write_error_line(std::FILE* err, const char* prefix, const char* text) {
  std::fprintf(err, "%s%s\n", prefix, text);
}
