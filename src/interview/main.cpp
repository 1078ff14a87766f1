#include <cstdio>

#include "interview/program_run.h"

// Big enough for any one question, so that each reaches the console in one
// write when a read flushes it.
static char output_buffer[8192];

// The answers are read in blocks into storage of the program's own, rather
// than a buffer the C library would first have to allocate.
static char input_buffer[4096];

// Arguments are ignored: none is read, none refused.
int main() {
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  std::setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
  console con = {stdin, stdout, stderr, false, 0};
  // The roster lives exactly as long as the run, in automatic storage.
  roster admins;
  const int status = run_program(con, admins);
  flush_dialogue(con);
  std::fflush(stdout);
  return status;
}
