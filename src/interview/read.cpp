#include <algorithm>
#include <cstdint>
#include <limits>

#include "interview/interview.h"
#include "platform/console_io.h"

namespace {

// The whitespace that separates answers; CR of a CR LF line break among it.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Skips whitespace and returns the first other character, or EOF.
int skip_space(std::FILE* in) {
  int c = read_byte(in);
  while (c != EOF && is_space(c)) c = read_byte(in);
  return c;
}

// Puts back the character that ended a word, unless the input ended there.
void put_back(int c, std::FILE* in) {
  if (c != EOF) unread_byte(c, in);
}

}  // namespace

void print(console& con, const char* piece) { std::fputs(piece, con.out); }

void read_word(console& con, text_field& field) {
  std::fflush(con.out);
  int length = 0;
  int c = skip_space(con.in);
  if (c == EOF) con.input_ended = true;
  for (; c != EOF && !is_space(c); c = read_byte(con.in)) {
    if (length < text_field_size - 1) field[length++] = static_cast<char>(c);
  }
  put_back(c, con.in);
  field[length] = '\0';
}

std::int32_t read_number(console& con) {
  std::fflush(con.out);
  int c = skip_space(con.in);
  if (c == EOF) {
    con.input_ended = true;
    return 0;
  }
  const bool negative = c == '-';
  if (c == '-' || c == '+') c = read_byte(con.in);
  if (!is_digit(c)) {
    // Not a number: the whole word goes, so it cannot answer the next question.
    while (c != EOF && !is_space(c)) c = read_byte(con.in);
    put_back(c, con.in);
    return 0;
  }
  // One past the largest magnitude, so that clamping needs no overflow.
  constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 2;
  std::int64_t magnitude = 0;
  for (; is_digit(c); c = read_byte(con.in))
    magnitude = std::min(magnitude * 10 + (c - '0'), limit);
  put_back(c, con.in);
  const std::int64_t value = negative ? -magnitude : magnitude;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
