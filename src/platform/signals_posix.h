// The signals the program handles and what each does to it: one table that
// the key wait catches from and the replace of clients.txt holds from.
#pragma once

#include <signal.h>

// What a handled signal does to the program at its default handling.
enum class signal_role { ends, stops, continues };

// A handled signal. The row numbered every_real_time_signal stands for all
// the real-time signals that a program may catch, whose numbers the C
// library knows only at run time.
struct handled_signal {
  int number;
  signal_role role;
};

inline constexpr int every_real_time_signal = 0;

// Signals whose default ends the program and that come from outside it, then
// those that stop and continue it. The ones that report a fault of the
// program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS)
// are left to their own handling: a handler that returned from a real fault
// would loop. SIGXFSZ is held too: held, a write past the file-size limit
// fails with EFBIG, which the replace reports as its failure, and the hold
// clears the signal that the write left pending.
inline constexpr handled_signal handled_signals[] = {
    {SIGHUP, signal_role::ends},
    {SIGINT, signal_role::ends},
    {SIGQUIT, signal_role::ends},
    {SIGTERM, signal_role::ends},
    {SIGUSR1, signal_role::ends},
    {SIGUSR2, signal_role::ends},
    {SIGPIPE, signal_role::ends},
    {SIGALRM, signal_role::ends},
    {SIGVTALRM, signal_role::ends},
    {SIGPROF, signal_role::ends},
    {SIGXCPU, signal_role::ends},
    {SIGXFSZ, signal_role::ends},
#ifdef SIGPOLL
    {SIGPOLL, signal_role::ends},
#endif
#ifdef SIGPWR
    {SIGPWR, signal_role::ends},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, signal_role::ends},
#endif
#ifdef SIGRTMIN
    {every_real_time_signal, signal_role::ends},
#endif
    {SIGTSTP, signal_role::stops},
    {SIGTTIN, signal_role::stops},
    {SIGTTOU, signal_role::stops},
    {SIGCONT, signal_role::continues},
};

// Calls visit(number, row) for every handled signal, each real-time one
// included.
template <typename visitor>
void for_each_handled_signal(visitor&& visit) {
  for (const handled_signal& row : handled_signals) {
    if (row.number != every_real_time_signal) {
      visit(row.number, row);
      continue;
    }
#ifdef SIGRTMIN
    // Each of the two is a call into the C library.
    const int last = SIGRTMAX;
    for (int number = SIGRTMIN; number <= last; ++number) visit(number, row);
#endif
  }
}

// The role of a handled signal. Not for a signal handler: the real-time
// signals' numbers come from calls into the C library. A signal that is not
// handled counts as ending.
inline signal_role role_of(int signal_number) {
  signal_role role = signal_role::ends;
  for_each_handled_signal([&](int number, const handled_signal& row) {
    if (number == signal_number) role = row.role;
  });
  return role;
}

// Adds to set every handled signal, or with held_only those held over the
// replace: the ones that end the program, which then act once the replace is
// done or undone.
inline void add_handled_signals(sigset_t& set, bool held_only) {
  for_each_handled_signal([&](int number, const handled_signal& row) {
    if (!held_only || row.role == signal_role::ends) sigaddset(&set, number);
  });
}
