// Reading the answers and writing the failure line, where a Windows console
// differs from a stream of bytes.
#pragma once

#include <cstdio>

// The next byte of in, or EOF at the end of input or when a read failed. A
// console's typed text arrives as UTF-8, whatever its code page; piped and
// redirected input arrive as given, every byte value one byte.
int read_byte(std::FILE* in);

// Puts back c, the byte the last read_byte of in gave, so that it comes next.
void unread_byte(int c, std::FILE* in);

// True when a read of in failed, as opposed to the input ending.
bool read_failed(std::FILE* in);

// Writes prefix, then text (UTF-8), then a line break to err, in a form that
// reads correctly where err goes.
void write_error_line(std::FILE* err, const char* prefix, const char* text);

// Drops whatever was typed at in before now, when in is a terminal or a
// console, so that only a key pressed afterwards is read: at a console the
// rest of the last answer's line too, which arrives in pieces.
void discard_typed_ahead(std::FILE* in);
