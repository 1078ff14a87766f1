// The answers as UTF-8 bytes, whatever form the input came in: UTF-8 with or
// without a byte-order mark, UTF-16 with or without one, or (where the
// platform has them) text in a legacy code page, which is settled only once
// every answer is read.
#pragma once

#include <cstddef>
#include <cstdio>

#include "interview/roster.h"

// How the input's bytes are taken, settled by its first bytes.
enum class input_form : unsigned char {
  unsettled,  // nothing read yet
  bytes,      // every byte as given
  utf16le,    // UTF-16, converted to UTF-8
  utf16be,
  refused,  // NULs where neither UTF-16 nor text has them: nothing is read
};

// A code page other than UTF-8, as data for the decoding: the platform's own,
// or a stand-in in a test.
struct code_page {
  // The system's number for it, handed to the two functions.
  unsigned number;
  // Whether lead opens a character of two bytes.
  bool (*is_lead_byte)(unsigned number, unsigned char lead);
  // The character that bytes[0..length) stand for (length 1 or 2), or -1
  // when they stand for none.
  long (*to_unicode)(unsigned number, const unsigned char* bytes, int length);
};

// The code pages that input which is not UTF-8 may be in, and what names are
// made of, by which the one it is in is told.
struct legacy_code_pages {
  code_page ansi;
  code_page oem;
  // Whether a character that is not ASCII can be part of a name: a letter, a
  // mark, a digit or one of the few punctuation marks names have.
  bool (*is_name_character)(long code_point);
};

// Whether the answers' bytes so far are UTF-8, taken one byte at a time.
struct utf8_check {
  bool valid = true;
  // The sequence under way: its lead, its length and the position of the
  // byte that comes next in it; position 0 when none is under way.
  unsigned char lead = 0;
  unsigned char length = 0;
  unsigned char position = 0;
};

// How much one read of the input asks for.
inline constexpr std::size_t input_buffer_size = 4096;

// What one input has read ahead of its reader.
struct input_text {
  // The buffers are not cleared: only bytes read into them are looked at.
  input_text() {}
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
  // reason (an errno value) for a failure, 0 at a plain end.
  bool ended = false;
  int error = 0;
  utf8_check check;
};

// What next_text_byte gives when it needs the next read of the source.
inline constexpr int need_input = -2;

// How many bytes the UTF-8 sequence that lead starts holds, or 0 when lead
// cannot start one.
int utf8_sequence_length(unsigned char lead);

// The length of the printable UTF-8 character that text starts, 0 where it
// starts none: a control character, or a byte that is not UTF-8. text is
// terminated.
int printable_utf8_length(const unsigned char* text);

// The next byte of the answers as UTF-8, EOF at the end of input, or
// need_input when the bytes read so far are used up. A NUL is dropped, as if
// it had not been typed; Ctrl-Space types one at many terminals.
int next_text_byte(input_text& text);

// Puts back the byte that the last next_text_byte gave, so that it comes next.
void give_back_text_byte(input_text& text);

// Reads the next piece of the source, once the reader has taken every byte
// read before. The first read settles the form: a byte-order mark at the very
// start is skipped, and UTF-16 (told by its mark, or else by the NUL beside
// each byte of the ASCII count) is converted, an unpaired surrogate to
// U+FFFD; an odd last byte of UTF-16 ends the input.
void fill_input(input_text& text, std::FILE* in);

// How many bytes of the source the reader has read ahead and not taken, where
// it took them as they came; 0 for converted input.
std::size_t unread_input(const input_text& text);

// Whether the answers' form is settled once every answer is read: bytes that
// may turn out to be in a legacy code page. Until then an answer is kept as
// the bytes given, its first 31, and is converted by settle_answer.
bool settled_at_the_end(const input_text& text);

// Takes the next byte of an answer into check, and the end of an answer.
void check_utf8_byte(utf8_check& check, unsigned char b);
void check_utf8_end(utf8_check& check);

// The code page in which every one of answers[0..count) reads as a name, the
// ANSI one where both do, and where neither does.
const code_page& choose_code_page(const legacy_code_pages& pages, const text_field* const* answers,
                                  int count);

// Turns an answer kept as it came into UTF-8: from page, or, with no page,
// from UTF-8 cut at its 31st byte. Either way it keeps the whole characters
// that fit in its 31 bytes.
void settle_answer(const code_page* page, text_field& answer);
