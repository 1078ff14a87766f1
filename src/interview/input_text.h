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

// The code pages that input which is not UTF-8 may be in: the ANSI one, in
// which Notepad saves "ANSI" text, and the console's OEM one, in which cmd's
// echo writes into a pipe or a file.
struct legacy_code_pages {
  code_page ansi;
  code_page oem;
  // Puts the UTF-16 text[0..length) into out (room units) composed (NFC),
  // as text typed at a console is: a code page such as Vietnamese 1258 holds
  // a letter and its tone mark as two characters. Gives the length put, or
  // 0 when it could not, and the text then stays as read. nullptr: as read.
  int (*compose)(const char16_t* text, int length, char16_t* out, int room);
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

// How many bytes the UTF-8 sequence that lead starts holds, or 0 when lead
// cannot start one.
int utf8_sequence_length(unsigned char lead);

// The length of the printable UTF-8 character that text starts, 0 where it
// starts none: a character of a class that shows nothing (a control, a
// format, a separator other than the ASCII blank, private use, unassigned),
// or a byte that is not UTF-8. text is terminated.
int printable_utf8_length(const unsigned char* text);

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

// Takes the next byte of an answer into check, and the end of an answer.
void check_utf8_byte(utf8_check& check, unsigned char b);
void check_utf8_end(utf8_check& check);

// How odd text[0..length) is as a name: 0 for letters of one script with
// capitals where names have them, digits, marks on letters, and the signs
// names carry where they carry them (a dash or an apostrophe between letters,
// a trademark sign or a closing quote after them, a euro sign or an opening
// quote before them); more for each spacing accent, sign amid letters, mix
// of scripts, capital after a small letter, or run of three marked Latin
// letters; 100 for a character that shows nothing or none at all (-1).
int oddity_as_name(const long* text, int length);

// What the answers that are not all UTF-8 were read as.
struct answers_reading {
  // The code page those that are not UTF-8 were read in; nullptr when every
  // answer is UTF-8.
  const code_page* page = nullptr;
  // Whether the other code page would have read them otherwise.
  bool guessed = false;
};

// Reads every one of answers[0..count) as UTF-8 or in a code page, once all
// are read, and turns it into UTF-8. An answer that is not UTF-8 is read in
// the page (ANSI or OEM) in which the answers that are not UTF-8 are less
// odd as names, ANSI where they are as odd in both; an answer that is UTF-8
// too is read as UTF-8 where that is less odd than the page's reading.
answers_reading settle_legacy_answers(const legacy_code_pages& pages, const input_text& text,
                                      text_field* const* answers, int count);

// Turns an answer kept as it came into UTF-8: from page, composed by compose
// where given, or, with no page, from UTF-8 cut at its 31st byte. Either way
// it keeps the whole characters that fit in its 31 bytes.
void settle_answer(const code_page* page, text_field& answer,
                   int (*compose)(const char16_t*, int, char16_t*, int) = nullptr);
