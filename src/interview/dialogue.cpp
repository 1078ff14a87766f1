#include "interview/dialogue.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "interview/code_page_choice.h"
#include "interview/input_text.h"
#include "interview/utf8.h"
#include "platform/console_io.h"

namespace {

// The whitespace that separates answers; CR of a CR LF line break among it.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The next byte of the answers. The program waits only where its input holds
// no more: the dialogue goes out just before that, and not before.
int next_byte(console& con) {
  int c = next_text_byte(con.text);
  while (c == need_input) {
    flush_dialogue(con);
    fill_input(con.text, con.in);
    c = next_text_byte(con.text);
  }
  return c;
}

// Skips whitespace and returns the first other character, or EOF.
int skip_space(console& con) {
  int c = next_byte(con);
  while (c != EOF && is_space(c)) c = next_byte(con);
  return c;
}

// Puts back the character that ended a word, unless the input ended there.
void put_back(int c, console& con) {
  if (c != EOF) give_back_text_byte(con.text);
}

// Takes the byte c of an answer into the check of the whole input's form,
// and of the answer's own.
void check(console& con, int c) {
  check_utf8_byte(con.text.check, static_cast<unsigned char>(c));
  check_utf8_byte(con.text.word, static_cast<unsigned char>(c));
}

// Ends an answer's check; notes field as not UTF-8 when its bytes were not.
void end_check(console& con, const text_field* field) {
  check_utf8_end(con.text.check);
  check_utf8_end(con.text.word);
  input_text& text = con.text;
  constexpr int room = sizeof text.not_utf8 / sizeof text.not_utf8[0];
  if (!text.word.valid && field != nullptr && text.not_utf8_count < room) {
    text.not_utf8[text.not_utf8_count++] = field;
  }
  text.word = utf8_check{};
}

// The length of a cut word without the part of a character the cut split:
// half a character would make the whole file invalid for a UTF-8 reader.
// dropped is the first byte the cut left out. Bytes that are not UTF-8 stay.
int without_split_character(const text_field& field, int length, int dropped) {
  if (!is_utf8_continuation(static_cast<unsigned char>(dropped))) return length;
  int lead = length - 1;
  while (lead > 0 && length - lead < 4 && is_utf8_continuation(field[lead])) --lead;
  const int needed = utf8_sequence_length(static_cast<unsigned char>(field[lead]));
  return length - lead < needed ? lead : length;
}

// Notes why reading stopped, once, if it was a failure rather than the end.
void note_read_error(console& con) {
  if (con.read_error == 0) con.read_error = con.text.error;
}

}  // namespace

void print(console& con, std::string_view piece) {
  dialogue_buffer& pending = con.pending;
  if (piece.size() > sizeof pending.bytes - pending.size) {
    flush_dialogue(con);
    // Longer than the whole buffer: it goes out as it is, as a stream's would.
    if (piece.size() > sizeof pending.bytes) {
      write_dialogue(con.out, piece.data(), piece.size());
      return;
    }
  }
  std::memcpy(pending.bytes + pending.size, piece.data(), piece.size());
  pending.size += piece.size();
}

void flush_dialogue(console& con) {
  if (con.pending.size == 0) return;
  write_dialogue(con.out, con.pending.bytes, con.pending.size);
  con.pending.size = 0;
}

void give_back_read_ahead(console& con) { give_back_input(con.in, unread_input(con.text)); }

answers_reading settle_answers(console& con, text_field* const* answers, int count) {
  if (!settled_at_the_end(con.text)) return {};
  if (con.text.check.valid) {
    for (int i = 0; i < count; ++i) settle_answer(nullptr, *answers[i]);
    return {};
  }
  return settle_legacy_answers(*con.text.legacy, con.text, answers, count);
}

void read_word(console& con, text_field& field) {
  int length = 0;
  int dropped = EOF;
  int c = skip_space(con);
  if (c == EOF) con.input_ended = true;
  for (; c != EOF && !is_space(c); c = next_byte(con)) {
    check(con, c);
    if (length < text_field_size - 1) {
      field[length++] = static_cast<char>(c);
    } else if (dropped == EOF) {
      dropped = c;
    }
  }
  end_check(con, &field);
  note_read_error(con);
  put_back(c, con);
  // Bytes that may be in a legacy code page are cut once their form is known.
  if (dropped != EOF && !settled_at_the_end(con.text)) {
    length = without_split_character(field, length, dropped);
  }
  field[length] = '\0';
}

std::int32_t read_number(console& con, text_field* not_a_number) {
  if (not_a_number != nullptr) (*not_a_number)[0] = '\0';
  int c = skip_space(con);
  if (c == EOF) {
    note_read_error(con);
    con.input_ended = true;
    return 0;
  }
  const int sign = c == '-' || c == '+' ? c : EOF;
  if (sign != EOF) c = next_byte(con);
  if (!is_digit(c)) {
    // Not a number: the whole word goes, so it cannot answer the next question.
    int length = 0;
    const auto keep = [&](int b) {
      if (not_a_number != nullptr && length < text_field_size - 1) {
        (*not_a_number)[length++] = static_cast<char>(b);
      }
    };
    if (sign != EOF) keep(sign);
    for (; c != EOF && !is_space(c); c = next_byte(con)) {
      check(con, c);
      keep(c);
    }
    end_check(con, not_a_number);
    if (not_a_number != nullptr) (*not_a_number)[length] = '\0';
    note_read_error(con);
    put_back(c, con);
    return 0;
  }
  // One past the largest magnitude, so that clamping needs no overflow.
  constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 2;
  std::int64_t magnitude = 0;
  for (; is_digit(c); c = next_byte(con)) magnitude = std::min(magnitude * 10 + (c - '0'), limit);
  note_read_error(con);
  put_back(c, con);
  const std::int64_t value = sign == '-' ? -magnitude : magnitude;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
