#include <signal.h>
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

// Reads one byte with the terminal in non-canonical, no-echo mode and its
// signal keys off, so that Ctrl-C is a key press like any other.
void read_one_key(int fd, const termios& saved) {
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return;
  char key;
  while (caught_signal == 0 && read(fd, &key, 1) < 0 && errno == EINTR) {
  }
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

  // Without SA_RESTART a signal interrupts the read, so the wait ends with it.
  struct sigaction catcher = {};
  catcher.sa_handler = note_signal;
  sigemptyset(&catcher.sa_mask);
  struct sigaction previous[std::size(ending_signals)];
  for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
    sigaction(ending_signals[i], &catcher, &previous[i]);
  }

  read_one_key(fd, saved);

  for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
    sigaction(ending_signals[i], &previous[i], nullptr);
  }
  std::fputs("\n", out);
  std::fflush(out);
  if (caught_signal != 0) std::raise(caught_signal);
}
