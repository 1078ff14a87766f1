// The interrupts' hold and the pause of the Windows program with stand-ins
// in the Windows calls' table, which fail a call or record it, and deliver
// console events at the moment a case needs them.
//
//   wine_calls CASE
//     Runs CASE (one of the names in the cases table below) and writes
//     "CASE: passed", or what it saw go wrong, one line each, to report.txt
//     in the current folder; ends with 0 when the case passed, 1 when not,
//     2 for a case it does not know. The pause's cases need standard input
//     and output at a console: run them in one. A whole run's case
//     (wine_calls_runs.cpp) ends with the run's own status instead.

#include "wine_calls.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/interrupts.h"
#include "platform/terminal.h"
#include "platform/windows_calls.h"

std::FILE* report = nullptr;

namespace {
bool passed = true;
}  // namespace

void check(bool condition, const char* what) {
  if (condition) return;
  passed = false;
  std::fprintf(report, "failed: %s\n", what);
}

namespace {

// What the stand-ins were asked.
PHANDLER_ROUTINE handler = nullptr;
int handlers_added = 0;
int waits = 0;
DWORD waited_for_milliseconds = 0;
HANDLE waited_on = nullptr;
int terminations = 0;
UINT terminated_with = 0;
int exits = 0;
UINT exited_with = 0;
int processes_started = 0;
std::wstring started_program;
std::wstring started_command;
int closed = 0;
HANDLE closed_handles[2] = {};

// Handles the system never gives, for a started process and its thread.
HANDLE const started_process = reinterpret_cast<HANDLE>(0x7000);
HANDLE const started_thread = reinterpret_cast<HANDLE>(0x7004);

BOOL WINAPI add_handler(PHANDLER_ROUTINE routine, BOOL add) {
  if (add) {
    handler = routine;
    ++handlers_added;
  }
  return TRUE;
}

DWORD WINAPI wait_at_once(HANDLE object, DWORD milliseconds) {
  ++waits;
  waited_on = object;
  waited_for_milliseconds = milliseconds;
  return WAIT_OBJECT_0;
}

BOOL WINAPI note_termination(HANDLE, UINT code) {
  ++terminations;
  terminated_with = code;
  return TRUE;
}

void WINAPI note_exit(UINT code) {
  ++exits;
  exited_with = code;
}

HANDLE WINAPI no_event(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

UINT WINAPI no_system_folder(LPWSTR, UINT) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

// A system folder whose name, its terminating NUL left out, is this long.
UINT system_folder_length = 0;

UINT WINAPI long_system_folder(LPWSTR into, UINT size) {
  if (size <= system_folder_length) return system_folder_length + 1;
  std::wstring name = L"C:\\";
  name.append(system_folder_length - name.size(), L'w');
  std::wcscpy(into, name.c_str());
  return system_folder_length;
}

bool starts = false;

BOOL WINAPI start_process(LPCWSTR program, LPWSTR command, LPSECURITY_ATTRIBUTES,
                          LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
                          LPPROCESS_INFORMATION process) {
  ++processes_started;
  started_program = program != nullptr ? program : L"(none)";
  started_command = command != nullptr ? command : L"(none)";
  if (!starts) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  process->hProcess = started_process;
  process->hThread = started_thread;
  return TRUE;
}

BOOL WINAPI note_close(HANDLE handle) {
  if (closed < 2) closed_handles[closed] = handle;
  ++closed;
  return TRUE;
}

void use_stand_ins() {
  windows_calls.set_console_ctrl_handler = add_handler;
  windows_calls.wait_for_object = wait_at_once;
  windows_calls.terminate_process = note_termination;
  windows_calls.exit_process = note_exit;
  windows_calls.create_process = start_process;
  windows_calls.close_handle = note_close;
}

// ---- The hold ----

// A Ctrl-C or a Ctrl-Break during the hold is noted on the console's thread,
// which goes on at once, and ends the program as the hold ends.
void ctrl_c_during_the_hold(DWORD event) {
  hold_interrupts();
  check(handler != nullptr, "no handler added by the hold");
  if (handler == nullptr) return;
  check(handler(event) == TRUE, "the event was not taken during the hold");
  check(handler(event) == TRUE, "a second event was not taken during the hold");
  check(waits == 0, "the console's thread waited for the hold's end");
  check(terminations == 0, "the program was ended during the hold");
  check(exits == 0, "the program ended before the hold did");
  release_interrupts();
  check(exits == 1 && exited_with == STATUS_CONTROL_C_EXIT,
        "the hold's end did not end the program as Ctrl-C does");
  check(terminations == 0, "the program was ended from the console's thread");
}

void ctrl_c_held() { ctrl_c_during_the_hold(CTRL_C_EVENT); }
void ctrl_break_held() { ctrl_c_during_the_hold(CTRL_BREAK_EVENT); }

// Without an event of the system's to wait on, Ctrl-C is held all the same.
void ctrl_c_held_without_an_event() {
  windows_calls.create_event = no_event;
  ctrl_c_during_the_hold(CTRL_C_EVENT);
}

// After the hold, Ctrl-C goes on to the next handler (the system's own, which
// ends the program), and a hold without one ends nothing.
void ctrl_c_after_the_hold() {
  hold_interrupts();
  release_interrupts();
  check(exits == 0, "a hold without Ctrl-C ended the program");
  check(handler != nullptr, "no handler added by the hold");
  if (handler == nullptr) return;
  check(handler(CTRL_C_EVENT) == FALSE, "Ctrl-C after the hold did not go to the next handler");
  check(handler(CTRL_BREAK_EVENT) == FALSE,
        "Ctrl-Break after the hold did not go to the next handler");
  check(waits == 0 && terminations == 0 && exits == 0, "Ctrl-C after the hold was acted on");
  // A second hold adds no second handler.
  hold_interrupts();
  release_interrupts();
  check(handlers_added == 1, "a second hold added a handler again");
}

// A closed window during the hold waits for the hold's end on the console's
// thread, then ends the program there.
void close_during_the_hold() {
  hold_interrupts();
  check(handler != nullptr, "no handler added by the hold");
  if (handler == nullptr) return;
  handler(CTRL_CLOSE_EVENT);
  check(waits == 1 && waited_for_milliseconds == INFINITE && waited_on != nullptr,
        "the closing console did not wait for the hold's end");
  check(terminations == 1 && terminated_with == STATUS_CONTROL_C_EXIT,
        "the closing console did not end the program");
  release_interrupts();
  check(exits == 0, "the hold's end acted on the closed window again");
}

// ---- The pause ----

const std::wstring pause_command = L"cmd.exe /c pause";

std::wstring system_interpreter() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder, length) + L"\\cmd.exe";
}

