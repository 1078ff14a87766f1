#include "interview/program_run.h"

#include <cstring>

#include "output/client_list.h"
#include "platform/console_io.h"
#include "platform/interrupts.h"
#include "platform/terminal.h"

namespace {

constexpr const char* banner[] = {
    "Dornavel Version 1\n\n",
    "How many admins do you wish to set up?\n",
    "1=one admin, 2= two admins...",
    "\nNote: Works for 10 admins\n\n",
};

constexpr const char* closing_lines[] = {
    "\n\nLook for you clients.txt file in the same folder as the Dornavel",
    "\n\n\nCREATED BY VORANDE",
    "\n\nEmail me at ",
    contact_address,
    " for suggestions/corrections\n\n",
};

constexpr const char* input_ended =
    "input ended before every answer was given; clients.txt was not written";

// Put around the system's reason when the answers could not be read.
constexpr const char* read_failed_before = "cannot read the answers: ";
constexpr const char* read_failed_after = "; clients.txt was not written";

// Reports one failure on its own line, after the dialogue so far.
void report(console& con, const char* what) {
  std::fflush(con.out);
  write_error_line(con.err, "dornavel: ", what);
}

}  // namespace

void show_closing_lines(console& con) {
  for (const char* piece : closing_lines) print(con, piece);
}

int run_program(console& con, roster& admins) {
  for (const char* piece : banner) print(con, piece);
  admins.count = read_number(con);

  const bool interviewed = is_admin_count(admins.count);
  if (interviewed) {
    for (int position = 1; position <= admins.count; ++position) {
      interview_admin(con, admins.slots[position - 1], position, admins.count);
    }
  }
  show_closing_lines(con);
  // On screen before anything touches the disk: an interrupt held off over
  // the replace ends the program when the replace is done, and must not take
  // the closing lines with it.
  std::fflush(con.out);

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
