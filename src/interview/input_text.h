// The answers as UTF-8 bytes, whatever form the input came in: a UTF-8 file
// with or without a byte-order mark, a UTF-16 file with one, or (where the
// platform has one) a file in the system's legacy code page.
#pragma once

#include <cstdio>

// How the input's bytes are taken, settled by its first bytes.
enum class input_form : unsigned char {
  unsettled,     // nothing read yet
  bytes,         // every byte as given
  checked_utf8,  // as given while it is UTF-8, then in the legacy code page
  legacy,        // in the legacy code page, converted to UTF-8
  utf16le,       // UTF-16, converted to UTF-8
  utf16be,
};

// What one input has read ahead of its reader. Zero-initialised it is an
// input not yet started.
struct input_text {
  input_form form = input_form::unsettled;
  // The byte the reader gave back, or EOF.
  int given_back = EOF;
  // Bytes read from the source but not yet decoded: raw[raw_next] to
  // raw[raw_end - 1].
  unsigned char raw[8] = {};
  unsigned char raw_next = 0;
  unsigned char raw_end = 0;
  // Decoded UTF-8 not yet handed on: ready[next] to ready[end - 1].
  unsigned char ready[8] = {};
  unsigned char next = 0;
  unsigned char end = 0;
  // A UTF-16 unit read after an unpaired high surrogate, still to decode;
  // -1 when none.
  long pending_unit = -1;
};

// How many bytes the UTF-8 sequence that lead starts holds, or 0 when lead
// cannot start one.
int utf8_sequence_length(unsigned char lead);

// The next byte of in's answers as UTF-8, or EOF at the end of input or when
// a read failed. A byte-order mark at the very start is skipped, UTF-16 after
// one is converted, an unpaired surrogate gives U+FFFD, and an odd last byte
// of UTF-16 ends the input. A NUL is dropped, as if it had not been typed.
int next_text_byte(input_text& text, std::FILE* in);

// Puts back c, the byte the last next_text_byte gave, so that it comes next.
void give_back_text_byte(input_text& text, int c);

// Puts a byte given back into in itself, where it is still one of in's own
// bytes: at exit the C library gives what it read ahead back to a seekable
// input, and the byte after the last answer is then there for whoever reads
// on. Once per run, after the last answer: putting each byte back into the
// stream as it is given back would cost more than the reading itself.
void return_read_ahead(input_text& text, std::FILE* in);
