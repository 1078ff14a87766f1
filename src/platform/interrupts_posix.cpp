#include <signal.h>
#include <time.h>

#include "platform/interrupts.h"
#include "platform/signals_posix.h"

namespace {

// The signal mask from before the hold, put back when it ends.
sigset_t mask_before_hold;

sigset_t held_signals() {
  sigset_t held;
  sigemptyset(&held);
  add_handled_signals(held, true);
  return held;
}

// The real-time signals' bounds are known only at run time.
const sigset_t held = held_signals();

}  // namespace

// Added to the mask, never set in its place: a signal the program was started
// with blocked stays blocked, whatever is pending for it.
void hold_interrupts() { sigprocmask(SIG_BLOCK, &held, &mask_before_hold); }

// A signal that arrived during the hold is delivered as soon as it is
// unblocked, before sigprocmask returns; but not the SIGXFSZ of a write past
// the file-size limit, whose failure has already been reported.
void release_interrupts() {
  sigset_t file_size;
  sigemptyset(&file_size);
  sigaddset(&file_size, SIGXFSZ);
  const timespec now = {};
  sigtimedwait(&file_size, nullptr, &now);
  sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}
