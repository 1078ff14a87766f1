// The console dialogue: the prompts printed and the answers read, over the
// console they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "interview/code_page_choice.h"
#include "interview/input_text.h"
#include "interview/roster.h"

// Room for the whole dialogue of ten admins and the closing lines, with a
// contact address of ordinary length: piped or redirected answers are all in
// the input before the first question, and the dialogue then goes out in one
// write.
inline constexpr std::size_t dialogue_buffer_size = 8192;

// Dialogue printed but not yet written out.
struct dialogue_buffer {
  char bytes[dialogue_buffer_size];
  std::size_t size = 0;
};

// Where answers come from and where the dialogue goes. Output is buffered
// until the program has to wait for input: every read that asks the system
// for more writes it out first, so each prompt is on screen before its answer.
struct console {
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;
  // Set when a read found the input ended before its answer.
  bool input_ended = false;
  // The system's reason (for describe_read_error) when the input could not
  // be read, 0 while it could; a failed read also ends the input.
  int read_error = 0;
  // Starts empty; out gets nothing else until this is flushed.
  dialogue_buffer pending{};
  // What the input has read ahead; a new console starts with none.
  input_text text{};
};

// Adds one piece of the dialogue, exactly as given, to what goes out next.
void print(console& con, std::string_view piece);

// Writes out what was printed since the last flush, in one write. Text that
// cannot be written is dropped, as a stream drops it.
void flush_dialogue(console& con);

// Hands the bytes read ahead of the last answer back to the input where it
// can take them, once the last answer is read.
void give_back_read_ahead(console& con);

// Settles the form of the answers on all of them, once every answer is read:
// answers[0..count) become UTF-8, where they are not all UTF-8 from the code
// page that reads them better as names (settle_legacy_answers). Gives what
// they were read as.
answers_reading settle_answers(console& con, text_field* const* answers, int count);

// Reads the next whitespace-separated word into field. A word longer than the
// field keeps its first text_field_size - 1 bytes, less the start of a UTF-8
// character that the cut would split (once settle_answers has settled its
// form, where that waits for the last answer); the rest is consumed with it.
// At the end of input the field is left empty and con.input_ended is set.
void read_word(console& con, text_field& field);

// Reads an optional sign and decimal digits after optional whitespace, and
// leaves the first character after them in the input ("12abc" gives 12). A
// value beyond 32 bits is clamped. A word with no digit where the number
// should start is consumed whole and gives 0, its first text_field_size - 1
// bytes kept in *not_a_number when given (left empty otherwise). At the end of
// input gives 0 and sets con.input_ended.
std::int32_t read_number(console& con, text_field* not_a_number = nullptr);
