#include <signal.h>

#include "platform/interrupts.h"
#include "platform/signals_posix.h"

namespace {

// The signal mask from before the hold, put back when it ends.
sigset_t mask_before_hold;

}  // namespace

// Added to the mask, never set in its place: a signal the program was started
// with blocked stays blocked, whatever is pending for it.
void hold_interrupts() {
  sigset_t held;
  sigemptyset(&held);
  add_handled_signals(held, true);
  sigprocmask(SIG_BLOCK, &held, &mask_before_hold);
}

// A signal that arrived during the hold is delivered as soon as it is
// unblocked, before sigprocmask returns.
void release_interrupts() { sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr); }
