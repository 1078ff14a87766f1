#include <cstdlib>

#include "platform/console_win32.h"
#include "platform/terminal.h"

// The command interpreter's "pause" prints its own prompt and waits for a key
// on standard input; on a pipe it would wait for the next byte and eat it, so
// it runs only at a console.
void wait_for_key(std::FILE* in, std::FILE* out) {
  std::fflush(out);
  if (console_of(in) == nullptr) return;
  take_rest_of_line(in);
  let_interrupts_end_the_wait();
  static_cast<void>(std::system("pause"));
}
