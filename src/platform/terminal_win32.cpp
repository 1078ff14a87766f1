#include <cstdlib>

#include "platform/terminal.h"

// The command interpreter's "pause" prints its own prompt and waits for a key.
void wait_for_key(std::FILE*, std::FILE* out) {
  std::fflush(out);
  static_cast<void>(std::system("pause"));
}
