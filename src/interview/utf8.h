// UTF-8, as the answers are read and as the names and the system's messages
// are written: its sequences, the surrogates of UTF-16 that it has no room
// for, and the check that bytes are UTF-8.
#pragma once

// The character that stands for one that cannot be read.
inline constexpr char32_t replacement_character = 0xFFFD;

// Whether a UTF-16 unit is the first or the second half of a surrogate pair.
bool is_high_surrogate(char32_t unit);
bool is_low_surrogate(char32_t unit);

// The character that a surrogate pair, high then low, stands for.
char32_t joined_surrogates(char32_t high, char32_t low);

// Writes code_point (below U+110000, no surrogate) as UTF-8 to out, which has
// room for 4 bytes; gives the number of bytes written.
int encode_utf8(char32_t code_point, unsigned char* out);

// How many bytes the UTF-8 sequence of two bytes or more that lead starts
// holds, or 0 when lead starts none (an ASCII byte among them).
int utf8_sequence_length(unsigned char lead);

// Whether b is a byte inside a UTF-8 sequence, never its first.
bool is_utf8_continuation(unsigned char b);

// The length of the printable UTF-8 character that text starts, 0 where it
// starts none: a character of a class that shows nothing (a control, a
// format, a separator other than the ASCII blank, private use, unassigned),
// or a byte that is not UTF-8. text is terminated.
int printable_utf8_length(const unsigned char* text);

// Whether bytes so far are UTF-8, taken one byte at a time: no overlong
// form, no surrogate, nothing beyond U+10FFFF.
struct utf8_check {
  bool valid = true;
  // The sequence under way: its lead, its length and the position of the
  // byte that comes next in it; position 0 when none is under way.
  unsigned char lead = 0;
  unsigned char length = 0;
  unsigned char position = 0;
};

// Takes the next byte into check, and the end of the bytes checked.
void check_utf8_byte(utf8_check& check, unsigned char b);
void check_utf8_end(utf8_check& check);
