#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console_io.h"

// The program has one thread, so the stream needs no lock: unlocked, a byte
// already in the stream's buffer costs a compare and a load.
int read_byte(std::FILE* in) { return getc_unlocked(in); }

bool unread_byte(int c, std::FILE* in) { return std::ungetc(c, in) != EOF; }

// Linux has no code page of its own besides UTF-8: a byte is what it is.
bool has_legacy_code_page(std::FILE*) { return false; }

int legacy_character_length(unsigned char) { return 1; }

int legacy_to_utf8(const unsigned char* bytes, int length, unsigned char* utf8) {
  for (int i = 0; i < length; ++i) utf8[i] = bytes[i];
  return length;
}

bool read_failed(std::FILE* in) { return std::ferror(in) != 0; }

void write_dialogue(std::FILE* out, const char* bytes, std::size_t size) {
  const int fd = fileno(out);
  if (fd < 0) {
    // A stream with no file, such as one in memory.
    std::fwrite(bytes, 1, size, out);
    std::fflush(out);
    return;
  }
  // Straight to the file: the dialogue is buffered already, and a stream
  // would only copy it once more.
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

void write_error_line(std::FILE* err, const char* prefix, const char* text) {
  std::fprintf(err, "%s%s\n", prefix, text);
}

bool is_terminal(std::FILE* stream) {
  const int fd = fileno(stream);
  return fd >= 0 && isatty(fd);
}

// A terminal hands over a whole line at a time, so the rest of the last
// answer's line never reaches the key wait; what is left is the terminal's.
void discard_typed_ahead(std::FILE* in) { tcflush(fileno(in), TCIFLUSH); }
