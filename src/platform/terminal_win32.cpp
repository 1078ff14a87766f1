#include <windows.h>

#include <cwchar>

#include "platform/console_io.h"
#include "platform/terminal.h"
#include "platform/windows_calls.h"

namespace {

// At the pause, Ctrl-C and Ctrl-Break are keys: the command interpreter
// shares the console, sees them too and ends its wait, and the program goes
// on to end with the run's own status. Every other event goes on to the
// handlers before this one.
BOOL WINAPI on_pause_event(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// The command interpreter of the system folder, never one found by a search:
// the C runtime's system() takes COMSPEC, and without it looks for cmd.exe in
// the current folder first, where the operator runs the program (as
// administrator, in the server's folder). Its "pause" prints its own prompt
// and waits for a key. Where it cannot be started the run ends without it.
void run_pause() {
  wchar_t interpreter[MAX_PATH];
  const UINT length = windows_calls.get_system_directory(interpreter, MAX_PATH);
  constexpr wchar_t name[] = L"\\cmd.exe";
  if (length == 0 || length + std::wcslen(name) >= MAX_PATH) return;
  std::wcscpy(interpreter + length, name);
  // The command line may be changed by CreateProcessW, so it is its own copy.
  wchar_t command[] = L"cmd.exe /c pause";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!windows_calls.create_process(interpreter, command, nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &startup, &process)) {
    return;
  }
  windows_calls.wait_for_object(process.hProcess, INFINITE);
  windows_calls.close_handle(process.hThread);
  windows_calls.close_handle(process.hProcess);
}

}  // namespace

// On a pipe or a file the pause would wait for the next byte and eat it; with
// the screen redirected the prompt would go into the file, from a command line
// whose window stays open anyway: it runs only when both are the console.
void wait_for_key(std::FILE* in, std::FILE* out) {
  std::fflush(out);
  if (!is_terminal(in) || !is_terminal(out)) return;
  discard_typed_ahead(in);
  windows_calls.set_console_ctrl_handler(on_pause_event, TRUE);
  run_pause();
}
