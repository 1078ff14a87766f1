#include <cstdio>

#include "interview/dialogue.h"
#include "interview/program_run.h"
#include "interview/roster.h"

// Where a stream carries the dialogue (Windows' text mode), as big as the
// dialogue's own buffer, so that what it holds goes out in one write.
static char output_buffer[dialogue_buffer_size];

// In static storage, outside main so that it needs no guard of the C++
// runtime: its buffers are 12 KiB, which a small stack needs for the replace
// of clients.txt.
static console con = {stdin, stdout, stderr, false, 0};

// Arguments are ignored: none is read, none refused.
int main() {
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  // The roster lives exactly as long as the run, in automatic storage.
  roster admins;
  // The run has put out all of its dialogue by the time it returns.
  return run_program(con, admins);
}
