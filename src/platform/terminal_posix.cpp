#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/console_io.h"
#include "platform/signals_posix.h"
#include "platform/terminal.h"

namespace {

// The signals that arrived, each noted by its catcher and nothing more: what
// a signal does is looked up by the wait's loop, outside the catcher.
volatile std::sig_atomic_t arrived[NSIG];

void note_signal(int signal_number) {
  if (signal_number > 0 && signal_number < NSIG) arrived[signal_number] = 1;
}

// A signal the wait catches and the handling it had before.
struct caught_signal {
  int number;
  struct sigaction previous;
};

// Everything one key wait changes, so that it can all be put back.
struct key_wait {
  std::FILE* in;
  int fd;
  termios saved;
  termios raw;
  // Whether the terminal holds raw now, so that it is put back only then.
  bool raw_set;
  bool prompt_shown;
  // Whether the prompt is to be shown before the next wait: at first, and
  // again once back in the foreground after a stop or a time in the
  // background, where the shell's lines have come after it.
  bool prompt_due;
  caught_signal caught[NSIG];
  int caught_count;
  // The caught signals, blocked but for the wait itself and a stop, so that
  // none can slip in between a check and the wait and be lost.
  sigset_t blocked;
  // The mask from before the wait, in force inside pselect.
  sigset_t outside;
  // The first ending signal that arrived, raised once the wait is over, and
  // a stop that arrived and is not yet acted on; 0 for none.
  int ending;
  int stop;
};

// ---- Signals ----

bool install_catcher(const key_wait& wait, int signal_number) {
  struct sigaction catcher = {};
  catcher.sa_handler = note_signal;
  // Handlers do not interrupt one another; each only notes its signal. No
  // SA_RESTART: a caught signal ends the call it came in, so that the loop
  // sees it.
  catcher.sa_mask = wait.blocked;
  return sigaction(signal_number, &catcher, nullptr) == 0;
}

// Catches signal_number for the wait, unless it was ignored: an ignored
// signal stays ignored, as the program was started with it.
void catch_signal(key_wait& wait, int signal_number) {
  struct sigaction previous;
  if (sigaction(signal_number, nullptr, &previous) != 0) return;
  if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) return;
  if (install_catcher(wait, signal_number))
    wait.caught[wait.caught_count++] = {signal_number, previous};
}

const caught_signal* find_caught(const key_wait& wait, int signal_number) {
  for (int i = 0; i < wait.caught_count; ++i) {
    if (wait.caught[i].number == signal_number) return &wait.caught[i];
  }
  return nullptr;
}

// Blocked before any is caught, so that none acts between the two.
void catch_signals(key_wait& wait) {
  sigemptyset(&wait.blocked);
  add_handled_signals(wait.blocked, false);
  sigprocmask(SIG_BLOCK, &wait.blocked, &wait.outside);
  wait.caught_count = 0;
  for_each_handled_signal([&](int number, const handled_signal&) { catch_signal(wait, number); });
}

void restore_signals(const key_wait& wait) {
  for (int i = 0; i < wait.caught_count; ++i) {
    sigaction(wait.caught[i].number, &wait.caught[i].previous, nullptr);
  }
}

// For the length of one call: signal_number with its handling from before
// the wait and the mask from before the wait, so that the call meets that
// signal as the program would have without the wait, and every caught signal
// can interrupt it.
void let_through(const key_wait& wait, int signal_number) {
  const caught_signal* signal = find_caught(wait, signal_number);
  if (signal != nullptr) sigaction(signal_number, &signal->previous, nullptr);
  sigprocmask(SIG_SETMASK, &wait.outside, nullptr);
}

// Ends let_through: the caught signals are held back again and
// signal_number is caught.
void hold_back(const key_wait& wait, int signal_number) {
  sigprocmask(SIG_BLOCK, &wait.blocked, nullptr);
  if (find_caught(wait, signal_number) != nullptr) install_catcher(wait, signal_number);
}

// Takes what the catchers noted since the last look; called with every
// caught signal blocked. SIGCONT's work is only to end pselect, so that the
// loop looks again: it notes nothing here.
void take_arrived(key_wait& wait) {
  for (int number = 1; number < NSIG; ++number) {
    if (arrived[number] == 0) continue;
    arrived[number] = 0;
    switch (role_of(number)) {
      case signal_role::ends:
        if (wait.ending == 0) wait.ending = number;
        break;
      case signal_role::stops: wait.stop = number; break;
      case signal_role::continues: break;
    }
  }
}

// ---- The terminal ----

// A terminal that is not the program's controlling terminal has no
// foreground: the program is never in its background.
bool in_foreground(int fd) {
  const pid_t foreground = tcgetpgrp(fd);
  return foreground == -1 || foreground == getpgrp();
}

// Whether SIGTTOU can stop the program until it is in the foreground again:
// not when it was ignored or blocked from the start, for then the system
// lets the background set the terminal instead.
bool stops_for_the_terminal(const key_wait& wait) {
  return find_caught(wait, SIGTTOU) != nullptr && sigismember(&wait.outside, SIGTTOU) == 0;
}

