#include <signal.h>

#include "platform/interrupts.h"

namespace {

// The signals whose default ends the program at a keystroke or a request
// from outside: Ctrl-C, Ctrl-\, a hang-up, a termination request.
constexpr int interrupt_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// The signal mask from before the hold, put back when it ends.
sigset_t mask_before_hold;

}  // namespace

void hold_interrupts() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : interrupt_signals) sigaddset(&held, signal);
  sigprocmask(SIG_BLOCK, &held, &mask_before_hold);
}

// A signal that arrived during the hold is delivered as soon as it is
// unblocked, before sigprocmask returns.
void release_interrupts() { sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr); }
