#include <termios.h>

#include "platform/console_io.h"

int read_byte(std::FILE* in) { return std::getc(in); }

void unread_byte(int c, std::FILE* in) { std::ungetc(c, in); }

bool read_failed(std::FILE* in) { return std::ferror(in) != 0; }

void write_error_line(std::FILE* err, const char* prefix, const char* text) {
  std::fprintf(err, "%s%s\n", prefix, text);
}

// A terminal hands over a whole line at a time, so the rest of the last
// answer's line never reaches the key wait; what is left is the terminal's.
void discard_typed_ahead(std::FILE* in) { tcflush(fileno(in), TCIFLUSH); }
