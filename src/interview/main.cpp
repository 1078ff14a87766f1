#include <cstdio>

#include "interview/dialogue.h"
#include "interview/program_run.h"
#include "interview/roster.h"

// Where a stream carries the dialogue (Windows' text mode), as big as the
// dialogue's own buffer, so that what it holds goes out in one write.
static char output_buffer[dialogue_buffer_size];

// Outside the stack, which may be small: its buffers are 18 KiB.
static console con = {stdin, stdout, stderr};

// Arguments are ignored: none is read, none refused.
int main() {
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  // The roster lives exactly as long as the run, in automatic storage.
  roster admins;
  // The run has put out all of its dialogue by the time it returns.
  return run_program(con, admins);
}