// A terminal that has hung up reads as empty for ever, as one with nothing
// typed does in the wait's mode.
bool hung_up(int fd) {
  pollfd terminal = {fd, POLLIN, 0};
  return poll(&terminal, 1, 0) > 0 && (terminal.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Sets the wait's mode and discards whatever was typed before it, so that
// only a key pressed after the prompt ends the wait. Set at once, not after
// the output has drained: output held back by Ctrl-S would never drain, and
// the wait's mode lets it flow again. From the background the system stops
// the program first (SIGTTOU), or refuses in a group that no shell controls.
// Returns false when the wait cannot go on.
bool enter_raw(key_wait& wait) {
  let_through(wait, SIGTTOU);
  const int result = tcsetattr(wait.fd, TCSANOW, &wait.raw);
  const int error = errno;
  hold_back(wait, SIGTTOU);
  if (result != 0) return error == EINTR;
  wait.raw_set = true;
  discard_typed_ahead(wait.in);
  return true;
}

// Puts the terminal back as it was; safe to call twice. Whatever else is
// pending, such as the rest of the bytes of an arrow or function key, is
// discarded, so that it does not reach the shell after the program. In the
// background the mode is only forgotten: the shell set its own when it took
// the terminal, and what is pending then is the shell's.
void leave_raw(key_wait& wait) {
  if (!wait.raw_set) return;
  wait.raw_set = false;
  if (in_foreground(wait.fd)) tcsetattr(wait.fd, TCSAFLUSH, &wait.saved);
}

// Stops the program with signal_number, as its handling from before would,
// and returns once it goes on, or at once where the system discards the stop
// (a group that no shell controls).
void stop_with(key_wait& wait, int signal_number) {
  leave_raw(wait);
  let_through(wait, signal_number);
  raise(signal_number);
  hold_back(wait, signal_number);
  wait.prompt_due = true;
}

// ---- The wait ----

// Waits until a key is pressed at the terminal and takes it, or until an
// ending signal arrives or the wait cannot go on. Each turn acts on the first
// of these that holds, in this order.
void wait_for_press(key_wait& wait, std::FILE* out) {
  for (;;) {
    take_arrived(wait);
    if (wait.ending != 0) return;
    if (wait.stop != 0) {
      const int signal_number = wait.stop;
      wait.stop = 0;
      stop_with(wait, signal_number);
      continue;
    }
    if (!in_foreground(wait.fd)) {
      leave_raw(wait);
      wait.prompt_due = true;
      if (!stops_for_the_terminal(wait)) return;
    }
    if (!wait.raw_set) {
      if (!enter_raw(wait)) return;
      continue;
    }
    if (wait.prompt_due) {
      std::fputs("Press any key to continue . . . ", out);
      std::fflush(out);
      wait.prompt_shown = true;
      wait.prompt_due = false;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(wait.fd, &readable);
    const int ready = pselect(wait.fd + 1, &readable, nullptr, nullptr, nullptr, &wait.outside);
    if (ready > 0) {
      // The wait's mode makes the read return at once, with nothing when
      // another reader of the terminal took the key since pselect; the wait
      // then goes on, unless the terminal has hung up.
      char key;
      const ssize_t got = read(wait.fd, &key, 1);
      // A stop that came after this turn's look at the foreground may have
      // left the program in the background, where the read fails, SIGTTIN
      // being blocked here, and what was typed is the shell's: the next
      // turn stops the program there.
      if (got < 0 && errno == EIO && !in_foreground(wait.fd)) continue;
      if (got > 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
      if (got == 0 && hung_up(wait.fd)) return;
    } else if (ready < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

void wait_for_key(std::FILE* in, std::FILE* out) {
  std::fflush(out);
  // With either redirected there is no window to hold open, or no one to
  // read the prompt.
  if (!is_terminal(in) || !is_terminal(out)) return;
  // Built only now: its table of handlings is large, and most runs that are
  // not at a terminal never need it.
  key_wait wait;
  wait.in = in;
  wait.fd = fileno(in);
  if (tcgetattr(wait.fd, &wait.saved) != 0) return;
  wait.raw_set = false;
  wait.prompt_shown = false;
  wait.prompt_due = true;

  // Bytes as they come, a read never waiting for one (pselect waits, with
  // the caught signals let through), not echoed, with Ctrl-C a key like any
  // other (no signal keys, and no BREAK that sends one) and Ctrl-S and Ctrl-Q
  // too (no flow control, which would otherwise hold back the line break
  // after the key).
  wait.raw = wait.saved;
  wait.raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  wait.raw.c_iflag &= ~static_cast<tcflag_t>(IXON | BRKINT);
  wait.raw.c_cc[VMIN] = 0;
  wait.raw.c_cc[VTIME] = 0;

  for (volatile std::sig_atomic_t& noted : arrived) noted = 0;
  wait.ending = 0;
  wait.stop = 0;
  // Caught from before the prompt, so that a signal that comes once it is on
  // screen always finds the wait ready for it.
  catch_signals(wait);
  wait_for_press(wait, out);
  // A wait that could not go on may have ended on a signal not yet taken.
  take_arrived(wait);
  leave_raw(wait);
  restore_signals(wait);

  // The line break reaches the screen before an ending signal acts: the
  // signal is raised while still blocked, and acts, with the handling it had
  // before, once the old mask is back.
  if (wait.prompt_shown) {
    std::fputs("\n", out);
    std::fflush(out);
  }
  if (wait.ending != 0) raise(wait.ending);
  sigprocmask(SIG_SETMASK, &wait.outside, nullptr);
}
