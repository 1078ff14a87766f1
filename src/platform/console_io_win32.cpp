#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "interview/code_page_choice.h"
#include "interview/utf8.h"
#include "platform/console_io.h"
#include "platform/system_message.h"
#include "platform/windows_calls.h"
#include "platform/windows_console_line.h"

namespace {

// Ctrl-Z typed at a console ends its input where it stands, as Windows' own
// text mode does, wherever on the line it is typed.
constexpr wchar_t end_of_input_key = 0x1A;

// Empty reads, 50 ms apart, after which a console counts as ended.
constexpr int max_empty_reads = 20;

// Wide characters one console read asks for.
constexpr int read_size = 256;

// The console behind stream, or nullptr when stream is a pipe, a file or a
// device other than a console.
HANDLE console_of(std::FILE* stream);

// Typed text read from a console as wide characters and handed on as UTF-8,
// so that a typed name is the same bytes here as on Linux whatever the
// console's code page.
struct console_reader {
  HANDLE console;
  // The UTF-8 of the last read, bytes[next] to bytes[end - 1] still unread;
  // 3 bytes for each wide character, and 4 for a pair, is all one can need.
  char bytes[3 * (read_size + 1)];
  int next;
  int end;
  // The first half of a surrogate pair whose second half comes with the next
  // read, when a line is longer than one read.
  wchar_t high_surrogate;
  // Whether the console holds more of the line the last read came from.
  bool line_pending;
  bool ended;
  bool failed;
};

// The stream that the reads came from so far, and what it turned out to be.
std::FILE* prepared_stream = nullptr;
console_reader reader;

// In text mode the C runtime ends the input at a 0x1A byte and drops the CR
// of CR LF; an answers file must mean the same here as on Linux.
void prepare(std::FILE* in) {
  prepared_stream = in;
  reader = console_reader{};
  reader.console = console_of(in);
  if (reader.console == nullptr) _setmode(_fileno(in), _O_BINARY);
}

// Reads the next piece of typed text, up to a whole line, into reader.bytes.
// False at the end of input or when the read failed.
bool fill() {
  // The read goes after room for the first half of a pair that the last read
  // ended with, so that it always asks for read_size characters.
  wchar_t wide[1 + read_size];
  wchar_t* const read_into = wide + 1;
  wchar_t* start = read_into;
  if (const wchar_t carried = std::exchange(reader.high_surrogate, 0)) *--start = carried;
  DWORD got = 0;
  // A read that Ctrl-C interrupts returns nothing, and the console's Ctrl-C
  // then ends the program from another thread: the read is tried again
  // meanwhile. A console that keeps giving nothing has ended.
  for (int attempt = 0; got == 0; ++attempt) {
    if (attempt == max_empty_reads) {
      reader.ended = true;
      return false;
    }
    if (!windows_calls.read_console(reader.console, read_into, read_size, &got, nullptr)) {
      if (const DWORD error = GetLastError(); error != ERROR_OPERATION_ABORTED) {
        errno = static_cast<int>(error);
        reader.failed = true;
        return false;
      }
      got = 0;
    }
    if (got == 0) windows_calls.sleep(50);
  }
  reader.line_pending = line_goes_on(read_into, static_cast<int>(got));
  wchar_t* end = read_into + got;
  wchar_t* const key = std::find(start, end, end_of_input_key);
  if (key != end) {
    // What was typed before it is still an answer; the rest of the line is not.
    end = key;
    reader.ended = true;
  } else if (is_high_surrogate(end[-1])) {
    reader.high_surrogate = *--end;
  }
  reader.next = 0;
  reader.end = 0;
  if (end == start) return true;
  reader.end = WideCharToMultiByte(CP_UTF8, 0, start, static_cast<int>(end - start), reader.bytes,
                                   sizeof reader.bytes, nullptr, nullptr);
  if (reader.end == 0) {
    errno = static_cast<int>(GetLastError());
    reader.failed = true;
    return false;
  }
  return true;
}

// Hands on what the console reader has, reading the console when it has none.
long read_console(unsigned char* buffer, std::size_t size) {
  while (reader.next == reader.end) {
    if (reader.failed) return -1;
    if (reader.ended) return 0;
    if (!fill()) return reader.failed ? -1 : 0;
  }
  const std::size_t got = std::min(size, static_cast<std::size_t>(reader.end - reader.next));
  std::memcpy(buffer, reader.bytes + reader.next, got);
  reader.next += static_cast<int>(got);
  return static_cast<long>(got);
}

// Windows' own composition, which Vista and later have.
int compose(const char16_t* text, int length, char16_t* out, int room) {
  const int got = NormalizeString(NormalizationC, reinterpret_cast<const wchar_t*>(text), length,
                                  reinterpret_cast<wchar_t*>(out), room);
  return got > 0 ? got : 0;
}

bool is_lead_byte(unsigned number, unsigned char lead) { return IsDBCSLeadByteEx(number, lead); }

long to_unicode(unsigned number, const unsigned char* bytes, int length) {
  wchar_t wide[2];
  const int count = MultiByteToWideChar(number, MB_ERR_INVALID_CHARS,
                                        reinterpret_cast<const char*>(bytes), length, wide, 2);
  if (count == 1) return wide[0];
  if (count == 2 && wide[0] >= 0xD800 && wide[0] <= 0xDBFF && wide[1] >= 0xDC00 &&
      wide[1] <= 0xDFFF) {
    return 0x10000 + ((wide[0] - 0xD800) << 10) + (wide[1] - 0xDC00);
  }
  return -1;
}

HANDLE console_of(std::FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return nullptr;
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode;
  if (handle == INVALID_HANDLE_VALUE || !windows_calls.get_console_mode(handle, &mode)) {
    return nullptr;
  }
  return handle;
}

}  // namespace

