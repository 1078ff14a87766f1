// The Windows calls that can fail, through one table, so that a test build
// can make each of them fail or stand in for it (Wine never fails most of
// them, and never delivers a console event at a chosen moment): those of the
// interrupts' hold, the pause, the console's reads and the replace; and the
// pauses between attempts, so that a test sees how long each wait is.
#pragma once

#include <aclapi.h>
#include <windows.h>

struct windows_calls_table {
  // The pause.
  decltype(&GetSystemDirectoryW) get_system_directory;
  decltype(&CreateProcessW) create_process;
  decltype(&WaitForSingleObject) wait_for_object;
  decltype(&CloseHandle) close_handle;
  // The interrupts' hold.
  decltype(&SetConsoleCtrlHandler) set_console_ctrl_handler;
  decltype(&CreateEventW) create_event;
  decltype(&ResetEvent) reset_event;
  decltype(&SetEvent) set_event;
  decltype(&TerminateProcess) terminate_process;
  // Without the mark that it never returns, so that a stand-in may.
  void(WINAPI* exit_process)(UINT);
  // The console and the answers.
  decltype(&GetConsoleMode) get_console_mode;
  decltype(&ReadConsoleW) read_console;
  decltype(&WriteConsoleW) write_console;
  decltype(&FlushConsoleInputBuffer) flush_console_input;
  decltype(&ReadFile) read_file;
  // The files of the replace and of the lock.
  decltype(&CreateFileA) create_file;
  decltype(&GetFileAttributesA) get_file_attributes;
  decltype(&GetFileInformationByHandle) get_file_information;
  decltype(&GetFileInformationByHandleEx) get_file_information_ex;
  decltype(&SetFileInformationByHandle) set_file_information;
  decltype(&GetFinalPathNameByHandleA) get_final_path;
  decltype(&FindFirstFileA) find_first_file;
  decltype(&WriteFile) write_file;
  decltype(&SetFilePointerEx) set_file_pointer;
  decltype(&SetEndOfFile) set_end_of_file;
  decltype(&FlushFileBuffers) flush_file_buffers;
  decltype(&MoveFileExA) move_file;
  decltype(&DeleteFileA) delete_file;
  decltype(&GetNamedSecurityInfoA) get_named_security_info;
  decltype(&GetSecurityInfo) get_security_info;
  decltype(&SetSecurityInfo) set_security_info;
  // The pauses before a console, a lock, an open or a move is tried again.
  decltype(&Sleep) sleep;
};

// The system's own calls, unless a test has put others in.
extern windows_calls_table windows_calls;
