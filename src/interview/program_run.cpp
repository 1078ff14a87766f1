#include "interview/program_run.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "interview/dialogue.h"
#include "interview/interview.h"
#include "interview/roster.h"
#include "interview/utf8.h"
#include "output/client_list.h"
#include "platform/console_io.h"
#include "platform/interrupts.h"
#include "platform/leftovers.h"
#include "platform/run_lock.h"
#include "platform/terminal.h"

// The contact address is a setting of the build, its default written once, in
// CMakeLists.txt, so that a packager's address is the only one in the program.
#ifndef DORNAVEL_CONTACT_ADDRESS
#error "DORNAVEL_CONTACT_ADDRESS, the closing lines' e-mail address, is not set"
#endif

namespace {

// The contact address shown in the closing lines.
constexpr const char* contact_address = DORNAVEL_CONTACT_ADDRESS;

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

// Input that may be UTF-16 or bytes with NULs typed among them, and cannot
// be told which: guessing would write names the operator never gave.
constexpr const char* form_refused =
    "the answers begin with NULs that fit neither UTF-16 nor text; clients.txt was not written";

// Put around the count answer, escaped, when it was not a number at all:
// answers in a form this program cannot read would otherwise end as a run
// that did nothing and said it had succeeded.
constexpr const char* not_a_count_before = "the number of admins is not a number: \"";
constexpr const char* not_a_count_after = "\"; clients.txt was not written";

// Before the number of the code page that answers which are not UTF-8 were
// read in, where the other page would have read them otherwise: the operator
// can check the names, and save them as UTF-8 to be sure.
constexpr const char* read_in_page = "the answers are not UTF-8; they were read in code page ";

// Put around the system's reason when the answers could not be read.
constexpr const char* read_failed_before = "cannot read the answers: ";
constexpr const char* read_failed_after = "; clients.txt was not written";

// Reports one failure on its own line, after the dialogue so far.
void report(console& con, const char* what) {
  flush_dialogue(con);
  write_error_line(con.err, "dornavel: ", what);
}

// Writes word to line as it is where it is printable UTF-8, and every other
// byte (a control character, a byte that is not UTF-8), the backslash and the
// double quote as \xHH, so that the line shows what was read whatever it
// holds. line has room for 4 bytes per byte of word and a terminator.
void escape(const char* word, char* line) {
  constexpr char digits[] = "0123456789abcdef";
  const auto* b = reinterpret_cast<const unsigned char*>(word);
  while (*b != '\0') {
    const int length = printable_utf8_length(b);
    if (length > 0 && *b != '\\' && *b != '"') {
      for (int i = 0; i < length; ++i) *line++ = static_cast<char>(*b++);
      continue;
    }
    *line++ = '\\';
    *line++ = 'x';
    *line++ = digits[*b >> 4];
    *line++ = digits[*b & 0xF];
    ++b;
  }
  *line = '\0';
}

// The answers the interview kept as text, for their form to be settled.
int kept_answers(roster& admins, text_field& not_a_count, text_field** answers) {
  int count = 0;
  answers[count++] = &not_a_count;
  if (!is_admin_count(admins.count)) return count;
  for (int i = 0; i < admins.count; ++i) {
    admin_entry& entry = admins.slots[i];
    answers[count++] = &entry.name;
    if (is_choice(entry.id_kind, id_kind::by_steam_id)) answers[count++] = &entry.steam_id;
    if (is_choice(entry.id_kind, id_kind::by_ip_address)) answers[count++] = &entry.ip_address;
  }
  return count;
}

// Tells of one file that an earlier run left beside the list.
void tell_leftover(const char* line, void* con) { report(*static_cast<console*>(con), line); }

// Replaces the list with the roster's, one run at a time, after telling of
// what earlier runs left; false, with why, when it is not replaced. A file
// that this run made and could not remove is named, whether or not the list
// was replaced; once it is replaced, replaced_line, unless null, is said too.
bool replace_list(console& con, const roster& admins, failure_reason& why,
                  const char* replaced_line) {
  // Taken before the hold: a run waiting for another may be ended meanwhile.
  if (!lock_run(client_list_file, why)) {
    report(con, why);
    return false;
  }
  // Ended part-way, a replace would leave its temporary file behind, or a
  // rename not yet on disk: an interrupt waits until it is done or undone,
  // and until the reason of a failed one is on standard error.
  hold_interrupts();
  tell_leftovers(client_list_file, tell_leftover, &con);
  const bool replaced = write_client_list(admins, why);
  if (!replaced) {
    append_unremoved(why, sizeof why);
    report(con, why);
  } else if (left_unremoved()) {
    std::snprintf(why, sizeof why, "%s was replaced", client_list_file);
    append_unremoved(why, sizeof why);
    report(con, why);
  }
  if (replaced && replaced_line != nullptr) report(con, replaced_line);
  release_interrupts();
  unlock_run();
  return replaced;
}

// Prints the lines that end every run, whatever the count.
void show_closing_lines(console& con) {
  for (const std::string_view piece : closing_lines) print(con, piece);
}

}  // namespace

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
  give_back_read_ahead(con);
  // Before anything can end the program: an interrupt held over the replace
  // ends it there, and a redirected dialogue has no key wait.
  drain_typed_line(con.in);
  text_field* answers[1 + 2 * max_admins];
  const answers_reading reading =
      settle_answers(con, answers, kept_answers(admins, not_a_count, answers));
  show_closing_lines(con);
  // On screen before anything touches the disk: an interrupt held off over
  // the replace ends the program when the replace is done, and must not take
  // the closing lines with it.
  flush_dialogue(con);

  int status = 0;
  failure_reason why;
  // A roster of answers the input never gave would be a file of empty admins.
  if (con.read_error != 0) {
    char reason[192];
    describe_read_error(con.read_error, reason, sizeof reason);
    char line[256];
    std::snprintf(line, sizeof line, "%s%s%s", read_failed_before, reason, read_failed_after);
    report(con, line);
    status = 1;
  } else if (con.text.form == input_form::refused) {
    report(con, form_refused);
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
    // A failed run says why in its one line; a run that wrote the names
    // says how it read them.
    char line[128];
    if (reading.guessed) {
      std::snprintf(line, sizeof line, "%s%u", read_in_page, reading.page->number);
    }
    if (!replace_list(con, admins, why, reading.guessed ? line : nullptr)) status = 1;
  }
  wait_for_key(con.in, con.out);
  return status;
}
