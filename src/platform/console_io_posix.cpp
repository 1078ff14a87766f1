#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/console_io.h"

// ---- Reading the answers ----

long read_input(std::FILE* in, unsigned char* buffer, std::size_t size) {
  const int fd = fileno(in);
  if (fd < 0) {
    // A stream with no file, such as one in memory.
    const std::size_t got = std::fread(buffer, 1, size, in);
    if (got > 0) return static_cast<long>(got);
    return std::ferror(in) ? -1 : 0;
  }
  for (;;) {
    const ssize_t got = read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void drain_typed_line(std::FILE*) {}

void describe_read_error(int error, char* line, std::size_t size) {
  std::snprintf(line, size, "%s", std::strerror(error));
}

void give_back_input(std::FILE* in, std::size_t count) {
  const int fd = fileno(in);
  // A pipe or a terminal refuses; its bytes are gone either way.
  if (count > 0 && fd >= 0) lseek(fd, -static_cast<off_t>(count), SEEK_CUR);
}

// Linux has no code page of its own besides UTF-8: a byte is what it is.
const legacy_code_pages* legacy_code_pages_of(std::FILE*) { return nullptr; }

// ---- Writing the dialogue and the failure line ----

void write_dialogue(std::FILE* out, const char* bytes, std::size_t size) {
  const int fd = fileno(out);
  if (fd < 0) {
    // A stream with no file, such as one in memory.
    std::fwrite(bytes, 1, size, out);
    std::fflush(out);
    return;
  }
  // Straight to the file, and made again when a signal interrupts it: the
  // C library's stream gives up on a write that fails with EINTR and drops
  // what it held.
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

// ---- The console the key wait waits at ----

bool is_terminal(std::FILE* stream) {
  const int fd = fileno(stream);
  return fd >= 0 && isatty(fd);
}

// A terminal hands over a whole line at a time, so the rest of the last
// answer's line never reaches the key wait; what is left is the terminal's.
void discard_typed_ahead(std::FILE* in) { tcflush(fileno(in), TCIFLUSH); }
