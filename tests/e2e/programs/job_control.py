"""Runs a command as a shell runs a job in the foreground: the terminal is
its session's controlling terminal, the command has a process group of its
own that is the terminal's foreground group, and its parent, in the same
session, reports on a pipe the command's pid, each stop and its end. So a
stop signal stops it, as it would under a shell. Told so on another pipe,
it takes the terminal for itself and puts back the modes it had at the
start, as a shell does ("b", the command in the background), gives it back
("f"), or leaves the session ("o"), so that no one controls the command's
group any more, and reports each order done ("done" and the order's
character code). The session's leader only holds the session meanwhile;
it and the reporter outlive a terminal that hangs up.

With --not-controlling first, the terminal is no one's controlling
terminal: the session has none, so the command has no foreground to be in
or out of, and the orders "b" and "f" do not apply.

Usage, with the terminal as standard input: job_control.py
[--not-controlling] REPORT_FD ORDERS_FD IGNORED_SIGNALS COMMAND...
(IGNORED_SIGNALS: numbers, comma separated, that the command starts with
ignored)
"""
import fcntl, os, resource, select, signal, sys, termios
arguments = sys.argv[1:]
controlling = arguments[0] != "--not-controlling"
if not controlling:
    arguments = arguments[1:]
report, orders = int(arguments[0]), int(arguments[1])
ignored = [int(number) for number in arguments[2].split(",") if number]
command = arguments[3:]
if controlling:
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
shell_modes = termios.tcgetattr(0)
if os.fork() != 0:
    os.wait()
    sys.exit(0)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    if controlling:
        os.tcsetpgrp(0, os.getpid())
    # The program starts as from a shell: every signal at its default but
    # the ones the test has ignored, whatever the test itself was started
    # with (a job started with & ignores SIGINT and SIGQUIT).
    for number in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}:
        signal.signal(number, signal.SIG_DFL)
    for number in ignored:
        signal.signal(number, signal.SIG_IGN)
    os.execvp(command[0], command)
try:
    os.setpgid(pid, pid)
except OSError:
    pass  # the program has set it itself and started
os.write(report, b"pid %d\n" % pid)
while True:
    ready, _, _ = select.select([orders], [], [], 0.01)
    if ready:
        for order in os.read(orders, 16):
            if order == ord("o"):
                os.setsid()
            elif order == ord("b"):
                os.tcsetpgrp(0, os.getpgrp())
                termios.tcsetattr(0, termios.TCSANOW, shell_modes)
            else:
                os.tcsetpgrp(0, pid)
            os.write(report, b"done %d\n" % order)
    done, status = os.waitpid(pid, os.WUNTRACED | os.WNOHANG)
    if done == 0:
        continue
    if os.WIFSTOPPED(status):
        os.write(report, b"stopped %d\n" % os.WSTOPSIG(status))
    elif os.WIFSIGNALED(status):
        os.write(report, b"signalled %d\n" % os.WTERMSIG(status))
        break
    else:
        os.write(report, b"exited %d\n" % os.WEXITSTATUS(status))
        break
