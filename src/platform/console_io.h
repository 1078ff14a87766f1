// The console as the program uses it, where a Windows console differs from a
// stream of bytes; each platform's side of it is one file.
#pragma once

#include <cstddef>
#include <cstdio>

// ---- Reading the answers ----

struct legacy_code_pages;

// Reads up to size bytes of in into buffer: the number read, 0 at the end of
// input, or -1 when the read failed, the reason in errno (on Windows the
// system's own error code), for describe_read_error. A console's typed
// text arrives as UTF-8, whatever its code page, and ends at a Ctrl-Z typed
// anywhere on a line; piped and redirected input arrive as given, every byte
// value one byte.
long read_input(std::FILE* in, unsigned char* buffer, std::size_t size);

// The system's words for a reason read_input gave, as one line of UTF-8 in
// line (size bytes, the terminator included): on Windows in the operator's
// language, as every other failure is told.
void describe_read_error(int error, char* line, std::size_t size);

// Steps in back over the last count bytes read from it, where it can be: the
// bytes read ahead of the last answer are then there for whoever reads on.
void give_back_input(std::FILE* in, std::size_t count);

// Reads and drops the rest of the line typed at a console that the last read
// came from, once the answers are all read, whatever ended them: a console
// hands a long line over in pieces, and a piece left there would reach the
// command interpreter after the program, as a command, wherever the
// program's output goes. Nothing where in is no console, nor on Linux, whose
// terminal hands a whole line over at once.
void drain_typed_line(std::FILE* in);

// The code pages that bytes of in which are not UTF-8 may be in: on Windows,
// piped and redirected input in the ANSI or the console's OEM code page;
// nullptr where bytes stay as given (Linux, and text typed at a console).
const legacy_code_pages* legacy_code_pages_of(std::FILE* in);

// ---- Writing the dialogue and the failure line ----

// Writes size bytes of dialogue to out at once, as they are; a "\n" is the
// platform's line break. Bytes that cannot be written are dropped. Whatever
// else writes to out must flush it before this is called.
void write_dialogue(std::FILE* out, const char* bytes, std::size_t size);

// Writes prefix, then text (UTF-8), then a line break to err, in a form that
// reads correctly where err goes.
void write_error_line(std::FILE* err, const char* prefix, const char* text);

// ---- The console the key wait waits at ----

// Whether stream is a terminal (a console on Windows), not a pipe, a file or
// another device.
bool is_terminal(std::FILE* stream);

// Drops whatever was typed at in before now, when in is a terminal or a
// console, so that only a key pressed afterwards is read: at a console the
// rest of the last answer's line too, which arrives in pieces.
void discard_typed_ahead(std::FILE* in);
