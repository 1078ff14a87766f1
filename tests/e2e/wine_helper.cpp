// What the Windows tests need done by another Windows process under Wine.
//
//   wine_helper attributes FILE [HEX]
//     Sets FILE's attributes to HEX, if given, then prints them in hex.
//   wine_helper hold TARGET PATTERN MILLISECONDS
//     Opens TARGET without sharing delete, as a scanner or backup tool may,
//     and prints "ready". It then waits for a file whose name matches
//     PATTERN and tries all along to open it, again without sharing delete,
//     keeping it once it gets it. MILLISECONDS after such a file first
//     appears (or after a minute without one) it lets go of everything and
//     prints "opened N refused M": whether it held that file (1) or not (0),
//     and how many of its opens were refused.
//   wine_helper access FILE [SDDL]
//     Sets FILE's DACL to the one SDDL describes, if given (a "P" in it
//     protects the DACL from what the folder passes on), then prints FILE's
//     DACL in SDDL.
//   wine_helper start LEFTOVERS PROGRAM
//     Starts PROGRAM suspended, with this process's standard handles, creates
//     its first LEFTOVERS temporary names for clients.txt (clients.txt.tmp and
//     16 hexadecimal digits, the pid's 8 then the attempt's 8), each holding
//     "leftover N\n", before it can try one,
//     then lets it run, prints "pid <pid>" on standard error and ends with its
//     exit status.
//   wine_helper child PIDFILE PROGRAM
//     Runs PROGRAM at this process's console and standard handles, writes
//     its process id to PIDFILE once it has started, waits for it and ends
//     with its exit status.
//   wine_helper event PID c|break|close
//     Delivers a console control event to process PID as the console itself
//     does: a thread of that process's own, started at the system's
//     CtrlRoutine, runs the process's control handlers. A closed window is
//     an event no key can send, and Wine sends no Ctrl-Break from a key.
//     Prints "delivered" once that thread has ended, or "still running"
//     after 10 s.
//   wine_helper launch PROGRAM
//     Runs PROGRAM with COMSPEC taken out of its environment, waits for it
//     and ends with its exit code.
//   wine_helper exclusive FILE
//     Opens FILE to write it, sharing nothing, as a program that must have it
//     to itself does, and lets go at once; prints "opened", or "refused"
//     and the error's number, and ends with 0 or 1.
//   Copied as cmd.exe, it only leaves planted-cmd-ran.txt in the current
//     folder, so that a test sees whether a command interpreter planted
//     there was run.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int attributes(const char* file, const char* hex) {
  if (hex != nullptr && !SetFileAttributesA(file, std::strtoul(hex, nullptr, 16))) {
    std::printf("cannot set the attributes: error %lu\n", GetLastError());
    return 1;
  }
  const DWORD now = GetFileAttributesA(file);
  if (now == INVALID_FILE_ATTRIBUTES) {
    std::printf("cannot read the attributes: error %lu\n", GetLastError());
    return 1;
  }
  std::printf("%08lx\n", now);
  return 0;
}

HANDLE open_without_delete_sharing(const char* file) {
  return CreateFileA(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

int hold(const char* target, const char* pattern, const char* milliseconds) {
  const HANDLE held_target = open_without_delete_sharing(target);
  if (held_target == INVALID_HANDLE_VALUE) {
    std::printf("cannot open %s: error %lu\n", target, GetLastError());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  HANDLE held = INVALID_HANDLE_VALUE;
  int refused = 0;
  char found[MAX_PATH] = "";
  ULONGLONG end = GetTickCount64() + 60000;
  bool seen = false;
  while (GetTickCount64() < end) {
    // Once a name is known, it is tried as fast as can be: the file may be
    // open to others for only a moment.
    if (found[0] == '\0') {
      WIN32_FIND_DATAA data;
      const HANDLE search = FindFirstFileA(pattern, &data);
      if (search == INVALID_HANDLE_VALUE) continue;
      std::snprintf(found, sizeof found, "%s", data.cFileName);
      FindClose(search);
      if (!seen) end = GetTickCount64() + std::strtoul(milliseconds, nullptr, 10);
      seen = true;
    }
    if (held != INVALID_HANDLE_VALUE) {
      Sleep(10);
      continue;
    }
    held = open_without_delete_sharing(found);
    if (held == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_SHARING_VIOLATION) {
        ++refused;
      } else {
        found[0] = '\0';
      }
    }
  }
  std::printf("opened %d refused %d\n", held != INVALID_HANDLE_VALUE ? 1 : 0, refused);
  std::fflush(stdout);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  CloseHandle(held_target);
  return 0;
}

int access(const char* file, const char* sddl) {
  if (sddl != nullptr) {
    PSECURITY_DESCRIPTOR wanted = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &wanted,
                                                              nullptr)) {
      std::printf("cannot read the SDDL: error %lu\n", GetLastError());
      return 1;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted);
    GetSecurityDescriptorControl(wanted, &control, &revision);
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD error = SetNamedSecurityInfoA(const_cast<char*>(file), SE_FILE_OBJECT, what,
                                              nullptr, nullptr, dacl, nullptr);
    LocalFree(wanted);
    if (error != ERROR_SUCCESS) {
      std::printf("cannot set the DACL: error %lu\n", error);
      return 1;
    }
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetNamedSecurityInfoA(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    std::printf("cannot read the DACL: error %lu\n", error);
    return 1;
  }
  char* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    std::printf("cannot write the SDDL: error %lu\n", GetLastError());
    LocalFree(descriptor);
    return 1;
  }
  std::printf("%s\n", text);
  LocalFree(text);
  LocalFree(descriptor);
  return 0;
}