void check_pause_handler() {
  check(handler != nullptr, "no handler added for the pause");
  if (handler == nullptr) return;
  check(handler(CTRL_C_EVENT) == TRUE, "Ctrl-C at the pause was not a key");
  check(handler(CTRL_BREAK_EVENT) == TRUE, "Ctrl-Break at the pause was not a key");
  check(handler(CTRL_CLOSE_EVENT) == FALSE,
        "a closed window at the pause was kept from the "
        "other handlers");
}

// The command interpreter is the system folder's, given by its full name.
void pause_from_the_system_folder() {
  wait_for_key(stdin, stdout);
  check(processes_started == 1, "no command interpreter started");
  check(started_program == system_interpreter(), "not the system folder's cmd.exe");
  check(started_command == pause_command, "not its pause");
  check(waits == 0 && closed == 0, "waited for or closed a process that did not start");
  check_pause_handler();
}

// A started pause is waited for, and both of its handles are closed.
void pause_waited_for() {
  starts = true;
  wait_for_key(stdin, stdout);
  check(processes_started == 1, "no command interpreter started");
  check(waits == 1 && waited_on == started_process && waited_for_milliseconds == INFINITE,
        "the pause was not waited for to its end");
  check(closed == 2, "the pause's two handles were not both closed");
  check((closed_handles[0] == started_process && closed_handles[1] == started_thread) ||
            (closed_handles[0] == started_thread && closed_handles[1] == started_process),
        "not the pause's handles closed");
}

// Without the system folder's name nothing starts: the name alone would be
// looked for from the root of the current drive, or in the current folder.
void pause_without_a_system_folder() {
  windows_calls.get_system_directory = no_system_folder;
  wait_for_key(stdin, stdout);
  check(handler != nullptr, "not at a console: the pause was not reached");
  check(processes_started == 0, "a command interpreter started without the system folder");
  if (processes_started != 0) {
    std::fprintf(report, "started: %ls\n", started_program.c_str());
  }
}

// The longest system folder whose cmd.exe's name fits MAX_PATH with its
// NUL, and the first that does not.
void pause_from_the_longest_system_folder() {
  system_folder_length = MAX_PATH - 1 - 8;
  windows_calls.get_system_directory = long_system_folder;
  wait_for_key(stdin, stdout);
  std::wstring expected = L"C:\\";
  expected.append(system_folder_length - expected.size(), L'w');
  expected += L"\\cmd.exe";
  check(processes_started == 1 && started_program == expected,
        "the longest system folder's cmd.exe did not start");
}

void pause_from_too_long_a_system_folder() {
  system_folder_length = MAX_PATH - 8;
  windows_calls.get_system_directory = long_system_folder;
  wait_for_key(stdin, stdout);
  check(handler != nullptr, "not at a console: the pause was not reached");
  check(processes_started == 0, "a cmd.exe whose name does not fit started");
}

struct test_case {
  const char* name;
  void (*run)();
};

const test_case cases[] = {
    {"ctrl-c-held", ctrl_c_held},
    {"ctrl-break-held", ctrl_break_held},
    {"ctrl-c-held-without-an-event", ctrl_c_held_without_an_event},
    {"ctrl-c-after-the-hold", ctrl_c_after_the_hold},
    {"close-during-the-hold", close_during_the_hold},
    {"pause-from-the-system-folder", pause_from_the_system_folder},
    {"pause-waited-for", pause_waited_for},
    {"pause-without-a-system-folder", pause_without_a_system_folder},
    {"pause-from-the-longest-system-folder", pause_from_the_longest_system_folder},
    {"pause-from-too-long-a-system-folder", pause_from_too_long_a_system_folder},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (int n = 0; n < run_case_count; ++n) {
    const run_case& one = run_cases[n];
    if (std::strcmp(one.name, argv[1]) != 0) continue;
    report = std::fopen("report.txt", "w");
    if (report == nullptr) return 2;
    const int status = run_with_stand_ins(one);
    if (passed) std::fprintf(report, "%s: passed\n", one.name);
    std::fclose(report);
    return status;
  }
  for (const test_case& one : cases) {
    if (std::strcmp(one.name, argv[1]) != 0) continue;
    report = std::fopen("report.txt", "w");
    if (report == nullptr) return 2;
    use_stand_ins();
    one.run();
    if (passed) std::fprintf(report, "%s: passed\n", one.name);
    std::fclose(report);
    return passed ? 0 : 1;
  }
  return 2;
}
