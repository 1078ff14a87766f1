#include "interview/program_run.h"

#include <cstring>
#include <string_view>

#include "output/client_list.h"
#include "platform/console_io.h"
#include "platform/interrupts.h"
#include "platform/terminal.h"

namespace {

constexpr std::string_view banner[] = {
    "Dornavel Version 1\n\n",
    "How many admins do you wish to set up?\n",
    "1=one admin, 2= two admins...",
    "\nNote: Works for 10 admins\n\n",
};

constexpr std::string_view closing_lines[] = {
    "\n\nLook for you clients.txt file in the same folder as the Dornavel",
    "\n\n\nCREATED BY VORANDE",
    "\n\nEmail me at ",
    contact_address,
    " for suggestions/corrections\n\n",
};

constexpr const char* input_ended =
    "input ended before every answer was given; clients.txt was not written";

// Put around the count answer, escaped, when it was not a number at all:
// answers in a form this program cannot read would otherwise end as a run
// that did nothing and said it had succeeded.
constexpr const char* not_a_count_before = "the number of admins is not a number: \"";
constexpr const char* not_a_count_after = "\"; clients.txt was not written";

// Put around the system's reason when the answers could not be read.
constexpr const char* read_failed_before = "cannot read the answers: ";
constexpr const char* read_failed_after = "; clients.txt was not written";

// Reports one failure on its own line, after the dialogue so far.
void report(console& con, const char* what) {
  flush_dialogue(con);
  write_error_line(con.err, "dornavel: ", what);
}

// Writes word to line with every byte that is not printable ASCII, and the
// backslash and the double quote, as \xHH, so that the line shows what was
// read whatever it holds. line has room for 4 bytes per byte of word and a
// terminator.
void escape(const char* word, char* line) {
  constexpr char digits[] = "0123456789abcdef";
  for (; *word != '\0'; ++word) {
    const unsigned char b = static_cast<unsigned char>(*word);
    if (b >= 0x20 && b < 0x7F && b != '\\' && b != '"') {
      *line++ = static_cast<char>(b);
    } else {
      *line++ = '\\';
      *line++ = 'x';
      *line++ = digits[b >> 4];
      *line++ = digits[b & 0xF];
    }
  }
  *line = '\0';
}

}  // namespace

void show_closing_lines(console& con) {
  for (const std::string_view piece : closing_lines) print(con, piece);
}

int run_program(console& con, roster& admins) {
  for (const std::string_view piece : banner) print(con, piece);
  text_field not_a_count;
  admins.count = read_number(con, &not_a_count);

  const bool interviewed = is_admin_count(admins.count);
  if (interviewed) {
    for (int position = 1; position <= admins.count; ++position) {
      interview_admin(con, admins.slots[position - 1], position, admins.count);
    }
  }
  return_read_ahead(con.text, con.in);
  show_closing_lines(con);
  // On screen before anything touches the disk: an interrupt held off over
  // the replace ends the program when the replace is done, and must not take
  // the closing lines with it.
  flush_dialogue(con);

  int status = 0;
  failure_reason why;
  // A roster of answers the input never gave would be a file of empty admins.
  if (con.read_error != 0) {
    char line[256];
    std::snprintf(line, sizeof line, "%s%s%s", read_failed_before, std::strerror(con.read_error),
                  read_failed_after);
    report(con, line);
    status = 1;
  } else if (con.input_ended) {
    report(con, input_ended);
    status = 1;
  } else if (not_a_count[0] != '\0') {
    char escaped[4 * text_field_size];
    escape(not_a_count, escaped);
    char line[256];
    std::snprintf(line, sizeof line, "%s%s%s", not_a_count_before, escaped, not_a_count_after);
    report(con, line);
    status = 1;
  } else if (interviewed) {
    // Ended part-way, a replace would leave its temporary file behind, or a
    // rename not yet on disk: an interrupt waits until it is done or undone,
    // and until the reason of a failed one is on standard error.
    hold_interrupts();
    if (!write_client_list(admins, why)) {
      report(con, why);
      status = 1;
    }
    release_interrupts();
  }
  wait_for_key(con.in, con.out);
  return status;
}