int start(const char* leftovers, const char* program) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started = {};
  char command[MAX_PATH + 2];
  std::snprintf(command, sizeof command, "\"%s\"", program);
  if (!CreateProcessA(program, command, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                      &startup, &started)) {
    std::fprintf(stderr, "cannot start %s: error %lu\n", program, GetLastError());
    return 2;
  }
  const int count = std::atoi(leftovers);
  for (int i = 0; i < count; ++i) {
    char name[MAX_PATH];
    std::snprintf(name, sizeof name, "clients.txt.tmp%08lx%08x", started.dwProcessId,
                  static_cast<unsigned>(i));
    const HANDLE file =
        CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    char content[32];
    const int size = std::snprintf(content, sizeof content, "leftover %d\n", i);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE ||
        !WriteFile(file, content, static_cast<DWORD>(size), &written, nullptr)) {
      std::fprintf(stderr, "cannot make %s: error %lu\n", name, GetLastError());
      TerminateProcess(started.hProcess, 2);
      return 2;
    }
    CloseHandle(file);
  }
  ResumeThread(started.hThread);
  WaitForSingleObject(started.hProcess, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(started.hProcess, &status);
  std::fprintf(stderr, "pid %lu\n", started.dwProcessId);
  return static_cast<int>(status);
}

int child(const char* pid_file, const char* program) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started = {};
  char command[MAX_PATH + 2];
  std::snprintf(command, sizeof command, "\"%s\"", program);
  // The standard handles go with it, a redirected output's file too.
  if (!CreateProcessA(program, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &started)) {
    std::fprintf(stderr, "cannot start %s: error %lu\n", program, GetLastError());
    return 2;
  }
  // Written whole under another name first, so that a reader never sees half.
  char partial[MAX_PATH];
  std::snprintf(partial, sizeof partial, "%s.partial", pid_file);
  if (std::FILE* out = std::fopen(partial, "w")) {
    std::fprintf(out, "%lu\n", started.dwProcessId);
    std::fclose(out);
    MoveFileExA(partial, pid_file, MOVEFILE_REPLACE_EXISTING);
  }
  WaitForSingleObject(started.hProcess, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(started.hProcess, &status);
  return static_cast<int>(status);
}

int event(const char* pid, const char* name) {
  DWORD which = 0;
  if (std::strcmp(name, "c") == 0) {
    which = CTRL_C_EVENT;
  } else if (std::strcmp(name, "break") == 0) {
    which = CTRL_BREAK_EVENT;
  } else if (std::strcmp(name, "close") == 0) {
    which = CTRL_CLOSE_EVENT;
  } else {
    std::printf("no such event: %s\n", name);
    return 2;
  }
  // The system's DLLs sit at the same address in every process of a session.
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
  if (routine == nullptr) {
    std::printf("no CtrlRoutine: error %lu\n", GetLastError());
    return 2;
  }
  const HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, std::strtoul(pid, nullptr, 10));
  if (process == nullptr) {
    std::printf("cannot open process %s: error %lu\n", pid, GetLastError());
    return 2;
  }
  const HANDLE thread =
      CreateRemoteThread(process, nullptr, 0, routine,
                         reinterpret_cast<void*>(static_cast<ULONG_PTR>(which)), 0, nullptr);
  if (thread == nullptr) {
    std::printf("cannot start a thread in process %s: error %lu\n", pid, GetLastError());
    CloseHandle(process);
    return 2;
  }
  const bool ended = WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
  std::printf(ended ? "delivered\n" : "still running\n");
  CloseHandle(thread);
  CloseHandle(process);
  return 0;
}

int launch(const char* program) {
  SetEnvironmentVariableA("COMSPEC", nullptr);
  char command[MAX_PATH + 2];
  std::snprintf(command, sizeof command, "\"%s\"", program);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(program, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::printf("cannot start %s: error %lu\n", program, GetLastError());
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}

int exclusive(const char* file) {
  const HANDLE handle =
      CreateFileA(file, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    std::printf("refused %lu\n", GetLastError());
    return 1;
  }
  CloseHandle(handle);
  std::printf("opened\n");
  return 0;
}

bool run_as_cmd() {
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  return length >= 8 && lstrcmpiA(self + length - 8, "\\cmd.exe") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (run_as_cmd()) {
    if (std::FILE* mark = std::fopen("planted-cmd-ran.txt", "w")) std::fclose(mark);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "attributes") == 0) {
    return attributes(argv[2], argc > 3 ? argv[3] : nullptr);
  }
  if (argc == 5 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2], argv[3], argv[4]);
  if (argc >= 3 && std::strcmp(argv[1], "access") == 0) {
    return access(argv[2], argc > 3 ? argv[3] : nullptr);
  }
  if (argc == 4 && std::strcmp(argv[1], "start") == 0) return start(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "launch") == 0) return launch(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "child") == 0) return child(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "event") == 0) return event(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "exclusive") == 0) return exclusive(argv[2]);
  std::printf(
      "usage: wine_helper attributes FILE [HEX] | hold TARGET PATTERN MILLISECONDS"
      " | access FILE [SDDL] | start LEFTOVERS PROGRAM | launch PROGRAM"
      " | child PIDFILE PROGRAM | event PID c|break|close | exclusive FILE\n");
  return 2;
}
