// The answers as UTF-8 bytes, read ahead of their reader, whatever form the
// input came in (input_form.h): converted from UTF-16 as each read comes in,
// or, where the platform has legacy code pages, kept as given until every
// answer is read (code_page_choice.h).
#pragma once

#include <cstddef>
#include <cstdio>

#include "interview/input_form.h"
#include "interview/roster.h"
#include "interview/utf8.h"

struct legacy_code_pages;

// How much one read of the input asks for.
inline constexpr std::size_t input_buffer_size = 4096;

// What one input has read ahead of its reader.
struct input_text {
  input_form form = input_form::unsettled;
  // Set by the first read, unless given before it: the code pages that the
  // answers may be in, when they are bytes that are not UTF-8; nullptr where
  // bytes stay as given.
  const legacy_code_pages* legacy = nullptr;
  // The answers as the reader takes them, bytes[next] to bytes[end - 1] not
  // yet taken: as read, or converted from UTF-16 as each read comes in (3
  // bytes at most for each 2). A byte the reader gives back is still there.
  unsigned char bytes[input_buffer_size / 2 * 3];
  std::size_t next = 0;
  std::size_t end = 0;
  // UTF-16 as read, before it is converted; between reads it holds at most
  // the start of a character that the next read completes.
  unsigned char utf16[input_buffer_size];
  std::size_t utf16_size = 0;
  // Set when the source has ended or failed; error is then the system's
  // reason (for describe_read_error) for a failure, 0 at a plain end.
  bool ended = false;
  int error = 0;
  utf8_check check;
  // The answer under way, and the answers kept so far whose bytes as given
  // (those cut from the field too) are not UTF-8.
  utf8_check word;
  const text_field* not_utf8[32];
  int not_utf8_count = 0;
};

// What next_text_byte gives when it needs the next read of the source.
inline constexpr int need_input = -2;

// The next byte of the answers as UTF-8, EOF at the end of input, or
// need_input when the bytes read so far are used up. A NUL is dropped, as if
// it had not been typed; Ctrl-Space types one at many terminals.
int next_text_byte(input_text& text);

// Puts back the byte that the last next_text_byte gave, so that it comes next.
void give_back_text_byte(input_text& text);

// Reads the next piece of the source, once the reader has taken every byte
// read before. The first settles the form, reading on until there are bytes
// enough to tell it by (or the end): a byte-order mark at the very start is
// skipped, and UTF-16 (told by its mark, or else by the NUL beside each byte
// of the ASCII count) is converted, an unpaired surrogate to U+FFFD; an odd
// last byte of UTF-16 ends the input.
void fill_input(input_text& text, std::FILE* in);

// How many bytes of the source the reader has read ahead and not taken, where
// it took them as they came; 0 for converted input.
std::size_t unread_input(const input_text& text);

// Whether the answers' form is settled once every answer is read: bytes that
// may turn out to be in a legacy code page. Until then an answer is kept as
// the bytes given, its first 31, and is converted by settle_answer.
bool settled_at_the_end(const input_text& text);