// ---- Reading the answers ----

long read_input(std::FILE* in, unsigned char* buffer, std::size_t size) {
  if (in != prepared_stream) prepare(in);
  if (reader.console != nullptr) return read_console(buffer, size);
  const int fd = _fileno(in);
  if (fd < 0) {
    const std::size_t got = std::fread(buffer, 1, size, in);
    if (got > 0) return static_cast<long>(got);
    return std::ferror(in) ? -1 : 0;
  }
  // The handle itself, so that a failure keeps the system's own reason.
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD got = 0;
  if (windows_calls.read_file(handle, buffer,
                              static_cast<DWORD>(std::min<std::size_t>(size, 1 << 30)), &got,
                              nullptr)) {
    return static_cast<long>(got);
  }
  const DWORD error = GetLastError();
  // A pipe whose writer has gone has ended.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
  errno = static_cast<int>(error);
  return -1;
}

void describe_read_error(int error, char* line, std::size_t size) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // A wchar_t is a UTF-16 unit here.
  const std::size_t used =
      length == 0
          ? 0
          : one_line_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length),
                          line, size);
  LocalFree(text);
  if (used == 0) std::snprintf(line, size, "error %d", error);
}

void give_back_input(std::FILE* in, std::size_t count) {
  if (in != prepared_stream) prepare(in);
  const int fd = _fileno(in);
  // A pipe refuses; its bytes are gone either way.
  if (count > 0 && fd >= 0 && reader.console == nullptr) {
    _lseeki64(fd, -static_cast<long long>(count), SEEK_CUR);
  }
}

void drain_typed_line(std::FILE* in) {
  if (in != prepared_stream || reader.console == nullptr) return;
  drain_line(std::exchange(reader.line_pending, false), [&](wchar_t* piece, int size) {
    DWORD got = 0;
    if (!windows_calls.read_console(reader.console, piece, static_cast<DWORD>(size), &got,
                                    nullptr)) {
      return 0;
    }
    return static_cast<int>(got);
  });
}

// The ANSI code page is what Notepad and other Windows tools save "ANSI" text
// in; the console's OEM code page is what cmd's echo and type hand to a pipe.
const legacy_code_pages* legacy_code_pages_of(std::FILE* in) {
  if (in != prepared_stream) prepare(in);
  // Typed text is Unicode already, whatever the console's code page.
  if (reader.console != nullptr) return nullptr;
  static const legacy_code_pages pages = {
      {GetACP(), is_lead_byte, to_unicode},
      {GetOEMCP(), is_lead_byte, to_unicode},
      compose,
  };
  return &pages;
}

// ---- Writing the dialogue and the failure line ----

void write_dialogue(std::FILE* out, const char* bytes, std::size_t size) {
  // Through the stream, whose text mode makes each "\n" the console's CR LF.
  std::fwrite(bytes, 1, size, out);
  std::fflush(out);
}

void write_error_line(std::FILE* err, const char* prefix, const char* text) {
  std::fflush(err);
  const HANDLE console = console_of(err);
  if (console == nullptr) {
    // Redirected, the line is UTF-8 like the names in clients.txt: the same
    // bytes on every machine, whatever its code pages, and none lost.
    std::fprintf(err, "%s%s\n", prefix, text);
    return;
  }
  // To a console as wide characters, which it shows in any code page.
  char line[1024];
  const int length = std::snprintf(line, sizeof line, "%s%s\r\n", prefix, text);
  if (length < 0) return;
  // A line too long for the buffer still ends its line.
  if (static_cast<unsigned>(length) >= sizeof line) std::memcpy(line + sizeof line - 3, "\r\n", 3);
  wchar_t wide[1024];
  const int count =
      MultiByteToWideChar(CP_UTF8, 0, line, static_cast<int>(std::strlen(line)), wide, 1024);
  DWORD written;
  if (count > 0) {
    windows_calls.write_console(console, wide, static_cast<DWORD>(count), &written, nullptr);
  }
}

// ---- The console the key wait waits at ----

bool is_terminal(std::FILE* stream) { return console_of(stream) != nullptr; }

// Whatever was typed after the answers, such as a second Enter, is still in
// the console's input; the rest of the answers' own line is drained first,
// where drain_typed_line has not drained it yet.
void discard_typed_ahead(std::FILE* in) {
  const HANDLE console = console_of(in);
  if (console == nullptr) return;
  drain_typed_line(in);
  windows_calls.flush_console_input(console);
}
