#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

#include "platform/terminal.h"

namespace {

// The signals that would end the program during the wait. Each one first puts
// the terminal back, then ends the program as it would have.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

volatile std::sig_atomic_t caught_signal = 0;

void note_signal(int signal_number) { caught_signal = signal_number; }

// Waits until fd has a byte or an ending signal arrives. The signals are
// blocked but for the wait itself, so none can slip in between the check and
// the wait and leave the program waiting with the signal already caught.
void wait_for_byte(int fd, const sigset_t& unblocked) {
  while (caught_signal == 0) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    const int ready = pselect(fd + 1, &readable, nullptr, nullptr, nullptr, &unblocked);
    if (ready > 0) {
      char key;
      if (read(fd, &key, 1) >= 0 || errno != EINTR) return;
    } else if (ready < 0 && errno != EINTR) {
      return;
    }
  }
}

// Reads one byte with the terminal in non-canonical, no-echo mode and its
// signal keys off, so that Ctrl-C is a key press like any other.
void read_one_key(int fd, const termios& saved, const sigset_t& unblocked) {
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return;
  wait_for_byte(fd, unblocked);
  tcsetattr(fd, TCSANOW, &saved);
}

}  // namespace

void wait_for_key(std::FILE* in, std::FILE* out) {
  std::fflush(out);
  const int fd = fileno(in);
  termios saved;
  if (fd < 0 || !isatty(fd) || tcgetattr(fd, &saved) != 0) return;

  std::fputs("Press any key to continue . . . ", out);
  std::fflush(out);

  sigset_t ending;
  sigset_t previous_mask;
  sigemptyset(&ending);
  for (const int signal_number : ending_signals) sigaddset(&ending, signal_number);
  sigprocmask(SIG_BLOCK, &ending, &previous_mask);

  struct sigaction catcher = {};
  catcher.sa_handler = note_signal;
  sigemptyset(&catcher.sa_mask);
  struct sigaction previous[std::size(ending_signals)];
  for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
    sigaction(ending_signals[i], &catcher, &previous[i]);
  }

  read_one_key(fd, saved, previous_mask);

  for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
    sigaction(ending_signals[i], &previous[i], nullptr);
  }
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  std::fputs("\n", out);
  std::fflush(out);
  if (caught_signal != 0) std::raise(caught_signal);
}
