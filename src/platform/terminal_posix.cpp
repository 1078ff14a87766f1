#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/terminal.h"

namespace {

// Signals whose default ends the program and that come from outside it. Each
// first puts the terminal back, then acts as it would have. The ones that
// report a fault of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGABRT, SIGSYS) are left to their own handling: the wait cannot
// raise them, and a handler that returned from a real fault would loop.
constexpr int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGPIPE,
    SIGALRM,   SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// Signals whose default stops the program: the terminal is put back for the
// shell, the program stops, and on SIGCONT the wait's mode is set again.
constexpr int stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

volatile std::sig_atomic_t ending_signal = 0;
volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t continued = 0;

bool is_stop_signal(int signal_number) {
  for (const int stop : stop_signals) {
    if (stop == signal_number) return true;
  }
  return false;
}

void note_signal(int signal_number) {
  if (signal_number == SIGCONT) {
    continued = 1;
  } else if (is_stop_signal(signal_number)) {
    stop_signal = signal_number;
  } else {
    ending_signal = signal_number;
  }
}

// A signal the wait catches and the handling it had before.
struct caught_signal {
  int number;
  struct sigaction previous;
};

// Everything one key wait changes, so that it can all be put back.
struct key_wait {
  int fd;
  termios saved;
  termios raw;
  // Whether the terminal holds raw now, so that it is put back only then.
  bool raw_set;
  caught_signal caught[NSIG];
  int caught_count;
  // The caught signals, blocked but for the wait itself and a stop, so that
  // none can slip in between a check and the wait and be lost.
  sigset_t blocked;
  // The mask from before the wait, in force inside pselect.
  sigset_t outside;
};

bool install_catcher(const key_wait& wait, int signal_number) {
  struct sigaction catcher = {};
  catcher.sa_handler = note_signal;
  // Handlers do not interrupt one another; each only notes its signal.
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

void catch_signals(key_wait& wait) {
  int candidates[NSIG];
  int count = 0;
  for (const int signal_number : ending_signals) candidates[count++] = signal_number;
  for (const int signal_number : stop_signals) candidates[count++] = signal_number;
  candidates[count++] = SIGCONT;
#ifdef SIGRTMIN
  // Real-time signals end the program by default too.
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX && count < NSIG; ++signal_number) {
    candidates[count++] = signal_number;
  }
#endif
  sigemptyset(&wait.blocked);
  for (int i = 0; i < count; ++i) sigaddset(&wait.blocked, candidates[i]);
  sigprocmask(SIG_BLOCK, &wait.blocked, &wait.outside);
  wait.caught_count = 0;
  for (int i = 0; i < count; ++i) catch_signal(wait, candidates[i]);
}

void restore_signals(const key_wait& wait) {
  for (int i = 0; i < wait.caught_count; ++i) {
    sigaction(wait.caught[i].number, &wait.caught[i].previous, nullptr);
  }
}

// Puts the terminal back as it was. Whatever else is pending, such as the
// rest of the bytes of an arrow or function key, is discarded, so that it
// does not reach the shell after the program.
void restore_terminal(key_wait& wait) {
  if (!wait.raw_set) return;
  tcsetattr(wait.fd, TCSAFLUSH, &wait.saved);
  wait.raw_set = false;
}

// Stops the program with signal_number, as its previous handling would have
// it, and returns once it goes on. Returns whether it did stop: a stop is
// discarded for a process group that no shell controls.
bool stop_with(key_wait& wait, int signal_number) {
  const caught_signal* stop = find_caught(wait, signal_number);
  if (stop == nullptr) return false;
  restore_terminal(wait);
  sigaction(signal_number, &stop->previous, nullptr);
  continued = 0;
  raise(signal_number);
  sigset_t stopping = wait.outside;
  sigdelset(&stopping, signal_number);
  sigdelset(&stopping, SIGCONT);
  // The stop acts here, and SIGCONT's handler runs before the mask is back.
  sigprocmask(SIG_SETMASK, &stopping, nullptr);
  sigprocmask(SIG_BLOCK, &wait.blocked, nullptr);
  install_catcher(wait, signal_number);
  return continued != 0;
}

// A terminal that is not the program's controlling terminal has no
// foreground: the program is never in its background.
bool in_background(int fd) {
  const pid_t foreground = tcgetpgrp(fd);
  return foreground != -1 && foreground != getpgrp();
}

// Sets the wait's mode. In the background the program first stops, as
// setting the terminal there would stop it. Returns false when it cannot.
bool set_raw(key_wait& wait) {
  while (in_background(wait.fd)) {
    if (find_caught(wait, SIGTTOU) == nullptr) break;
    if (!stop_with(wait, SIGTTOU)) return false;
  }
  if (tcsetattr(wait.fd, TCSANOW, &wait.raw) != 0) return false;
  wait.raw_set = true;
  return true;
}

// Waits until the terminal has a byte, then takes it, or until an ending
// signal arrives. Caught signals are unblocked only inside pselect.
void wait_for_byte(key_wait& wait) {
  while (ending_signal == 0) {
    if (stop_signal != 0) {
      const int signal_number = stop_signal;
      stop_signal = 0;
      stop_with(wait, signal_number);
      // Whether it stopped or the stop was discarded, the mode is back to set.
      continued = 1;
    }
    if (continued != 0) {
      continued = 0;
      if (!set_raw(wait)) return;
      continue;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(wait.fd, &readable);
    const int ready = pselect(wait.fd + 1, &readable, nullptr, nullptr, nullptr, &wait.outside);
    if (ready > 0) {
      char key;
      if (read(wait.fd, &key, 1) >= 0 || errno != EINTR) return;
    } else if (ready < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

void wait_for_key(std::FILE* in, std::FILE* out) {
  std::fflush(out);
  // Piped or scripted input has no key to wait for, and the wait's state, a
  // slot for every signal, is worth clearing only for a terminal.
  const int fd = fileno(in);
  if (fd < 0 || !isatty(fd)) return;
  key_wait wait = {};
  wait.fd = fd;
  if (tcgetattr(wait.fd, &wait.saved) != 0) return;

  // One byte at a time, not echoed, with Ctrl-C a key like any other (no
  // signal keys) and Ctrl-S and Ctrl-Q too (no flow control, which would
  // otherwise hold back the line break after the key).
  wait.raw = wait.saved;
  wait.raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  wait.raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
  wait.raw.c_cc[VMIN] = 1;
  wait.raw.c_cc[VTIME] = 0;

  ending_signal = 0;
  stop_signal = 0;
  continued = 0;
  // Caught from before the prompt, so that a signal that comes once it is on
  // screen always finds the wait ready for it; and the mode set before it, so
  // that output held back by Ctrl-S flows again.
  catch_signals(wait);
  const bool raw = set_raw(wait);
  std::fputs("Press any key to continue . . . ", out);
  std::fflush(out);
  if (raw) wait_for_byte(wait);
  restore_terminal(wait);
  restore_signals(wait);

  // The line break reaches the screen before an ending signal acts: the
  // signal is raised while still blocked, and acts, with the handling it had
  // before, once the old mask is back.
  std::fputs("\n", out);
  std::fflush(out);
  if (ending_signal != 0) raise(ending_signal);
  sigprocmask(SIG_SETMASK, &wait.outside, nullptr);
}
