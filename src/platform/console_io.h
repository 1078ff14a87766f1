// Reading the answers and writing the dialogue and the failure line, where a
// Windows console differs from a stream of bytes.
#pragma once

#include <cstddef>
#include <cstdio>

// The next byte of in, or EOF at the end of input or when a read failed. A
// console's typed text arrives as UTF-8, whatever its code page, and ends at a
// Ctrl-Z typed anywhere on a line; piped and redirected input arrive as given,
// every byte value one byte.
int read_byte(std::FILE* in);

// Whether bytes of in that are not UTF-8 are text in the system's legacy code
// page: on Windows, piped and redirected input in the ANSI code page. On
// Linux bytes stay as given.
bool has_legacy_code_page(std::FILE* in);

// The bytes of the legacy code page's character that lead starts: 2 where lead
// opens a character of a double-byte code page, else 1.
int legacy_character_length(unsigned char lead);

// Writes the UTF-8 of the legacy code page's character bytes[0] to
// bytes[length - 1] to utf8, which has room for 4 bytes, U+FFFD when they are
// no character; gives the number of bytes written.
int legacy_to_utf8(const unsigned char* bytes, int length, unsigned char* utf8);

// Puts back c, the byte the last read_byte of in gave, into in itself, so that
// it comes next. False where in cannot take it back (a console).
bool unread_byte(int c, std::FILE* in);

// True when a read of in failed, as opposed to the input ending.
bool read_failed(std::FILE* in);

// Writes size bytes of dialogue to out at once, as they are; a "\n" is the
// platform's line break. Bytes that cannot be written are dropped. Whatever
// else writes to out must flush it before this is called.
void write_dialogue(std::FILE* out, const char* bytes, std::size_t size);

// Writes prefix, then text (UTF-8), then a line break to err, in a form that
// reads correctly where err goes.
void write_error_line(std::FILE* err, const char* prefix, const char* text);

// Whether stream is a terminal (a console on Windows), not a pipe, a file or
// another device.
bool is_terminal(std::FILE* stream);

// Drops whatever was typed at in before now, when in is a terminal or a
// console, so that only a key pressed afterwards is read: at a console the
// rest of the last answer's line too, which arrives in pieces.
void discard_typed_ahead(std::FILE* in);
