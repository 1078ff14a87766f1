// The Windows calls of the interrupts' hold and of the pause, through one
// table, so that a test build can make each of them fail or stand in for it
// (Wine never fails most of them, and never delivers a console event at a
// chosen moment).
#pragma once

#include <windows.h>

struct windows_calls_table {
  decltype(&GetSystemDirectoryW) get_system_directory;
  decltype(&CreateProcessW) create_process;
  decltype(&WaitForSingleObject) wait_for_object;
  decltype(&CloseHandle) close_handle;
  decltype(&SetConsoleCtrlHandler) set_console_ctrl_handler;
  decltype(&CreateEventW) create_event;
  decltype(&ResetEvent) reset_event;
  decltype(&SetEvent) set_event;
  decltype(&TerminateProcess) terminate_process;
  // Without the mark that it never returns, so that a stand-in may.
  void(WINAPI* exit_process)(UINT);
};

// The system's own calls, unless a test has put others in.
extern windows_calls_table windows_calls;
